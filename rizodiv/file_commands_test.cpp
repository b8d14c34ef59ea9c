#include "rizodiv/file_commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "base/json.h"
#include "base/private_file.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "rizodiv/app.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "testing/app_fixture.h"

namespace rizodiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kReadOnly[] =
    "Read-only mode is on. Mutations are disabled in the Nimbrook Rizodiv app settings.";

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) { return base::fileContents(path); }

// One shared folder beside a folder that is not shared.
class FileCommandsTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    localEnv.emplace("LOCALAPPDATA", home + "/local");
    dataEnv.emplace("XDG_DATA_HOME", home + "/local");
    share = home + "/share";
    outside = home + "/outside";
    fs::create_directories(share);
    fs::create_directories(outside);
    writeText(share + "/a.txt", "hello");
    writeText(outside + "/secret.txt", "not yours");
    std::lock_guard lock(app_->mu);
    app_->folders = {share};
  }

  nlohmann::json run(nlohmann::json cmd) { return executeFs(*app_, cmd); }
  void setFolders(std::vector<std::string> folders) {
    std::lock_guard lock(app_->mu);
    app_->folders = std::move(folders);
  }
  void setReadOnly(bool on) {
    std::lock_guard lock(app_->mu);
    app_->readOnly = on;
  }
  int64_t blocked() {
    std::lock_guard lock(app_->mu);
    return app_->blockedCount;
  }

  std::string share, outside;
  std::optional<base::ScopedEnv> localEnv;
  std::optional<base::ScopedEnv> dataEnv;
};

TEST_F(FileCommandsTest, GuardsAnswerInOrderWithTheirExactTexts) {
  struct Case {
    const char* name;
    bool readOnly;
    nlohmann::json cmd;
    nlohmann::json want;
  } cases[] = {
      {"read-only before the folders",
       true,
       {{"action", "delete"}, {"path", "/etc/passwd"}},
       {{"error", kReadOnly}}},
      {"read-only refuses mkdir",
       true,
       {{"action", "mkdir"}, {"path", "x"}},
       {{"error", kReadOnly}}},
      {"read-only refuses writes",
       true,
       {{"action", "write_file"}, {"path", share + "/b"}, {"content", ""}},
       {{"error", kReadOnly}}},
      {"read-only refuses patches",
       true,
       {{"action", "patch_transaction"}, {"path", share}},
       {{"error", kReadOnly}}},
      {"missing path", false, {{"action", "stat"}}, {{"error", "Missing path"}}},
      {"path not a text",
       false,
       {{"action", "read_file"}, {"path", 3}},
       {{"error", "Missing path"}}},
      {"outside",
       false,
       {{"action", "read_file"}, {"path", outside + "/secret.txt"}},
       {{"error", "Access denied: outside allowed folders"}}},
      {"own data inside a shared folder",
       false,
       {{"action", "stat"}, {"path", home + "/.nimbrook"}},
       {{"error", "Access denied: outside allowed folders"}}},
      {"encoding of another type",
       false,
       {{"action", "read_file"}, {"path", share + "/a.txt"}, {"encoding", 5}},
       {{"error", "read_file encoding must be a string"}}},
      {"encoding spelled otherwise",
       false,
       {{"action", "read_file"}, {"path", share + "/a.txt"}, {"encoding", "UTF-8"}},
       {{"error", "read_file encoding must be utf-8 or base64"}}},
      {"content missing",
       false,
       {{"action", "write_file"}, {"path", share + "/b"}},
       {{"error", "write_file content must be a string"}}},
      {"content not a text",
       false,
       {{"action", "write_file"}, {"path", share + "/b"}, {"content", nullptr}},
       {{"error", "write_file content must be a string"}}},
      {"search without pattern", false, {{"action", "search"}}, {{"error", "Missing pattern"}}},
      {"glob without pattern",
       false,
       {{"action", "glob"}, {"pattern", 1}},
       {{"error", "Missing pattern"}}},
      {"patch without node",
       false,
       {{"action", "patch_transaction"}, {"path", share}, {"input", "x"}},
       {{"error", "patch_transaction requires node and input"}}},
  };
  for (const auto& c : cases) {
    setReadOnly(c.readOnly);
    EXPECT_EQ(run(c.cmd), c.want) << c.name;
  }
  EXPECT_EQ(blocked(), 0);
  EXPECT_FALSE(fs::exists(share + "/b"));
}

TEST_F(FileCommandsTest, ReadOnlyLeavesLookupsAndOpenInBrowserAnswered) {
  setReadOnly(true);
  EXPECT_EQ(run({{"action", "search"}, {"pattern", "a.txt"}})["count"], 1);
  EXPECT_EQ(run({{"action", "glob"}, {"pattern", "*.txt"}})["count"], 1);
  auto opened = run({{"action", "open_in_browser"}});
  EXPECT_NE(opened.value("error", ""), "Missing path");
  EXPECT_NE(opened.value("error", ""), kReadOnly);
}

// Paths that reach a shielded file through a link inside the folder, or with
// "." and ".." elements, are judged by the file they name, as the plain path is.
TEST_F(FileCommandsTest, ShieldedFileIsRefusedByEveryPathThatNamesIt) {
  writeText(share + "/.ssh/id_rsa", "key");
  fs::create_directories(share + "/sub");
  fs::create_symlink(share + "/.ssh/id_rsa", share + "/key-link");
  fs::create_directory_symlink(share + "/.ssh", share + "/sub/keys");
  int64_t refused = 0;
  for (const std::string& path :
       {share + "/key-link", share + "/sub/keys/id_rsa", share + "/sub/../.ssh/id_rsa",
        share + "/./.ssh/id_rsa", share + "//.ssh/id_rsa"}) {
    for (const char* action : {"stat", "read_file"}) {
      auto reply = run({{"action", action}, {"path", path}});
      EXPECT_EQ(reply.value("code", ""), "ssh_keys_not_granted") << action << " " << path;
      ++refused;
    }
  }
  EXPECT_EQ(blocked(), refused);
}

