#include "rizodiv/apps/registry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file_status.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/log_capture.h"

namespace rizodiv::apps {
namespace {

nlohmann::json goodRecord(const std::string& id = "a1", const std::string& slug = "notes") {
  return {{"id", id},         {"server", "https://s.test"},
          {"company", "c7"},  {"slug", slug},
          {"name", "Notes"},  {"version_id", "r9"},
          {"version", "1.0"}, {"port", 30200},
          {"enabled", true},  {"state", "running"},
          {"consent", {{"at", 5}, {"by", "local"}}},
          {"installed_at", 7}, {"artifact", {{"sha256", "ab"}, {"size", 3}}}};
}

class RegistryTest : public ::testing::Test {
 protected:
  void write(const nlohmann::json& j) { std::ofstream(store.path) << j.dump(); }
  void write(const std::string& text) { std::ofstream(store.path) << text; }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp.path().c_str());
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  base::TempDir tmp;
  appStore store{tmp.path() + "/apps.json"};
};

TEST_F(RegistryTest, UnreadableFilesAreSetAside) {
  const std::string cases[] = {
      R"({"version": 2, "apps": []})",
      "[]",
      R"({"apps": []})",
      "not json",
      R"({"version": 1, "apps": {}})",
  };
  for (const auto& text : cases) {
    base::TempDir dir;
    appStore s{dir.path() + "/apps.json"};
    std::ofstream(s.path) << text;
    EXPECT_TRUE(load(s).empty()) << text;
    EXPECT_FALSE(base::lstatPath(s.path)) << text;
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      kept = kept || e.path().filename().string().starts_with("apps.json.unreadable-");
    }
    EXPECT_TRUE(kept) << text;
  }
}

TEST_F(RegistryTest, AWrongTypeInAnyFieldMakesTheWholeFileUnreadable) {
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"id", 5},           {"server", true},       {"company", 1},         {"slug", 1},
      {"name", 1},         {"version_id", 1},      {"version", 1},         {"port", "30200"},
      {"permissions", 1},  {"enabled", "yes"},     {"state", 1},           {"last_error", 1},
      {"rolled_back_to", 1}, {"consent", "x"},     {"installed_at", "7"},  {"platform", 1},
      {"artifact", 1},     {"sandboxed", 1},       {"port", 30200.5},
  };
  for (const auto& [key, value] : cases) {
    base::TempDir dir;
    appStore s{dir.path() + "/apps.json"};
    auto bad = goodRecord("a2", "other");
    bad[key] = value;
    std::ofstream(s.path) << nlohmann::json{{"version", 1}, {"apps", {goodRecord(), bad}}}.dump();
    EXPECT_TRUE(load(s).empty()) << key;
    EXPECT_FALSE(base::lstatPath(s.path)) << key;
  }
}

TEST_F(RegistryTest, RecordsAreSanitisedAndDuplicatesDropped) {
  testing_peers::LogCapture logs;
  auto wrongPort = goodRecord("p1", "p1");
  wrongPort["port"] = 40000;
  auto lowPort = goodRecord("p2", "p2");
  lowPort["port"] = 30099;
  auto noServer = goodRecord("p3", "p3");
  noServer["server"] = "";
  auto badSlug = goodRecord("p4", "Bad");
  auto reserved = goodRecord("p5", "p5");
  reserved["port"] = 31415;
  auto odd = goodRecord("p6", "p6");
  odd["state"] = "hibernating";
  odd["name"] = "Line\nbreak\u202E!";
  odd["version"] = std::string(70, 'v');
  write(nlohmann::json{{"version", 1},
                       {"unknown", true},
                       {"apps",
                        {goodRecord(), goodRecord("a1", "second"), goodRecord("a9", "notes"),
                         wrongPort, lowPort, noServer, badSlug, reserved, odd}}});
  auto recs = load(store);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].ID, "a1");
  EXPECT_EQ(recs[0].Consent.By, "local");
  EXPECT_EQ(recs[1].ID, "p5");
  EXPECT_EQ(recs[2].State, "failed");
  EXPECT_FALSE(recs[2].Enabled);
  EXPECT_EQ(recs[2].LastError, "this app was left in a state this version does not know");
  EXPECT_EQ(recs[2].Name, "Line break!");
  EXPECT_EQ(recs[2].Version, std::string(64, 'v'));
  EXPECT_NE(logs.text().find("apps: skipping a second record for app second"), std::string::npos);
  EXPECT_NE(logs.text().find("apps: skipping a second record for app notes"), std::string::npos);
  EXPECT_NE(logs.text().find("apps: skipping a record in " + store.path +
                             " that this version could not have written"),
            std::string::npos);
}

