#include "rizodiv/webhost/browser_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/as_nobody.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/webhost/testing/root_browser.h"

namespace rizodiv::webhost {
namespace {

// Runs `argv` to its end as `user` (0: root); "" when it went well, else what it said.
std::string runAs(int user, std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  if (user != 0) options.asUser = user;
  auto ran = base::runCapture(options, "", 1 << 16, 1 << 16, std::chrono::seconds(60));
  if (!ran) return ran.error().message();
  if (ran->status.exitCodeLikeShell() != 0) return ran->out + ran->err + ran->status.text();
  return {};
}

// A root program reads the person's certificate store as the store's owner, and never
// loads a module the store names, not even for root's own store: a home another user
// owns (sudo -E, su -m) gives that user no code run as root. The certificates of a
// store its owner reads, root's own among them, still reach the browser; a store of
// root's that others may change is not read at all.
TEST(PersonsStoreTest, IsReadByItsOwnerAndNoModuleItNamesIsLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program reads a store it does not own";
  if (!certutilInstalled()) GTEST_SKIP() << "no certutil";
  if (!base::lookPath("cc")) GTEST_SKIP() << "no C compiler to build the store's module";
  const int browserUser = browserUserOutside();
  if (browserUser < 0) GTEST_SKIP() << "no user free for the browsers";
  // Under /tmp, so that the store's owner reaches its home there.
  std::optional<base::TempDir> made;
  {
    base::ScopedEnv sharedTemp("TMPDIR", "/tmp");
    made.emplace();
  }
  const base::TempDir& tmp = *made;
  ::chmod(tmp.path().c_str(), 0755);
  // The module notes the user of every program that loads it.
  const std::string note = tmp.join("note");
  base::writeFileContents(note, "", 0666);
  base::writeFileContents(tmp.join("module.c"),
                          "#include <fcntl.h>\n#include <stdio.h>\n#include <unistd.h>\n"
                          "__attribute__((constructor)) static void noteUser(void) {\n"
                          "  int fd = open(NOTE, O_WRONLY | O_APPEND);\n"
                          "  if (fd >= 0) dprintf(fd, \"%d\\n\", (int)getuid());\n}\n");
  const std::string module = tmp.join("module.so");
  ASSERT_EQ(runAs(0, {"cc", "-shared", "-fPIC", "-DNOTE=\"" + note + "\"", "-o", module,
                      tmp.join("module.c")}),
            "");
  const std::string ca = tmp.join("ca.pem");
  ASSERT_EQ(runAs(0, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", "/dev/null", "-out", ca,
                      "-subj", "/CN=The person's authority", "-days", "2"}),
            "");

  struct Case {
    const char* name;
    int owner;
    const char* storeMode;
    bool copied;
  };
  const Case cases[] = {
      {"a home another user owns, with their store", static_cast<int>(base::testing::kNobody),
       "0700", true},
      {"root's own store", 0, "0700", true},
      {"a store of root's that others may change", 0, "0777", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::writeFileContents(note, "");
    const std::string dir = tmp.join(std::to_string(n++));
    const std::string home = dir + "/home", profile = dir + "/profile";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(profile);
    ::chmod(dir.c_str(), 0755);
    ::chmod(home.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), c.owner, c.owner), 0);
    // The store, made by its owner, names the module beside NSS's own.
    ASSERT_EQ(runAs(c.owner, {"/bin/sh", "-c",
                              "set -e; s=\"$0/.pki/nssdb\"; mkdir -p \"$s\"; chmod \"$1\" \"$s\"; "
                              "certutil -N -d sql:\"$s\" --empty-password; "
                              "certutil -A -d sql:\"$s\" -n 'The authority' -t C,, -i \"$2\"; "
                              "printf '\\nlibrary=%s\\nname=Noter\\n' \"$3\" >> \"$s/pkcs11.txt\"",
                              home, c.storeMode, ca, module}),
              "");

    std::vector<std::string> env = {"HOME=" + home};
    handOverTrustedCertificates(env, profile, browserUser);
    base::SpawnOptions list;
    list.argv = {"certutil", "-L", "-d", "sql:" + browserHomeFor(profile) + "/.pki/nssdb"};
    auto listed = base::runCapture(list, "", 1 << 16, 1 << 16, std::chrono::seconds(60));
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(listed->out.find("The authority") != std::string::npos, c.copied) << listed->out;
    EXPECT_EQ(base::fileContents(note), "") << "the store's module ran as these users";
  }
}

// The store's list gives each certificate's nickname, blanks, and its trust; a
// nickname may hold blanks and commas of its own, and the header is no certificate.
TEST(CertificateListTest, ReadsEachNicknameAndItsTrust) {
  const std::string listing =
      "\n"
      "Certificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n"
      "\n"
      "The person's authority, for tests                            CT,C,C\n"
      "intermediate                                                 ,,   \n"
      "Distrusted CA                                                p,p,p\n"
      "person@example.com                                           u,u,u\n"
      "odd name CT,C,C\t  c,,\n"
      "no trust at all\n";
  const struct {
    std::string nickname, trust;
  } want[] = {
      {"The person's authority, for tests", "CT,C,C"},
      {"intermediate", ",,"},
      {"Distrusted CA", "p,p,p"},
      {"person@example.com", "u,u,u"},
      {"odd name CT,C,C", "c,,"},
  };
  const auto found = parseCertificateList(listing);
  ASSERT_EQ(found.size(), std::size(want));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].nickname, want[i].nickname) << i;
    EXPECT_EQ(found[i].trust, want[i].trust) << i;
  }
}

}  // namespace
}  // namespace rizodiv::webhost