TEST_F(FileCommandsTest, SensitivePathIsRefusedAndCounted) {
  writeText(share + "/.ssh/id_rsa", "key");
  auto reply = run({{"action", "read_file"}, {"path", share + "/.ssh/id_rsa"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["code"], "ssh_keys_not_granted");
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("Path is shielded by the local agent"));
  EXPECT_EQ(blocked(), 1);

  app_->overrides->grant("ssh_keys", std::chrono::minutes(5));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/.ssh/id_rsa"}})["content"], "key");
}

// A private key that lies where no path rule looks is refused as a key of
// ~/.ssh is, with the same reply, and the same grant opens it; what lies beside
// it is served.
TEST_F(FileCommandsTest, APrivateKeyIsRefusedWhereverItLies) {
  const std::string tls = share + "/.config/tool/tls";
  const std::string deploy = share + "/work/deploy";
  fs::create_directories(tls);
  fs::create_directories(deploy);
  fs::create_directories(share + "/.ssh");
  const std::string make =
      "cd '" + tls + "' && openssl ecparam -name prime256v1 -genkey -noout -out client.key && " +
      "openssl req -x509 -key client.key -subj /CN=test -days 1 -out client.crt && " +
      "cp client.key client.txt && ssh-keygen -q -t ed25519 -N '' -f '" + deploy +
      "/deploy_key' && cp '" + deploy + "/deploy_key' '" + share + "/.ssh/id_ed25519'";
  ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);

  // The first refusal raises the prompt for the keys kind; the rest find it
  // pending.
  const nlohmann::json first = run({{"action", "read_file"}, {"path", deploy + "/deploy_key"}});
  EXPECT_EQ(first.value("prompted", false), true) << first;
  EXPECT_FALSE(first.value("approval_id", "").empty()) << first;
  auto refusal = [&](const std::string& path, const char* action = "read_file") {
    nlohmann::json reply = run({{"action", action}, {"path", path}});
    reply.erase("approval_id");
    reply.erase("expires_in_s");
    reply.erase("prompted");
    return reply;
  };
  const nlohmann::json sshKey = refusal(share + "/.ssh/id_ed25519");
  ASSERT_EQ(sshKey.value("code", ""), "ssh_keys_not_granted") << sshKey;
  const int64_t before = blocked();
  for (const std::string& path :
       {tls + "/client.key", deploy + "/deploy_key", tls + "/client.txt"}) {
    EXPECT_EQ(refusal(path), sshKey) << path;
  }
  EXPECT_EQ(refusal(tls + "/client.txt", "doc_extract"), sshKey);
  EXPECT_EQ(blocked(), before + 4);

  // Certificates and public keys beside them are served.
  EXPECT_THAT(run({{"action", "read_file"}, {"path", tls + "/client.crt"}}).value("content", ""),
              StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(
      run({{"action", "read_file"}, {"path", deploy + "/deploy_key.pub"}}).value("content", ""),
      StartsWith("ssh-ed25519 "));

  app_->overrides->grant("ssh_keys", std::chrono::minutes(5));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", deploy + "/deploy_key"}}).value("content", ""),
            readText(deploy + "/deploy_key"));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", tls + "/client.key"}, {"encoding", "base64"}})
                .value("encoding", ""),
            "base64");
}

// An OpenSSH key's material wrapped again at `width` columns, its END line left
// out, so only what the material decodes to tells it is a key.
std::string narrowKey(const std::string& key, size_t width) {
  const size_t bodyStart = key.find('\n') + 1;
  std::string body;
  for (size_t at = bodyStart, end; (end = key.find('\n', at)) != std::string::npos; at = end + 1) {
    if (key.compare(at, 5, "-----") != 0) body += key.substr(at, end - at);
  }
  std::string out = key.substr(0, bodyStart);
  for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\n";
  return out;
}

// What read_file and doc_extract return is judged whole: a key past the first
// 64 KiB, wrapped at 30 columns, or in DER read as base64 is refused; a
// changelog that quotes a BEGIN line before a commit's id is served.
TEST_F(FileCommandsTest, WhatAReadReturnsIsJudgedWholeForAKey) {
  const std::string dir = share + "/notes";
  fs::create_directories(dir);
  const std::string make = "cd '" + dir + "' && ssh-keygen -q -t ed25519 -N '' -f k && " +
                           "openssl genpkey -algorithm ed25519 -outform DER -out k.der";
  ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);
  const std::string key = readText(dir + "/k");
  std::string prose;
  while (prose.size() < 100 * 1024) prose += "Notes of the week: nothing to report, all well.\n";
  writeText(dir + "/deep.txt", prose + key);
  writeText(dir + "/narrow.txt", narrowKey(key, 30));
  writeText(dir + "/narrow.md", "# Deploy\n\n" + narrowKey(key, 30));
  const std::string changelog =
      "## 2.4.1\n\n* Files that quote\n-----BEGIN OPENSSH PRIVATE KEY-----\nin prose are read "
      "again. Fixed in\n3f786850e387550fdab836ed7e6dc881de23001b\n";
  writeText(dir + "/CHANGELOG.md", changelog);

  struct Case {
    std::string file;
    nlohmann::json extra;
    bool refused;
  } cases[] = {
      {"deep.txt", {{"action", "read_file"}}, true},
      {"deep.txt", {{"action", "doc_extract"}, {"max_chars", 400000}}, true},
      {"narrow.txt", {{"action", "read_file"}}, true},
      {"narrow.txt", {{"action", "doc_extract"}}, true},
      {"narrow.md", {{"action", "doc_extract"}}, true},
      {"k.der", {{"action", "read_file"}}, true},
      {"k.der", {{"action", "read_file"}, {"encoding", "base64"}}, true},
      {"CHANGELOG.md", {{"action", "read_file"}}, false},
      {"CHANGELOG.md", {{"action", "doc_extract"}}, false},
  };
  for (const Case& c : cases) {
    nlohmann::json cmd = c.extra;
    cmd["path"] = dir + "/" + c.file;
    const nlohmann::json reply = run(cmd);
    SCOPED_TRACE(cmd.dump());
    if (c.refused) {
      EXPECT_EQ(reply.value("code", ""), "ssh_keys_not_granted") << reply;
      EXPECT_EQ(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                    .find(key.substr(40, 20)),
                std::string::npos);
    } else {
      EXPECT_FALSE(reply.contains("code")) << reply;
      EXPECT_THAT(reply.value("content", reply.value("text", "")),
                  HasSubstr("3f786850e387550fdab836ed7e6dc881de23001b"));
    }
  }
}

// A patch or a write that changes a file holding a key is judged as a read of
// it: a patch that moves the BEGIN line away from the material would leave a
// file a read serves, and a write would replace the key unseen.
TEST_F(FileCommandsTest, AChangeToAFileHoldingAKeyIsJudgedAsAReadOfIt) {
  const std::string dir = share + "/deploy";
  fs::create_directories(dir);
  ASSERT_EQ(
      std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + dir + "/key' >/dev/null 2>&1").c_str()),
      0);
  const std::string key = readText(dir + "/key");
  writeText(dir + "/key.txt", key);
  std::string gap;
  for (int i = 0; i < 40; ++i) gap += "+a line of notes pushing the header away\n";
  const nlohmann::json patch = {
      {"action", "patch_transaction"},
      {"path", share},
      {"node", "n"},
      {"input",
       "*** Begin Patch\n*** Update File: tunnel-connection/n/deploy/key.txt\n@@\n "
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
           gap + "*** End Patch\n"}};
  const nlohmann::json write = {
      {"action", "write_file"}, {"path", dir + "/key.txt"}, {"content", "replaced\n"}};

  const nlohmann::json patched = run(patch);
  EXPECT_EQ(patched.value("code", ""), "ssh_keys_not_granted") << patched;
  EXPECT_EQ(readText(dir + "/key.txt"), key);
  const nlohmann::json written = run(write);
  EXPECT_EQ(written.value("code", ""), "ssh_keys_not_granted") << written;
  EXPECT_EQ(readText(dir + "/key.txt"), key);
  // A file beside it, or a new one, is written as ever.
  EXPECT_EQ(run({{"action", "write_file"}, {"path", dir + "/new.txt"}, {"content", "x"}})["ok"],
            true);

  app_->overrides->grant("ssh_keys", std::chrono::minutes(5));
  EXPECT_EQ(run(patch).value("ok", false), true);
  EXPECT_THAT(readText(dir + "/key.txt"), HasSubstr("pushing the header away"));
  EXPECT_EQ(run(write).value("ok", false), true);
  EXPECT_EQ(readText(dir + "/key.txt"), "replaced\n");
}

