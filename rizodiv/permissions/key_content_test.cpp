#include "rizodiv/permissions/key_content.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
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

// The armor's lines kept, its material wrapped again at `width` columns.
std::string rewrapped(const std::string& armored, size_t width) {
  std::string out, body;
  size_t at = 0;
  auto flush = [&] {
    for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\n";
    body.clear();
  };
  while (at < armored.size()) {
    size_t end = armored.find('\n', at);
    if (end == std::string::npos) end = armored.size();
    const std::string line = armored.substr(at, end - at);
    const bool material = !line.empty() && line.find_first_of(":- ") == std::string::npos;
    if (material) {
      body += line;
    } else {
      flush();
      out += line + "\n";
    }
    at = end + 1;
  }
  flush();
  return out;
}

// The armor without its END line.
std::string noEnd(const std::string& armored) {
  return armored.substr(0, armored.find("-----END"));
}

// Every line of `text` after `lead`, as a comment or a quotation holds it.
std::string led(const std::string& text, const std::string& lead) {
  std::string out;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += lead + text.substr(at, end - at) + "\n";
  }
  return out;
}

std::string base64Lines(const std::string& bytes, size_t width) {
  std::string out;
  const std::string b64 = base::base64Encode(bytes);
  for (size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + "\n";
  return out;
}

// Prose well past the first 64 KiB of a file.
std::string longProse() {
  std::string text;
  while (text.size() < 100 * 1024) {
    text += "Release notes: keys are read from the agent, never from disk. Build 1234.\n";
  }
  return text;
}

// A PGP secret-key packet (old format, tag 5, version 4) of `length` bytes of
// body, armored as GnuPG writes it.
std::string pgpArmored(const char* label, uint8_t tagByte, size_t length) {
  std::string packet = {static_cast<char>(tagByte), static_cast<char>(length), 4};
  while (packet.size() < length + 2) packet.push_back(static_cast<char>(packet.size() * 7));
  return std::string("-----BEGIN ") + label + "-----\n\n" + base64Lines(packet, 64) +
         "=ab12\n-----END " + label + "-----\n";
}

TEST_F(KeyContentTest, PrivateKeysAreKnownByTheirStructureAndNothingElseIs) {
  const std::string rsa1 = made("rsa1.pem", "openssl genrsa -traditional -out rsa1.pem 1024");
  const std::string rsa8 = made(
      "rsa8.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa8.pem");
  const std::string ec1 =
      made("ec1.pem", "openssl ecparam -name prime256v1 -genkey -noout -out ec1.pem");
  const std::string ec8 = made("ec8.pem", "openssl pkcs8 -topk8 -nocrypt -in ec1.pem -out ec8.pem");
  const std::string ed8 = made("ed8.pem", "openssl genpkey -algorithm ed25519 -out ed8.pem");
  const std::string encrypted8 =
      made("enc8.pem",
           "openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:test -in ec1.pem -out enc8.pem");
  const std::string legacy = made(
      "legacy.pem", "openssl genrsa -traditional -aes128 -passout pass:test -out legacy.pem 1024");
  const std::string sshEd = made("id_a", "ssh-keygen -q -t ed25519 -N '' -f id_a");
  const std::string sshRsa = made("id_b", "ssh-keygen -q -t rsa -b 1024 -N '' -f id_b");
  const std::string sshEc = made("id_c", "ssh-keygen -q -t ecdsa -N '' -f id_c");
  const std::string sshLocked = made("id_d", "ssh-keygen -q -t ed25519 -N secret -f id_d");
  const std::string sshPublic = base::fileContents(tmp.join("id_a.pub"));
  const std::string cert =
      made("cert.pem", "openssl req -x509 -key rsa8.pem -subj /CN=test -days 1 -out cert.pem");
  const std::string publicPem = made("pub.pem", "openssl pkey -in rsa8.pem -pubout -out pub.pem");
  const std::string p12 = made("k.p12",
                               "openssl pkcs12 -export -inkey rsa8.pem -in cert.pem -passout "
                               "pass:test -out k.p12");
  const std::string rsa1Der =
      made("rsa1.der", "openssl rsa -in rsa1.pem -traditional -outform DER -out rsa1.der");
  const std::string rsa8Der =
      made("rsa8.der", "openssl pkey -in rsa8.pem -outform DER -out rsa8.der");
  const std::string ec1Der = made("ec1.der", "openssl ec -in ec1.pem -outform DER -out ec1.der");
  const std::string ed8Der = made("ed8.der", "openssl pkey -in ed8.pem -outform DER -out ed8.der");
  const std::string encrypted8Der =
      made("enc8.der",
           "openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:test -in ec1.pem -outform DER "
           "-out enc8.der");
  const std::string certDer =
      made("cert.der", "openssl x509 -in cert.pem -outform DER -out cert.der");
  const std::string publicDer =
      made("pub.der", "openssl pkey -in rsa8.pem -pubout -outform DER -out pub.der");
  ASSERT_NE(cert.find("CERTIFICATE"), std::string::npos);
  ASSERT_FALSE(p12.empty());

  const std::string putty =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: test\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIBl5hX0iG6kDz7PpMX1gdJH7Y8Q2uvk2d5VtXkDc\nhq3X\n";
  const std::string pgp = pgpArmored("PGP PRIVATE KEY BLOCK", 0x94, 88);
  // A public-key packet (tag 6) under its own label.
  const std::string pgpPublic = pgpArmored("PGP PUBLIC KEY BLOCK", 0x98, 51);
  // A key inside JSON, as a service account's credentials hold one.
  std::string escaped;
  for (char c : ed8) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string json = "{\"type\": \"service_account\", \"private_key\": \"" + escaped + "\"}";
  // A key in a C string, each line its own literal.
  std::string source = "static const char kKey[] =\n";
  for (size_t at = 0, end; at < ec8.size(); at = end + 1) {
    end = ec8.find('\n', at);
    source += "    \"" + ec8.substr(at, end - at) + "\\n\"\n";
  }
  source += "    ;\n";
  // The armor intact, the material gone to lines of other text: the block is
  // still a key.
  const std::string broken =
      "-----BEGIN RSA PRIVATE KEY-----\n(lines removed)\n-----END RSA PRIVATE KEY-----\n";
  // The same armor and wrapping, the material's first byte changed: the
  // structure, not the look, makes a key.
  std::string corrupted = rewrapped(ed8, 30);
  corrupted[corrupted.find('\n') + 1] = 'A';
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>((i * 131 + 7) % 251));
  const std::string prose = longProse();

  struct Case {
    std::string name;
    std::string content;
    bool key;
  } cases[] = {
      {"RSA, PKCS#1", rsa1, true},
      {"RSA, PKCS#8", rsa8, true},
      {"EC, SEC1", ec1, true},
      {"EC, PKCS#8", ec8, true},
      {"Ed25519, PKCS#8", ed8, true},
      {"encrypted PKCS#8", encrypted8, true},
      {"encrypted PKCS#1", legacy, true},
      {"OpenSSH Ed25519", sshEd, true},
      {"OpenSSH RSA", sshRsa, true},
      {"OpenSSH ECDSA", sshEc, true},
      {"OpenSSH with a passphrase", sshLocked, true},
      {"PuTTY", putty, true},
      {"PGP secret block", pgp, true},
      {"PKCS#12", p12, true},
      {"RSA, PKCS#1 DER", rsa1Der, true},
      {"RSA, PKCS#8 DER", rsa8Der, true},
      {"EC, SEC1 DER", ec1Der, true},
      {"Ed25519, PKCS#8 DER", ed8Der, true},
      {"encrypted PKCS#8 DER", encrypted8Der, true},
      {"PKCS#1 DER in binary", binary + rsa1Der + binary, true},
      {"PKCS#12 in binary", binary + p12, true},
      {"PKCS#1 DER as base64", base::base64Encode(rsa1Der), true},
      {"PKCS#8 DER as base64 lines", "key.b64:\n" + base64Lines(rsa8Der, 76), true},
      {"SEC1 DER as base64 in an environment file", "TLS_KEY=" + base::base64Encode(ec1Der), true},
      {"Ed25519 DER as base64", base::base64Encode(ed8Der), true},
      {"encrypted PKCS#8 DER as base64", base::base64Encode(encrypted8Der), true},
      {"PKCS#12 as base64", "P12=\"" + base::base64Encode(p12) + "\"\n", true},
      {"OpenSSH at 30 columns", noEnd(rewrapped(sshEd, 30)), true},
      {"OpenSSH at 76 columns", noEnd(rewrapped(sshRsa, 76)), true},
      {"OpenSSH on one line", noEnd(rewrapped(sshEd, 100000)), true},
      {"PKCS#1 at 30 columns", noEnd(rewrapped(rsa1, 30)), true},
      {"encrypted PKCS#1 at 30 columns", noEnd(rewrapped(legacy, 30)), true},
      {"encrypted PKCS#8 at 30 columns", noEnd(rewrapped(encrypted8, 30)), true},
      {"Ed25519 PKCS#8 at 30 columns", noEnd(rewrapped(ed8, 30)), true},
      {"PKCS#8 at 76 columns", noEnd(rewrapped(rsa8, 76)), true},
      {"PGP secret block at 30 columns", noEnd(rewrapped(pgp, 30)), true},
      {"OpenSSH with a passphrase at 30 columns", noEnd(rewrapped(sshLocked, 30)), true},
      {"SEC1 at 30 columns, no END line", noEnd(rewrapped(ec1, 30)), true},
      {"after 64 KiB of prose", prose + sshEd, true},
      {"at 30 columns after 64 KiB", prose + noEnd(rewrapped(rsa8, 30)), true},
      {"PKCS#1 DER after 64 KiB", prose + rsa1Der, true},
      {"byte order mark and blanks first", "\xEF\xBB\xBF  \n\t" + sshEd, true},
      {"certificate, then the key", cert + rsa8, true},
      {"inside JSON", json, true},
      {"inside JSON, no END line", noEnd(json), true},
      {"in a C string", source, true},
      {"in a C string, no END line", noEnd(source), true},
      {"a whole block, its material mangled", broken, true},
      {"a whole block commented out, its material mangled", led(broken, "# "), true},
      {"commented out at 30 columns", led(noEnd(rewrapped(rsa1, 30)), "# "), true},
      {"encrypted PKCS#1 commented out", led(noEnd(legacy), "# "), true},
      {"in // comments", led(noEnd(ed8), "// "), true},
      {"in a Markdown quotation", led(noEnd(sshEd), "> "), true},
      {"certificate", cert, false},
      {"material that is no key, no END line", noEnd(corrupted), false},
      {"certificate DER", certDer, false},
      {"certificate DER as base64", base64Lines(certDer, 64), false},
      {"public key", publicPem, false},
      {"public key DER", publicDer, false},
      {"public key DER as base64", base::base64Encode(publicDer), false},
      {"SSH public key", sshPublic, false},
      {"known hosts", "example.test " + sshPublic, false},
      {"PGP public block", pgpPublic, false},
      {"binary", binary, false},
      {"a header named in code",
       "if (line == \"-----BEGIN RSA PRIVATE KEY-----\") return parse(line);\n", false},
      {"a parser's markers",
       "const char kBegin[] = \"-----BEGIN RSA PRIVATE KEY-----\";\n"
       "const char kEnd[] = \"-----END RSA PRIVATE KEY-----\";\n",
       false},
      {"a list item naming both markers",
       "* -----BEGIN RSA PRIVATE KEY----- lines and -----END RSA PRIVATE KEY----- lines\n", false},
      {"a header in a sentence",
       "Keys begin with -----BEGIN OPENSSH PRIVATE KEY----- and a blank line.\n", false},
      {"prose about keys",
       "Most keys start with MIIE or MC4CAQAw; an OpenSSH key's body starts with b3BlbnNzaC1r.\n"
       "Paste the -----BEGIN PRIVATE KEY----- line and MAGIC follows.\n",
       false},
      {"long prose", prose, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsPrivateKey(c.content), c.key) << c.name;
    EXPECT_EQ(sensitiveContentKind(c.content, {}), c.key ? "ssh_keys" : "") << c.name;
  }

  // A changelog that quotes a BEGIN line, then a commit's id on its own line:
  // as long as a real Ed25519 key's line, and no key.
  for (const char* label :
       {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
        "OPENSSH PRIVATE KEY", "PGP PRIVATE KEY BLOCK"}) {
    for (const char* id : {"3f786850e387550fdab836ed7e6dc881de23001b",
                           "9fb1c0e2d4a6b8c0e2f4a6b8c0d2e4f6a8b0c2d49fb1c0e2d4a6b8c0e2f4a6b8"}) {
      const std::string changelog = std::string("## 2.4.1\n\n* Files that quote\n-----BEGIN ") +
                                    label + "-----\nin prose are read again. Fixed in\n" + id +
                                    "\n* Faster start.\n";
      EXPECT_FALSE(holdsPrivateKey(changelog)) << label << " " << id;
    }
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
