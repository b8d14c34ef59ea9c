#include "rizodiv/apps/app_permissions.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace rizodiv::apps {
namespace {

appPermissions parse(std::string_view raw) {
  auto p = parseAppPermissions(raw);
  EXPECT_TRUE(p) << raw << ": " << (p ? "" : p.error().message());
  return p ? *p : appPermissions{};
}

std::string folders(int n, const char* prefix = "f") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += std::string(R"({"name":")") + prefix + std::to_string(i) + R"("})";
  }
  return out + "]";
}

TEST(AppPermissionsTest, GrammarAcceptsTheDocumentedForms) {
  const struct {
    std::string raw;
    std::string stored;  // the registry form of the result
  } cases[] = {
      {"", "{}"},
      {" null ", "{}"},
      {"{}", "{}"},
      {R"({"network": {}})", R"({"network":true})"},
      {R"({"network": {"enabled": false}})", "{}"},
      {R"({"network": {"enabled": null, "x": 1}})", "{}"},
      {R"({"agents": true})", R"({"agents":["*"]})"},
      {R"({"agents": "*"})", R"({"agents":["*"]})"},
      {R"({"agents": {"enabled": true}})", R"({"agents":["*"]})"},
      {R"({"agents": {"allow": null}})", R"({"agents":["*"]})"},
      {R"({"agents": {"enabled": false, "allow": ["x"]}})", "{}"},
      {R"({"agents": {"allow": [" b ", "a"]}})", R"({"agents":["a","b"]})"},
      {R"({"agents": ["b", "a", "b"]})", R"({"agents":["a","b"]})"},
      {R"({"tools": ["t.2", "t-1"], "local": {"tools": ["t.2"]}})", R"({"tools":["t-1","t.2"]})"},
      {R"({"local": {"llm": true}})", R"({"llm":true})"},
      {R"({"local": null})", "{}"},
      {R"({"logs": true})", "{}"},
      {R"({"folders": [{"name": "docs"}]})", R"({"folders":[{"name":"docs","mode":"read"}]})"},
      {R"({"folders": [{"name": "w", "mode": "write", "path": "/srv/w"}]})",
       R"({"folders":[{"name":"w","mode":"write","path":"/srv/w"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJson(parse(c.raw)).dump(), c.stored) << c.raw;
}

TEST(AppPermissionsTest, GrammarRefusalsNameTheirCause) {
  const struct {
    std::string raw;
    std::string error;
  } cases[] = {
      {"[]", "the app's permissions are not an object"},
      {"{", "the app's permissions are not an object"},
      {R"({"network": "yes"})", R"(the app's "network" permission is not on or off)"},
      {R"({"llm": {"enabled": 1}})", R"(the app's "llm" permission is not on or off)"},
      {R"({"camera": true})",
       R"(the app asks for a permission this version of Nimbrook Rizodiv does not know: "camera". Update Nimbrook Rizodiv)"},
      // Keys are read in byte order: "camera" fails before "network".
      {R"({"network": "yes", "camera": true})",
       R"(the app asks for a permission this version of Nimbrook Rizodiv does not know: "camera". Update Nimbrook Rizodiv)"},
      {R"({"tools": "*"})", "the app's tools: expected a list of names"},
      {R"({"tools": null})", "the app's tools: expected a list of names"},
      {R"({"tools": ["ok", "bad name"]})", R"(the app's tools: "bad name" is not a valid name)"},
      {R"({"agents": "some"})", "the app's agents: expected a list of names"},
      {R"({"agents": {"enabled": "yes"}})", "the app's agents permission is not valid"},
      {R"({"local": {"local": {}}})", R"(the app's permissions nest "local" inside itself)"},
      {R"({"local": 5})", "the app's local permissions are not an object"},
      {R"({"folders": {}})", "the app's folders are not a list of {name, mode}"},
      {R"({"folders": [{"name": 5}]})", "the app's folders are not a list of {name, mode}"},
      {R"({"folders": )" + folders(17) + "}", "the app asks for more than 16 folders"},
      {R"({"folders": )" + folders(10) + R"(, "local": {"folders": )" + folders(7, "g") + "}}",
       "the app asks for more than 16 folders"},
      {R"({"folders": [{"name": "a"}], "local": {"folders": [{"name": "a"}]}})",
       R"(the app lists the folder "a" twice)"},
      {R"({"folders": [{"name": "a b"}]})", R"(the app has a folder with an invalid name "a b")"},
      {R"({"folders": [{"name": "a", "mode": "exec"}]})",
       R"(the folder "a" has a mode this version does not know: "exec")"},
      {R"({"folders": [{"name": "a", "path": "/x\ny"}]})", R"(the folder "a" has an invalid path)"},
  };
  for (const auto& c : cases) {
    auto p = parseAppPermissions(c.raw);
    ASSERT_FALSE(p) << c.raw;
    EXPECT_EQ(p.error().message(), c.error) << c.raw;
  }
}

TEST(AppPermissionsTest, EqualityIgnoresOrderButNotFlagsOrPaths) {
  const auto a = parse(R"({"folders":[{"name":"a"},{"name":"b","mode":"write"}],"agents":["x","y"]})");
  const auto b = parse(R"({"folders":[{"name":"b","mode":"write"},{"name":"a"}],"agents":["y","x","x"]})");
  EXPECT_TRUE(equal(a, b));
  auto withNetwork = a;
  withNetwork.Network = true;
  EXPECT_FALSE(equal(a, withNetwork));
  EXPECT_EQ(rows(a), rows(withNetwork));
  EXPECT_EQ(words(a), words(withNetwork));
  auto otherPath = a;
  otherPath.Folders[0].Path = "/srv/a";
  EXPECT_FALSE(equal(a, otherPath));
}

TEST(AppPermissionsTest, RowsAndWordsFollowTheCanonicalOrder) {
  EXPECT_EQ(words(appPermissions{}), "connect to any HTTPS site");
  ASSERT_EQ(rows(appPermissions{}).size(), 1u);
  EXPECT_EQ(rows(appPermissions{})[0].Key, "network");

  const auto p = parse(R"({"folders":[{"name":"z","path":"/srv/z"},{"name":"m","mode":"write"}],
      "llm":true,"agents":["b","a"],"data":true,"events":true,"tools":["t"]})");
  std::vector<std::string> keys;
  for (const auto& r : rows(p)) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder_write", "folder_read", "network", "llm",
                                            "agents", "data", "events", "tools"}));
  EXPECT_EQ(rows(p)[1].Vars.at("path"), "/srv/z");
  EXPECT_EQ(rows(p)[0].Vars.at("path"), "m");
  EXPECT_EQ(words(p),
            "change files in m; read files in /srv/z; connect to any HTTPS site; use AI models; "
            "talk to agents: a, b; keep its own data in Nimbrook; send and receive events; offer "
            "tools: t");
  EXPECT_EQ(words(parse(R"({"agents":true})")),
            "connect to any HTTPS site; talk to all your agents");
}