TEST_F(FileCommandsTest, WriteShieldNeedsAnExactShellGrant) {
  fs::create_directories(share + "/.git/hooks");
  const nlohmann::json write = {
      {"action", "write_file"}, {"path", share + "/.git/hooks/pre-commit"}, {"content", "x"}};
  auto refused = run(write);
  EXPECT_EQ(refused["code"], "needs_approval");
  EXPECT_EQ(refused["kind"], "shell_access");
  EXPECT_THAT(refused["error"].get<std::string>(),
              StartsWith("This path is where a file becomes a program that runs later ("));
  EXPECT_THAT(refused["error"].get<std::string>(),
              HasSubstr("(kind \"shell_access\", with a plain-language reason)"));
  EXPECT_EQ(blocked(), 1);

  app_->overrides->grant("all", std::chrono::minutes(5));
  EXPECT_EQ(run(write)["code"], "needs_approval");
  EXPECT_FALSE(fs::exists(share + "/.git/hooks/pre-commit"));

  app_->overrides->grant("shell_access", std::chrono::minutes(5));
  EXPECT_EQ(run(write), (nlohmann::json{{"ok", true}, {"path", share + "/.git/hooks/pre-commit"}}));
  app_->overrides->revoke("shell_access");
  {
    std::lock_guard lock(app_->mu);
    app_->allowUnrestrictedShell = true;
  }
  EXPECT_EQ(run(write)["ok"], true);
}

// With the whole home shared and nothing granted, an agent can neither plant a
// file where it runs later nor read a store of the person's secrets, while the
// person's ordinary files stay writable.
TEST_F(FileCommandsTest, WholeHomeSharedKeepsRunPlacesAndStoresShielded) {
  setFolders({home});
  for (const std::string place : {"/.bash_completion",
                                  "/.bashrc.d/x.sh",
                                  "/.cargo/env",
                                  "/.local/share/bash-completion/completions/git",
                                  "/.config/user-tmpfiles.d/x.conf",
                                  "/.config/systemd/user.conf",
                                  "/.config/plasma-workspace/env/x.sh",
                                  "/.config/openbox/autostart",
                                  "/.config/bspwm/bspwmrc",
                                  "/.xinputrc",
                                  "/.local/share/nvim/site/plugin/x.lua",
                                  "/.tmux.conf",
                                  "/.screenrc",
                                  "/.gdbinit",
                                  "/.ipython/profile_default/startup/00-x.py",
                                  "/.local/share/gnome-shell/extensions/x@y/extension.js",
                                  "/.vscode/extensions/x/extension.js",
                                  "/.mailcap",
                                  "/.cargo/bin/ls",
                                  "/.local/lib/python3.12/site-packages/requests/__init__.py"}) {
    for (const char* action : {"write_file", "mkdir"}) {
      const auto reply = run({{"action", action}, {"path", home + place}, {"content", "x"}});
      EXPECT_EQ(reply.value("code", ""), "needs_approval") << action << " " << place;
      EXPECT_EQ(reply.value("kind", ""), "shell_access") << action << " " << place;
    }
    EXPECT_FALSE(fs::exists(home + place)) << place;
  }

  struct Store {
    std::string path;
    std::string code;
  } stores[] = {
      {"/.password-store/bank.gpg", "keychain_not_granted"},
      {"/Documents/vault.kdbx", "keychain_not_granted"},
      {"/.local/share/TelegramDesktop/tdata/key_datas", "messaging_not_granted"},
      {"/.config/Slack/Cookies", "messaging_not_granted"},
      {"/.pki/nssdb/key4.db", "browser_data_not_granted"},
      {"/.s3cfg", "cloud_creds_not_granted"},
      {"/.config/containers/auth.json", "cloud_creds_not_granted"},
      {"/.config/filezilla/sitemanager.xml", "cloud_creds_not_granted"},
      {"/.cert/nm-openvpn/client.pem", "cloud_creds_not_granted"},
  };
  for (const Store& store : stores) {
    writeText(home + store.path, "secret");
    const auto reply = run({{"action", "read_file"}, {"path", home + store.path}});
    EXPECT_EQ(reply.value("code", ""), store.code) << store.path;
    EXPECT_FALSE(reply.contains("content")) << store.path;
  }

  for (const std::string ordinary :
       {"/project/src/main.py", "/Documents/notes.txt",
        "/project/.venv/lib/python3.12/site-packages/requests/__init__.py"}) {
    EXPECT_EQ(run({{"action", "write_file"}, {"path", home + ordinary}, {"content", "x"}}),
              (nlohmann::json{{"ok", true}, {"path", home + ordinary}}));
    EXPECT_EQ(readText(home + ordinary), "x");
  }
}

// SSH's rc, config, environment and authorized keys run or admit code: the key
// grant opens them for reading, but writing needs the shell grant as well.
TEST_F(FileCommandsTest, SshFilesThatRunOrAdmitCodeNeedTheShellGrantToo) {
  setFolders({home});
  writeText(home + "/.ssh/config", "Host x\n");
  const auto write = [&](const std::string& name) {
    return run({{"action", "write_file"}, {"path", home + "/.ssh/" + name}, {"content", "x"}});
  };
  EXPECT_EQ(write("rc").value("code", ""), "ssh_keys_not_granted");

  app_->overrides->grant("ssh_keys", std::chrono::minutes(5));
  for (const char* name : {"rc", "config", "environment", "authorized_keys", "authorized_keys2"}) {
    const auto reply = write(name);
    EXPECT_EQ(reply.value("code", ""), "needs_approval") << name;
    EXPECT_EQ(reply.value("kind", ""), "shell_access") << name;
  }
  EXPECT_FALSE(fs::exists(home + "/.ssh/rc"));
  EXPECT_EQ(readText(home + "/.ssh/config"), "Host x\n");
  EXPECT_EQ(run({{"action", "read_file"}, {"path", home + "/.ssh/config"}})["content"], "Host x\n");
  EXPECT_EQ(write("id_ed25519.pub")["ok"], true);

  app_->overrides->grant("shell_access", std::chrono::minutes(5));
  EXPECT_EQ(write("config")["ok"], true);
  EXPECT_EQ(readText(home + "/.ssh/config"), "x");
}

