#include "rizodiv/permissions/key_content.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"

namespace rizodiv::permissions {
namespace {

// Real keys and certificates, made by the system's own tools for this test.
class KeyContentTest : public ::testing::Test {
 protected:
  std::string made(const std::string& name, const std::string& command) {
    const std::string path = tmp.join(name);
    const std::string full = "cd '" + tmp.path() + "' && " + command + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(full.c_str()), 0) << command;
    return base::fileContents(path);
  }

  base::TempDir tmp;
};

TEST_F(KeyContentTest, PrivateKeysAreKnownByTheirContentAndNothingElseIs) {
  const std::string rsa = made("rsa.key", "openssl genrsa -traditional -out rsa.key 1024");
  const std::string pkcs8 = made("p8.key", "openssl genpkey -algorithm ed25519 -out p8.key");
  const std::string ec =
      made("ec.key", "openssl ecparam -name prime256v1 -genkey -noout -out ec.key");
  const std::string encrypted = made(
      "enc.key", "openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:test -out enc.key");
  const std::string legacy = made(
      "legacy.key", "openssl genrsa -traditional -aes128 -passout pass:test -out legacy.key 1024");
  const std::string openssh = made("deploy_key", "ssh-keygen -q -t ed25519 -N '' -f deploy_key");
  const std::string sshPublic = base::fileContents(tmp.join("deploy_key.pub"));
  const std::string cert =
      made("cert.pem", "openssl req -x509 -key p8.key -subj /CN=test -days 1 -out cert.pem");
  const std::string publicPem = made("pub.pem", "openssl pkey -in p8.key -pubout -out pub.pem");
  ASSERT_NE(cert.find("CERTIFICATE"), std::string::npos);

  // A PuTTY key file and a PGP secret key block, in their formats, with test
  // material.
  const std::string putty =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: test\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIBl5hX0iG6kDz7PpMX1gdJH7Y8Q2uvk2d5VtXkDc\nhq3X\n";
  const std::string pgp =
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEZ1234BYJKwYBBAHaRw8BAQdAq2mSE0cV0mqk9oT4m2pVxy"
      "K3Zg1a\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----\n";
  const std::string pgpPublic =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ1234BYJKwYBBAHaRw8BAQdAq2mSE0cV0mqk9oT4m2pVxy"
      "K3Zg1a\n-----END PGP PUBLIC KEY BLOCK-----\n";
  // A key inside JSON, as a service account's credentials hold one.
  std::string escaped;
  for (char c : pkcs8) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string json = "{\"type\": \"service_account\", \"private_key\": \"" + escaped + "\"}";

  struct Case {
    std::string name;
    std::string content;
    bool key;
  } cases[] = {
      {"RSA, PKCS#1", rsa, true},
      {"PKCS#8", pkcs8, true},
      {"EC", ec, true},
      {"encrypted PKCS#8", encrypted, true},
      {"encrypted PKCS#1", legacy, true},
      {"OpenSSH", openssh, true},
      {"PuTTY", putty, true},
      {"PGP secret block", pgp, true},
      {"byte order mark and blanks first", "\xEF\xBB\xBF  \n\t" + openssh, true},
      {"certificate, then the key", cert + pkcs8, true},
      {"inside JSON", json, true},
      {"certificate", cert, false},
      {"public key", publicPem, false},
      {"SSH public key", sshPublic, false},
      {"known hosts", "example.test " + sshPublic, false},
      {"PGP public block", pgpPublic, false},
      {"a header named in code",
       "if (line == \"-----BEGIN RSA PRIVATE KEY-----\") return parse(line);\n", false},
      {"a header in a sentence",
       "Keys begin with -----BEGIN OPENSSH PRIVATE KEY----- and a blank line.\n", false},
      {"a key past the judged beginning", std::string(kPrivateKeyScanBytes, 'x') + "\n" + openssh,
       false},
      {"cut in its header at the bound", std::string(kPrivateKeyScanBytes - 12, 'x') + openssh,
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsPrivateKey(c.content), c.key) << c.name;
    EXPECT_EQ(sensitiveContentKind(c.content, {}), c.key ? "ssh_keys" : "") << c.name;
  }
}

TEST_F(KeyContentTest, TheGrantOfTheKeysKindOpensThem) {
  const std::string key = made("k", "ssh-keygen -q -t ed25519 -N '' -f k");
  EXPECT_EQ(sensitiveContentKind(key, [](const std::string&) { return false; }), "ssh_keys");
  EXPECT_EQ(sensitiveContentKind(key, [](const std::string& kind) { return kind == "ssh_keys"; }),
            "");
  EXPECT_EQ(sensitiveContentKind(key, [](const std::string& kind) { return kind == "all"; }),
            "ssh_keys");
}

}  // namespace
}  // namespace rizodiv::permissions