TEST_F(RegistryTest, SaveWritesPrivatelyAndRoundTrips) {
  EXPECT_TRUE(save(store, {}));
  EXPECT_TRUE(entries().empty()) << "an empty list leaves no file behind";

  auto rec = appRecordFromJson(goodRecord());
  ASSERT_TRUE(rec);
  rec->Permissions.Folders = {{"docs", "write", "/srv/docs"}};
  rec->LastError = "";
  ASSERT_TRUE(save(store, {*rec}));
  struct stat st {};
  ASSERT_EQ(::stat(store.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load(store);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(toJson(back[0]).dump(), toJson(*rec).dump());
  const std::string text = base::fileContents(store.path);
  EXPECT_NE(text.find("\n  \"apps\": ["), std::string::npos) << text;
  EXPECT_EQ(text.find("last_error"), std::string::npos);

  ASSERT_TRUE(save(store, {}));
  EXPECT_EQ(nlohmann::json::parse(base::fileContents(store.path))["apps"],
            nlohmann::json::array());
}

TEST(AppsRootTest, FollowsThePlatformTable) {
  EXPECT_EQ(appsRootDirFor("linux", "/home/a", "", "/xdg"), "/xdg/nimbrook/apps");
  EXPECT_EQ(appsRootDirFor("linux", "/home/a/", "", ""), "/home/a/.local/share/nimbrook/apps");
  EXPECT_EQ(appsRootDirFor("windows", "C:\\Users\\a", "C:\\L\\", ""), "C:\\L\\Nimbrook\\Apps");
  EXPECT_EQ(appsRootDirFor("windows", "C:\\Users\\a\\", "", ""),
            "C:\\Users\\a\\AppData\\Local\\Nimbrook\\Apps");
  EXPECT_EQ(appsRootDirFor("darwin", "/Users/a", "", ""),
            "/Users/a/Library/Application Support/Nimbrook/Apps");
  base::ScopedEnv home("HOME", "/home/b");
  {
    base::ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(appsRootDir(), "/home/b/.local/share/nimbrook/apps");
  }
  base::ScopedEnv xdg("XDG_DATA_HOME", "/data/x");
  EXPECT_EQ(appsRootDir(), "/data/x/nimbrook/apps");
}

TEST(AppFolderHelpersTest, OnlyRealFoldersAndPlainFiles) {
  base::TempDir tmp;
  const std::string app = tmp.path() + "/notes";
  EXPECT_TRUE(ensureAppDir(app));
  EXPECT_TRUE(ensureAppDir(app));
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(tmp.path() + "/file") << "x";
  ASSERT_EQ(::symlink(app.c_str(), (tmp.path() + "/link").c_str()), 0);
  for (const char* name : {"/file", "/link"}) {
    auto r = ensureAppDir(tmp.path() + name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(errAppFolderChanged()));
    EXPECT_EQ(r.error().message(), "The app's folder was changed; reinstall it.");
    EXPECT_FALSE(requireRealDir(tmp.path() + name));
  }
  EXPECT_TRUE(base::lstatPath(tmp.path() + "/file")->isRegular);

  // "logs" as a link to another folder; "app.log" as a link.
  ASSERT_EQ(::symlink(app.c_str(), (tmp.path() + "/logs").c_str()), 0);
  auto viaLink = openAppLogFile(tmp.path() + "/logs/app.log");
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().is(errAppFolderChanged()));
  ASSERT_EQ(::symlink((tmp.path() + "/file").c_str(), (app + "/app.log").c_str()), 0);
  auto linkedLog = openAppLogFile(app + "/app.log");
  ASSERT_FALSE(linkedLog);
  EXPECT_EQ(linkedLog.error().message(), "the log file is not a plain file");
  ASSERT_EQ(::mkfifo((app + "/fifo").c_str(), 0600), 0);
  auto fifo = openAppFileForReading(app + "/fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "not a plain file");

  auto log = openAppLogFile(app + "/real.log");
  ASSERT_TRUE(log) << log.error().message();
  std::fputs("line\n", log->get());
  log->reset();
  ASSERT_EQ(::stat((app + "/real.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(openAppFileForReading(app + "/real.log"));
}

}  // namespace
}  // namespace rizodiv::apps