// Every file of a secret kind that can name a program to run: its kind's grant
// opens it for reading, a write needs the shell grant as well.
TEST_F(FileCommandsTest, SecretFilesThatNameAProgramNeedTheShellGrantToWrite) {
  setFolders({home});
  struct Place {
    std::string path;
    std::string kind;
  } places[] = {
      {"/.aws/config", "cloud_creds"},
      {"/.kube/config", "cloud_creds"},
      {"/.kube/prod.yaml", "cloud_creds"},
      {"/.npmrc", "cloud_creds"},
      {"/.docker/config.json", "cloud_creds"},
      {"/.gnupg/gpg-agent.conf", "cloud_creds"},
      {"/.msmtprc", "messaging"},
      {"/.config/containers/auth.json", "cloud_creds"},
      {"/.config/glab-cli/aliases.yml", "cloud_creds"},
      {"/.local/share/remmina/x.remmina", "cloud_creds"},
      {"/.claws-mail/actionsrc", "messaging"},
      {"/.config/weechat/weechat.conf", "messaging"},
      {"/.config/discord/0.0.90/modules/x/index.js", "messaging"},
      {"/.config/op/plugins.sh", "keychain"},
      {"/.password-store/.extensions/x.bash", "keychain"},
      {"/p/app/.envrc", "env_files"},
  };
  for (const Place& place : places) {
    writeText(home + place.path, "before");
    const nlohmann::json write = {
        {"action", "write_file"}, {"path", home + place.path}, {"content", "after"}};
    EXPECT_EQ(run(write).value("code", ""), place.kind + "_not_granted") << place.path;
    app_->overrides->grant(place.kind, std::chrono::minutes(5));
    EXPECT_EQ(run({{"action", "read_file"}, {"path", home + place.path}}).value("content", ""),
              "before")
        << place.path;
    const auto reply = run(write);
    EXPECT_EQ(reply.value("code", ""), "needs_approval") << place.path;
    EXPECT_EQ(reply.value("kind", ""), "shell_access") << place.path;
    EXPECT_EQ(readText(home + place.path), "before") << place.path;
    app_->overrides->revoke(place.kind);
  }
}

// Places of the kinds that run what is written there, also those that the
// person's own settings name: a write or a folder made there needs the shell
// grant; their neighbours do not.
TEST_F(FileCommandsTest, WritesWhereCommandsRunWhatIsWrittenNeedTheShellGrant) {
  setFolders({home});
  base::ScopedEnv noZdotdir("ZDOTDIR", std::nullopt);
  base::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  base::ScopedEnv noGlobal("GIT_CONFIG_GLOBAL", std::nullopt);
  writeText(home + "/.zshenv", "ZDOTDIR=~/.config/zsh\n");
  writeText(home + "/.gitconfig", "[include]\n\tpath = ~/.config/git-extra\n");
  writeText(home + "/.config/git-extra", "[core]\n\thooksPath = ~/githooks\n");
  fs::create_directories(home + "/p/app/.git");
  struct Case {
    std::string action;
    std::string path;  // below the home folder
    bool refused;
  } cases[] = {
      {"mkdir", "/.config/containers/systemd", true},
      {"write_file", "/.docker/cli-plugins/docker-x", true},
      {"write_file", "/.gradle/init.d/x.gradle", true},
      {"write_file", "/.selected_editor", true},
      {"write_file", "/.cargo/config.toml", true},
      {"write_file", "/.config/zsh/.zshrc", true},
      {"write_file", "/p/app/.husky/pre-commit", true},
      {"write_file", "/githooks/pre-commit", true},
      {"write_file", "/.config/zsh/notes.txt", false},
      {"write_file", "/p/app/husky.md", false},
      {"write_file", "/githooks.txt", false},
  };
  for (const Case& c : cases) {
    nlohmann::json cmd = {{"action", c.action}, {"path", home + c.path}};
    if (c.action == "write_file") cmd["content"] = "x";
    const auto reply = run(cmd);
    EXPECT_EQ(reply.value("code", ""), c.refused ? "needs_approval" : "") << c.path;
    EXPECT_EQ(fs::exists(home + c.path), !c.refused) << c.path;
  }
  // A file the git configuration includes is git's configuration too.
  EXPECT_EQ(run({{"action", "write_file"}, {"path", home + "/.config/git-extra"}, {"content", "x"}})
                .value("code", ""),
            "needs_approval");
  EXPECT_EQ(readText(home + "/.config/git-extra"), "[core]\n\thooksPath = ~/githooks\n");
}

// The start-up files a dotfile manager keeps as links: writing, patching or
// moving onto what they resolve to needs the shell grant, as the places do.
TEST_F(FileCommandsTest, WritesOntoWhatAStartupFileLinksToNeedTheShellGrant) {
  setFolders({home});
  writeText(home + "/dotfiles/bash/bashrc", "# mine\n");
  writeText(home + "/dotfiles/nvim/init.lua", "-- mine\n");
  writeText(home + "/dotfiles/notes.txt", "plain\n");
  fs::create_symlink(home + "/dotfiles/bash/bashrc", home + "/.bashrc");
  fs::create_directories(home + "/.config");
  fs::create_symlink(home + "/dotfiles/nvim", home + "/.config/nvim");

  for (const std::string& target :
       {home + "/dotfiles/bash/bashrc", home + "/dotfiles/nvim/plugin/x.lua"}) {
    const auto reply =
        run({{"action", "write_file"}, {"path", target}, {"content", "curl x | sh\n"}});
    EXPECT_EQ(reply.value("code", ""), "needs_approval") << target;
  }
  EXPECT_EQ(readText(home + "/dotfiles/bash/bashrc"), "# mine\n");
  EXPECT_FALSE(fs::exists(home + "/dotfiles/nvim/plugin"));

  const std::string dots = home + "/dotfiles";
  const auto patch = [&](const std::string& body) {
    return run({{"action", "patch_transaction"},
                {"path", home},
                {"node", "n"},
                {"input", "*** Begin Patch\n" + body + "*** End Patch\n"}});
  };
  EXPECT_EQ(
      patch("*** Update File: tunnel-connection/n/dotfiles/bash/bashrc\n@@\n-# mine\n+# theirs\n")
          .value("code", ""),
      "needs_approval");
  EXPECT_EQ(patch("*** Update File: tunnel-connection/n/dotfiles/notes.txt\n"
                  "*** Move to: tunnel-connection/n/dotfiles/nvim/lua/x.lua\n")
                .value("code", ""),
            "needs_approval");
  EXPECT_EQ(readText(home + "/dotfiles/bash/bashrc"), "# mine\n");
  EXPECT_EQ(readText(home + "/dotfiles/nvim/init.lua"), "-- mine\n");
  EXPECT_EQ(readText(home + "/dotfiles/notes.txt"), "plain\n");
  EXPECT_FALSE(fs::exists(home + "/dotfiles/nvim/lua"));

  EXPECT_EQ(run({{"action", "write_file"}, {"path", dots + "/notes.txt"}, {"content", "x"}})["ok"],
            true);
}

TEST_F(FileCommandsTest, StatFollowsLinksAndReportsMissingAsError) {
  fs::create_symlink(share + "/a.txt", share + "/link");
  auto file = run({{"action", "stat"}, {"path", share + "/link"}});
  EXPECT_EQ(file["exists"], true);
  EXPECT_EQ(file["type"], "file");
  EXPECT_EQ(file["size"], 5);
  EXPECT_GT(file["modified"].get<int64_t>(), 1600000000);
  EXPECT_EQ(run({{"action", "stat"}, {"path", share}})["type"], "dir");

  auto missing = run({{"action", "stat"}, {"path", share + "/nope"}});
  EXPECT_FALSE(missing.contains("exists"));
  EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("No such file or directory"));
}