TEST(AppPermissionsTest, PhonePartsShortenPathsFromTheLeft) {
  const auto p = parse(R"({"folders":[{"name":"notes","mode":"write","path":"C:\\Users\\a\\Documents\\Notes"},
      {"name":"r","path":"/home/a/Pictures/2024"}]})");
  EXPECT_EQ(appPhoneParts(0, false, p),
            (std::vector<std::string>{"change files in notes (…/Documents/Notes)",
                                      "read files in r (…/Pictures/2024)",
                                      "connect to any HTTPS site"}));
  EXPECT_EQ(appPhoneParts(6, false, p)[0], "change files in notes (…/otes)");
  EXPECT_EQ(appPhoneParts(2, true, p),
            (std::vector<std::string>{"write: notes(…s)", "read: r(…4)", "any HTTPS site"}));
}

TEST(AppPermissionsTest, FitWordsKeepsRoomForTheRemainder) {
  EXPECT_EQ(fitWords({"aaaa", "bbbb", "cccc"}, 100), "aaaa; bbbb; cccc");
  // "; +3 more" is 9 characters: "aaaa" (4) + 9 fits in 13, "bbbb" does not.
  EXPECT_EQ(fitWords({"aaaa", "bbbb", "cccc"}, 13), "aaaa; +2 more");
  EXPECT_EQ(fitWords({std::string(30, 'x'), "y"}, 12), "xxxxxxxx…; +1 more");
  EXPECT_EQ(fitWords({}, 10), "");
}

TEST(AppPermissionsTest, InstallDetailFitsThePhoneOrSaysItCannot) {
  appConsentInfo info{"notes", "Notes", "1.0", parse(R"({"llm":true})"), false};
  auto d = appInstallDetail(info);
  EXPECT_EQ(d.text,
            "Notes 1.0 runs without a sandbox on this computer and can reach all your files. It can "
            "connect to any HTTPS site; use AI models");
  EXPECT_TRUE(d.complete);

  std::string many = R"({"folders":[)";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) many += ",";
    many += R"({"name":"folder)" + std::to_string(i) + R"(","path":"/srv/some/long/place/number)" +
            std::to_string(i) + R"("})";
  }
  many += R"(],"tools":[)";
  for (int i = 0; i < 40; ++i) many += (i ? ",\"tool" : "\"tool") + std::to_string(i) + "\"";
  many += "]}";
  info.Permissions = parse(many);
  d = appInstallDetail(info);
  EXPECT_LE(base::countRunes(d.text), 200u);
  EXPECT_NE(d.text.find(" more"), std::string::npos) << d.text;
  EXPECT_FALSE(d.complete);

  // A path the redaction would change cannot be shown whole on the phone.
  info.Permissions = parse(
      R"({"folders":[{"name":"k","path":"/srv/AKIAIOSFODNN7EXAMPLE/k"}]})");
  EXPECT_FALSE(appInstallDetail(info).complete);
}

}  // namespace
}  // namespace rizodiv::apps