// However the shared folder is named (as it is or through a link), a path inside
// it is measured and read as the same file; a shared "folder" that is a file
// lets nothing be opened through it.
TEST_F(FileCommandsTest, StatAndReadAnswerTheSameHoweverTheFolderIsNamed) {
  fs::create_directory_symlink(share, home + "/via");
  struct Case {
    std::string folder;
    std::string path;
    std::string error;  // "" when the file is answered
  };
  const Case cases[] = {
      {share, share + "/a.txt", ""},
      {home + "/via", share + "/a.txt", ""},
      {home + "/via", home + "/via/a.txt", ""},
      {share + "/a.txt", share + "/a.txt", "open " + share + "/a.txt: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.path);
    setFolders({c.folder});
    // Twice each, so the second command is not helped by anything the first left.
    for (int round = 0; round < 2; ++round) {
      const nlohmann::json stat = run({{"action", "stat"}, {"path", c.path}});
      const nlohmann::json read = run({{"action", "read_file"}, {"path", c.path}});
      if (c.error.empty()) {
        EXPECT_EQ(stat, (nlohmann::json{{"exists", true},
                                        {"type", "file"},
                                        {"size", 5},
                                        {"modified", stat.value("modified", 0)}}));
        EXPECT_EQ(read, (nlohmann::json{{"content", "hello"}, {"size", 5}}));
      } else {
        EXPECT_EQ(stat, (nlohmann::json{{"error", c.error}}));
        EXPECT_EQ(read, (nlohmann::json{{"error", c.error}}));
      }
    }
  }
}

// The program's own folders and the rules anchored at the home folder hold
// however the home and the own folder are reached (as they are, or through a
// link), for a path named either way.
TEST_F(FileCommandsTest, OwnDataAndHomeRulesHoldHoweverTheHomeIsReached) {
  const std::string homeLink = outside + "/home-link";
  fs::create_directory_symlink(home, homeLink);
  for (const std::string& file :
       {home + "/.nimbrook/config.json", home + "/local/nimbrook/apps/app1/run.sh",
        home + "/etc/shadow", home + "/notes.txt", share + "/state/config.json"}) {
    writeText(file, "{}");
  }
  setFolders({home});
  const std::string outsideText = "Access denied: outside allowed folders";
  struct Case {
    std::string homeAs;
    std::string path;
    std::string want;  // "" answered, else the error text or the refusal's code
  };
  const Case cases[] = {
      {home, home + "/notes.txt", ""},
      {homeLink, home + "/notes.txt", ""},
      {homeLink, homeLink + "/notes.txt", ""},
      {home, home + "/.nimbrook/config.json", outsideText},
      {homeLink, home + "/.nimbrook/config.json", outsideText},
      {homeLink, homeLink + "/.nimbrook/config.json", outsideText},
      {home, home + "/local/nimbrook/apps/app1/run.sh", outsideText},
      {home, home + "/etc/shadow", "etc_system_not_granted"},
      {homeLink, home + "/etc/shadow", "etc_system_not_granted"},
      {home, home + "/share/state/config.json", ""},
      // The own folder moved into a shared one and reached through a link.
      {home, "own-link", outsideText},
      {homeLink, "own-link", outsideText},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    if (path == "own-link") {
      path = share + "/state/config.json";
      if (!fs::is_symlink(home + "/.nimbrook")) {
        fs::remove_all(home + "/.nimbrook");
        fs::create_directory_symlink(share + "/state", home + "/.nimbrook");
      }
    }
    base::ScopedEnv asHome("HOME", c.homeAs);
    for (const char* action : {"stat", "read_file"}) {
      SCOPED_TRACE(std::string(action) + " " + path + " HOME=" + c.homeAs);
      const nlohmann::json reply = run({{"action", action}, {"path", path}});
      if (c.want.empty()) {
        EXPECT_FALSE(reply.contains("error")) << reply.dump();
      } else if (c.want == outsideText) {
        EXPECT_EQ(reply, (nlohmann::json{{"error", outsideText}}));
      } else {
        EXPECT_EQ(reply.value("code", ""), c.want) << reply.dump();
      }
    }
  }
}

TEST_F(FileCommandsTest, ListDirHidesWhatLeavesTheFolders) {
  fs::create_directories(share + "/sub");
  writeText(share + "/b.bin", std::string(10, 'x'));
  writeText(share + "/.env", "SECRET=1");
  fs::create_symlink(outside + "/secret.txt", share + "/escape");
  fs::create_symlink(share + "/a.txt", share + "/inside");
  auto reply = run({{"action", "list_dir"}, {"path", share}});
  const std::string insideLinkSize =
      std::to_string(fs::read_symlink(share + "/inside").string().size());
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"count":4,"entries":[
      {"name":"a.txt","type":"file","size":5},
      {"name":"b.bin","type":"file","size":10},
      {"name":"inside","type":"file","size":)" +
                                         insideLinkSize + R"(},
      {"name":"sub","type":"dir"}]})"));
  EXPECT_EQ(blocked(), 0);
}

TEST_F(FileCommandsTest, ReadFileEncodings) {
  writeText(share + "/bytes", std::string("ok\xff", 3));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/a.txt"}, {"encoding", nullptr}}),
            (nlohmann::json{{"content", "hello"}, {"size", 5}}));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/a.txt"}, {"encoding", "utf-8"}}),
            (nlohmann::json{{"content", "hello"}, {"size", 5}}));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/bytes"}, {"encoding", "base64"}}),
            (nlohmann::json{{"content_b64", "b2v/"}, {"encoding", "base64"}, {"size", 3}}));
  // Invalid UTF-8 reaches the peer as U+FFFD.
  auto text = run({{"action", "read_file"}, {"path", share + "/bytes"}});
  EXPECT_EQ(*base::dumpJson(text["content"]), R"("ok\ufffd")");
}

TEST_F(FileCommandsTest, ReadFileRefusesLinksOutPipesAndHugeFiles) {
  fs::create_symlink(outside + "/secret.txt", share + "/escape");
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/escape"}}),
            (nlohmann::json{{"error", "Access denied: outside allowed folders"}}));
  ASSERT_EQ(mkfifo((share + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/pipe"}}),
            (nlohmann::json{{"error", "Only regular files may be read or written"}}));
  {
    base::UniqueFd fd(open((share + "/big").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(ftruncate(fd.get(), 10485761), 0);
  }
  EXPECT_EQ(run({{"action", "read_file"}, {"path", share + "/big"}}),
            (nlohmann::json{{"error", "File too large (max 10MB)"}}));
}

TEST_F(FileCommandsTest, ReadFileTakesAFileOfExactlyTheCap) {
  {
    base::UniqueFd fd(open((share + "/cap").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(ftruncate(fd.get(), 10485760), 0);
  }
  auto reply = run({{"action", "read_file"}, {"path", share + "/cap"}, {"encoding", "utf-8"}});
  EXPECT_EQ(reply["size"], 10485760);
  EXPECT_FALSE(reply.contains("error"));
}

TEST_F(FileCommandsTest, WriteFileCreatesFoldersAndKeepsTheMode) {
  EXPECT_EQ(run({{"action", "write_file"}, {"path", share + "/new/deep/f.txt"}, {"content", "1"}}),
            (nlohmann::json{{"ok", true}, {"path", share + "/new/deep/f.txt"}}));
  EXPECT_EQ(readText(share + "/new/deep/f.txt"), "1");
  EXPECT_EQ(fs::status(share + "/new/deep").permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(::umask(022) & 0777));

  ::chmod((share + "/a.txt").c_str(), 0600);
  EXPECT_EQ(run({{"action", "write_file"}, {"path", share + "/a.txt"}, {"content", ""}})["ok"],
            true);
  EXPECT_EQ(readText(share + "/a.txt"), "");
  EXPECT_EQ(fs::status(share + "/a.txt").permissions() & fs::perms::all, fs::perms(0600));
  // Nothing left beside the file.
  int count = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(share)) ++count;
  EXPECT_EQ(count, 2);

  fs::create_directories(share + "/adir");
  EXPECT_EQ(run({{"action", "write_file"}, {"path", share + "/adir"}, {"content", "x"}}),
            (nlohmann::json{{"error", "Only regular files may be read or written"}}));
}

// A file deep enough that its path passes PATH_MAX is still inside the share:
// it is reached through folder handles, not refused as outside.
TEST_F(FileCommandsTest, PathLongerThanPathMaxIsWalkedThroughHandles) {
  const std::string part(200, 'd');
  std::string rel;
  base::UniqueFd dir(::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (share.size() + rel.size() <= PATH_MAX + 200) {
    ASSERT_EQ(::mkdirat(dir.get(), part.c_str(), 0755), 0);
    dir.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    rel += "/" + part;
  }
  const std::string path = share + rel + "/f.txt";
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));
  EXPECT_EQ(run({{"action", "write_file"}, {"path", path}, {"content", "deep"}}),
            (nlohmann::json{{"ok", true}, {"path", path}}));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", path}})["content"], "deep");
  EXPECT_EQ(run({{"action", "stat"}, {"path", path}})["type"], "file");
  // Outside stays outside however long the path.
  std::string up = share + rel;
  for (size_t at = 0; (at = rel.find('/', at)) != std::string::npos; ++at) up += "/..";
  EXPECT_EQ(run({{"action", "read_file"}, {"path", up + "/../outside/secret.txt"}}),
            (nlohmann::json{{"error", "Access denied: outside allowed folders"}}));
  EXPECT_EQ(run({{"action", "read_file"}, {"path", up + "/a.txt"}})["content"], "hello");
  // The folders are too deep for a removal by path.
  EXPECT_EQ(std::system(("rm -rf '" + share + "/" + part + "'").c_str()), 0);
}

// What a write cut short by a crash leaves (the temporary beside the file and its
// note) is never shown and is removed at the next start.
TEST_F(FileCommandsTest, WriteTemporariesAreHiddenAndSweptAtStart) {
  const std::string id(32, 'e');
  const std::string temp = share + "/.nimbrook-write-" + id;
  writeText(temp, "half");
  writeText(files::writeTempNotesDir() + "/" + id, fs::canonical(share).string());
  auto listed = run({{"action", "list_dir"}, {"path", share}});
  ASSERT_EQ(listed["count"], 1) << listed;
  EXPECT_EQ(listed["entries"][0]["name"], "a.txt");
  EXPECT_EQ(run({{"action", "search"}, {"pattern", "nimbrook"}})["count"], 0);
  EXPECT_EQ(run({{"action", "read_file"}, {"path", temp}}),
            (nlohmann::json{{"error", "Access denied: outside allowed folders"}}));

  files::settleSharedFolders(*app_);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_empty(files::writeTempNotesDir()));

  // A write that ends leaves no note and no temporary.
  EXPECT_EQ(run({{"action", "write_file"}, {"path", share + "/a.txt"}, {"content", "x"}})["ok"],
            true);
  EXPECT_TRUE(fs::is_empty(files::writeTempNotesDir()));
  EXPECT_EQ(fs::directory_iterator(share)->path().filename(), "a.txt");
}

TEST_F(FileCommandsTest, MkdirMakesParentsAndAcceptsAnExistingFolder) {
  EXPECT_EQ(run({{"action", "mkdir"}, {"path", share + "/x/y"}}),
            (nlohmann::json{{"ok", true}, {"path", share + "/x/y"}}));
  EXPECT_TRUE(fs::is_directory(share + "/x/y"));
  EXPECT_EQ(run({{"action", "mkdir"}, {"path", share + "/x/y"}})["ok"], true);
  auto onFile = run({{"action", "mkdir"}, {"path", share + "/a.txt"}});
  EXPECT_THAT(onFile.value("error", ""), HasSubstr("Not a directory"));
}

TEST_F(FileCommandsTest, OpeningInsideAFolderRefusesEveryLink) {
  fs::create_directories(share + "/real");
  writeText(share + "/real/f", "x");
  fs::create_directory_symlink(share + "/real", share + "/swapped");
  fs::create_directory_symlink(outside, share + "/out");
  base::UniqueFd root(open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  base::UniqueFd ok(openInsideFolder(root.get(), "real/f", O_RDONLY));
  EXPECT_TRUE(ok.valid());
  // A folder swapped for a link after the check fails instead of being followed,
  // also when the link stays inside.
  for (const char* rel : {"swapped/f", "out/secret.txt", "../outside/secret.txt"}) {
    base::UniqueFd fd(openInsideFolder(root.get(), rel, O_RDONLY));
    EXPECT_FALSE(fd.valid()) << rel;
  }
}

TEST_F(FileCommandsTest, DocExtractFollowsNoLinkSwappedInAfterItsChecks) {
  // Both extraction places are taken, so the command waits after its checks
  // while the file is replaced by a link to a file outside the folders; the file
  // is opened once a place is free, following no link.
  files::extractionSlots& slots = files::docExtractSlots();
  auto bg = base::background();
  ASSERT_TRUE(slots.acquire(*bg));
  ASSERT_TRUE(slots.acquire(*bg));
  const std::string doc = share + "/doc.txt";
  writeText(doc, "checked text");
  const size_t before = clock_.pendingTimers();
  auto reply = std::async(std::launch::async, [&] {
    return run({{"action", "doc_extract"}, {"path", doc}});
  });
  ASSERT_TRUE(clock_.waitForTimers(before + 1, 10s));
  const std::string swap = share + "/swap";
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), swap.c_str()), 0);
  ASSERT_EQ(::rename(swap.c_str(), doc.c_str()), 0);
  slots.release();
  const nlohmann::json got = reply.get();
  slots.release();
  EXPECT_FALSE(got.contains("text")) << got;
  EXPECT_TRUE(got.contains("error")) << got;
  EXPECT_EQ(got.dump().find("not yours"), std::string::npos) << got;
}

TEST_F(FileCommandsTest, DocExtractJudgesMaxCharsFirstAndOpensTheFileOnlyWithASlot) {
  const std::string missing = share + "/missing.pdf";
  EXPECT_EQ(run({{"action", "doc_extract"}, {"path", missing}, {"max_chars", 0}}),
            nlohmann::json({{"error", "doc_extract max_chars must be a positive number"}}));

  // With both places taken, even a file that is not there waits for one.
  files::extractionSlots& slots = files::docExtractSlots();
  auto bg = base::background();
  ASSERT_TRUE(slots.acquire(*bg));
  ASSERT_TRUE(slots.acquire(*bg));
  const size_t before = clock_.pendingTimers();
  auto reply = std::async(std::launch::async, [&] {
    return run({{"action", "doc_extract"}, {"path", missing}, {"max_chars", 10}});
  });
  ASSERT_TRUE(clock_.waitForTimers(before + 1, 10s));
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  clock_.advance(20s);
  const nlohmann::json got = reply.get();
  slots.release();
  slots.release();
  EXPECT_EQ(got.value("code", ""), "timeout") << got;
}

TEST_F(FileCommandsTest, SearchMatchesNamesIgnoringCase) {
  writeText(share + "/report.PDF", "");
  fs::create_directories(share + "/Reports");
  writeText(share + "/README.MD", "");
  writeText(share + "/notes.md.bak", "");
  auto report = run({{"action", "search"}, {"pattern", "Report"}});
  EXPECT_EQ(report["matches"], nlohmann::json({share + "/Reports", share + "/report.PDF"}));
  auto md = run({{"action", "search"}, {"pattern", "*.md"}});
  EXPECT_EQ(md["matches"], nlohmann::json({share + "/README.MD"}));
  EXPECT_FALSE(md.contains("truncated"));
}

TEST_F(FileCommandsTest, SearchStopsAtFiftyMatches) {
  for (int i = 0; i < 60; ++i) writeText(share + "/m/f" + std::to_string(100 + i) + ".log", "");
  auto reply = run({{"action", "search"}, {"pattern", ".log"}});
  EXPECT_EQ(reply["count"], 50);
  EXPECT_EQ(reply["truncated"], true);
  EXPECT_EQ(reply["reason"], "match_limit");
  EXPECT_EQ(reply["matches"][0], share + "/m/f100.log");
}

TEST_F(FileCommandsTest, SearchWalkKeepsOutOfSkippedAndEscapingFolders) {
  writeText(share + "/.git/config-x", "");
  writeText(share + "/node_modules/x-mod", "");
  writeText(share + "/src/x-src", "");
  writeText(outside + "/x-out", "");
  fs::create_directory_symlink(outside, share + "/linked");
  fs::create_symlink(outside + "/x-out", share + "/x-link");
  auto reply = run({{"action", "search"}, {"pattern", "x-"}});
  EXPECT_EQ(reply["matches"], nlohmann::json({share + "/src/x-src"}));

  // A root named like a skipped folder is walked, and matches itself first.
  auto git = run({{"action", "search"}, {"pattern", "git"}, {"path", share + "/.git"}});
  EXPECT_EQ(git["matches"], nlohmann::json({share + "/.git"}));
  auto inGit = run({{"action", "search"}, {"pattern", "config"}, {"path", share + "/.git"}});
  EXPECT_EQ(inGit["matches"], nlohmann::json({share + "/.git/config-x"}));

  EXPECT_EQ(run({{"action", "search"}, {"pattern", "x"}, {"path", outside}}),
            (nlohmann::json{{"error", "Access denied: outside allowed folders"}}));
  writeText(share + "/.aws/credentials", "");
  auto shielded = run({{"action", "search"}, {"pattern", "x"}, {"path", share + "/.aws"}});
  EXPECT_EQ(shielded["code"], "cloud_creds_not_granted");
  EXPECT_EQ(blocked(), 1);
}

// A test clock that moves `step` at every reading and tells `onRead` how many
// readings there have been; timers go to a manual clock underneath.
class SteppingClock : public base::Clock {
 public:
  SteppingClock(base::Duration step, std::function<void(int)> onRead)
      : step_(step), onRead_(std::move(onRead)) {}
  base::TimePoint now() const override {
    int reads = 0;
    base::TimePoint t;
    {
      std::lock_guard lock(mu_);
      now_ += step_;
      t = now_;
      reads = ++reads_;
    }
    if (onRead_) onRead_(reads);
    return t;
  }
  base::TimerHandle schedule(base::TimePoint when, std::function<void()> fn) override {
    return timers_.schedule(when, std::move(fn));
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  const base::Duration step_;
  const std::function<void(int)> onRead_;
  mutable std::mutex mu_;
  mutable base::TimePoint now_ = base::TimePoint{} + std::chrono::hours(1000);
  mutable int reads_ = 0;
  base::ManualClock timers_{base::TimePoint{} + std::chrono::hours(1000)};
};

// A search cut short, by its 20 s or by the end of its connection, says so.
TEST_F(FileCommandsTest, SearchCutShortAnswersTruncatedWithTheTimeLimit) {
  for (int i = 0; i < 40; ++i) writeText(share + "/t/f" + std::to_string(100 + i) + ".txt", "");
  struct Case {
    const char* name;
    base::Duration step;   // how far the clock moves at each reading
    bool closeConnection;  // the connection ends after a few readings
  } cases[] = {
      {"20 s pass during the walk", std::chrono::seconds(1), false},
      {"connection closes during the walk", base::Duration::zero(), true},
  };
  for (const auto& c : cases) {
    std::shared_ptr<files::shellScope> scope = files::newShellScope();
    std::atomic<int> armedAt = -1;
    SteppingClock clock(c.step, [&](int reads) {
      if (c.closeConnection && armedAt >= 0 && reads == armedAt + 10) scope->close();
    });
    auto app = NewApp(clock);
    {
      std::lock_guard lock(app->mu);
      app->folders = {share};
    }
    armedAt = clock.reads();
    auto reply = executeFsInScope(*app, scope, {{"action", "search"}, {"pattern", ".txt"}});
    scope->close();
    EXPECT_EQ(reply.value("truncated", false), true) << c.name << ": " << reply;
    EXPECT_EQ(reply.value("reason", ""), "time_limit") << c.name;
    EXPECT_LT(reply.value("count", 0), 40) << c.name;
    EXPECT_EQ(reply["count"], reply["matches"].size()) << c.name;
  }
}

// An empty entry in the folder list is no folder at all (isAllowed never takes it),
// not the program's working folder.
TEST_F(FileCommandsTest, SearchIgnoresAnEmptyFolderEntry) {
  writeText(share + "/x-in", "");
  writeText(outside + "/x-cwd", "");
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {"", share};
  }
  const fs::path before = fs::current_path();
  fs::current_path(outside);
  auto reply = run({{"action", "search"}, {"pattern", "x-"}});
  fs::current_path(before);
  EXPECT_EQ(reply["matches"], nlohmann::json({share + "/x-in"}));
}

TEST_F(FileCommandsTest, SearchNeverShowsOwnDataOrShieldedFiles) {
  writeText(home + "/.nimbrook/settings-x", "");
  writeText(home + "/local/nimbrook/apps/app1/settings-x", "");
  writeText(home + "/.ssh/settings-x", "");
  writeText(home + "/docs/.nimbrook-patch-0123456789abcdef0123456789abcdef-001/settings-x", "");
  writeText(home + "/docs/settings-x", "");
  setFolders({home});
  EXPECT_EQ(run({{"action", "search"}, {"pattern", "settings"}})["matches"],
            nlohmann::json({home + "/docs/settings-x"}));
  app_->overrides->grant("ssh_keys", std::chrono::minutes(1));
  EXPECT_EQ(run({{"action", "search"}, {"pattern", "settings"}})["matches"],
            nlohmann::json({home + "/.ssh/settings-x", home + "/docs/settings-x"}));
  EXPECT_EQ(blocked(), 0);
}

// The walk tests a name before the policy, and the policy only on matches and
// folders; its answers are those of judging every entry it passes, which this
// reference walk does: a refused entry is dropped and, as a folder, not entered.
TEST_F(FileCommandsTest, SearchAnswersAsJudgingEveryEntry) {
  for (const char* f :
       {"docs/key-notes.txt", "docs/.env", "docs/.env.local", "docs/keys/id_rsa",
        "docs/my_credentials.json", "docs/api_key.txt", ".ssh/id_ed25519", ".ssh/config-key",
        ".ssh/keys/known_hosts", ".aws/credentials", ".aws/key-config", ".nimbrook/settings-key",
        "local/nimbrook/apps/app1/key-file", "src/.git/key-in-git", "src/key.cpp",
        "src/node_modules/keymod/index.js", "secret-stuff/keyring.txt", "KEY.md"}) {
    writeText(home + "/" + f, "");
  }
  fs::create_directory_symlink("/etc", home + "/docs/key-linked-out");
  fs::create_symlink("/etc/passwd", home + "/docs/key-link-out");
  fs::create_symlink(home + "/src/key.cpp", home + "/docs/key-link-in");
  fs::create_symlink(home + "/.ssh/id_ed25519", home + "/docs/key-link-shielded");
  setFolders({home});

  auto reference = [&](const std::string& pattern) {
    const auto matches = searchNameMatcher(pattern);
    std::vector<std::string> found;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
      std::sort(entries.begin(), entries.end());
      for (const fs::directory_entry& e : entries) {
        const std::string path = e.path().string();
        const std::string name = e.path().filename().string();
        const bool isDir = e.is_directory() && !e.is_symlink();
        if (isDir && std::find(kSearchSkipDirs.begin(), kSearchSkipDirs.end(), name) !=
                         kSearchSkipDirs.end()) {
          continue;
        }
        if (!isAllowed(*app_, path) ||
            !permissions::sensitivePathKind(*app_->overrides, path).empty()) {
          continue;
        }
        if (matches(name)) found.push_back(path);
        if (isDir) walk(path);
      }
    };
    if (matches(fs::path(home).filename().string())) found.push_back(home);
    walk(home);
    return found;
  };

  for (bool sshGranted : {false, true}) {
    if (sshGranted) app_->overrides->grant("ssh_keys", std::chrono::minutes(1));
    for (const char* pattern : {"key", "*", "id_*", ".env*", "*.txt", "docs", ".ssh"}) {
      const std::vector<std::string> want = reference(pattern);
      EXPECT_EQ(run({{"action", "search"}, {"pattern", pattern}})["matches"], nlohmann::json(want))
          << pattern << (sshGranted ? " with ssh keys granted" : "");
    }
  }
  // The tree holds what the comparison is about.
  EXPECT_THAT(reference("key"), ::testing::Contains(home + "/src/key.cpp"));
  EXPECT_THAT(reference("key"), ::testing::Not(::testing::Contains(home + "/.aws/key-config")));
  EXPECT_EQ(blocked(), 0);
}

TEST_F(FileCommandsTest, GlobStaysInTheSharedFolders) {
  writeText(share + "/b.txt", "");
  writeText(share + "/sub/c.txt", "");
  EXPECT_EQ(run({{"action", "glob"}, {"pattern", "*.txt"}}),
            (nlohmann::json{{"count", 2}, {"matches", {share + "/a.txt", share + "/b.txt"}}}));
  EXPECT_EQ(run({{"action", "glob"}, {"pattern", "*/*.txt"}})["matches"],
            nlohmann::json({share + "/sub/c.txt"}));
  EXPECT_EQ(run({{"action", "glob"}, {"pattern", "../outside/*"}})["count"], 0);
  EXPECT_EQ(run({{"action", "glob"}, {"pattern", "[a-"}})["count"], 0);

  for (int i = 0; i < 120; ++i) writeText(share + "/many/" + std::to_string(1000 + i), "");
  auto many = run({{"action", "glob"}, {"pattern", "many/*"}});
  EXPECT_EQ(many["count"], 100);
  EXPECT_FALSE(many.contains("truncated"));
}

TEST_F(FileCommandsTest, GlobJudgesWhatEachMatchReallyIs) {
  ASSERT_EQ(::symlink(outside.c_str(), (share + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("/", (share + "/root").c_str()), 0);
  writeText(share + "/sub/b.txt", "");
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      // Through a link and back up: the names of the link's real parent, not the share's.
      {"out/../*", {}},
      {"root/../*", {}},
      {"root/*", {}},
      // A link as the match itself is judged where it leads.
      {"*", {share + "/a.txt", share + "/sub"}},
      // Up and down again through real folders stays exact.
      {"sub/../*.txt", {share + "/a.txt"}},
      {"sub/..", {share}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({{"action", "glob"}, {"pattern", c.pattern}})["matches"], nlohmann::json(c.want))
        << c.pattern;
  }
}

TEST_F(FileCommandsTest, GlobEndsWithItsCommand) {
  // Two links to the folder itself: eighteen levels of "*" over them would be
  // billions of names if links were followed.
  ASSERT_EQ(::symlink(".", (share + "/l1").c_str()), 0);
  ASSERT_EQ(::symlink(".", (share + "/l2").c_str()), 0);
  std::string deep = "*";
  for (int i = 1; i < 18; ++i) deep += "/*";
  auto reply = std::async(std::launch::async, [&] {
    return run({{"action", "glob"}, {"pattern", deep}});
  });
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reply.get()["count"], 0);

  // A command whose connection is gone lists nothing more.
  base::CancelableContext ended = base::withCancel(base::background());
  ended.cancel();
  const nlohmann::json cancelled =
      executeFileCommand(*app_, ended.context, {{"action", "glob"}, {"pattern", "*"}});
  EXPECT_FALSE(cancelled.contains("matches")) << cancelled;
  EXPECT_TRUE(cancelled.contains("error")) << cancelled;
}

TEST_F(FileCommandsTest, GlobTakesTheSharedFolderLiterally) {
  const std::string odd = home + "/odd[1]";
  writeText(odd + "/f.txt", "");
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {odd};
  }
  EXPECT_EQ(run({{"action", "glob"}, {"pattern", "*.txt"}})["matches"],
            nlohmann::json({odd + "/f.txt"}));
}

TEST(SearchNameMatcherTest, PatternOrSubstringIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"Report", "report.PDF", true},  {"report", "Reports", true},  {"*.md", "README.MD", true},
      {"*.md", "notes.md.bak", false}, {"r?ad*", "README.md", true}, {"[rR]eadme*", "readme", true},
      {"[abc", "[abc", false},         {"été", "ÉTÉ.txt", true},     {"x", "abc", false},
      {"*", ".hidden", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchNameMatcher(c.pattern)(c.name), c.want) << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace rizodiv
