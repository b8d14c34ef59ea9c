#include "rizodiv/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/go_format.h"
#include "base/process.h"
#include "testing/keyring_session.h"

namespace rizodiv {
namespace {

using testing_peers::outsideLookup;
using testing_peers::outsideStore;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
  }
  platform::SecretServiceStore store;
  secretStoreCredOps ops{store};
};

TEST_F(CredentialsTest, WrittenItemIsVisibleToOtherProgramsAndListedByPrefix) {
  const std::string target = std::string(kDeviceTokenTarget);
  std::string token = "eyJ.token\x01\xff.bytes";
  auto written = ops.write(target, kCredentialUser, token);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(ops.read(target).value(), token);
  // Replacing keeps one item.
  ASSERT_TRUE(ops.write(target, kCredentialUser, "second").has_value());
  EXPECT_EQ(outsideLookup(target), "second");
  auto listed = ops.list("NimbrookRizodiv/");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(std::count(listed->begin(), listed->end(), target), 1);

  auto none = ops.list("NoSuchPrefix/");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(ops.del(target).has_value());
  auto gone = ops.read(target);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(errNoSuchSecret()));
  EXPECT_EQ(gone.error().message(), "vault: no such secret on this computer");
  auto delAgain = ops.del(target);
  ASSERT_FALSE(delAgain.has_value());
  EXPECT_TRUE(delAgain.error().is(errNoSuchSecret()));
}

TEST_F(CredentialsTest, BlobSizeIsCheckedBeforeTheStore) {
  const std::string target = std::string(kVaultTargetPrefix) + "size-test";
  EXPECT_TRUE(ops.write(target, kCredentialUser, std::string(4096, 'k')).has_value());
  EXPECT_EQ(ops.read(target)->size(), 4096u);
  auto big = ops.write(target, kCredentialUser, std::string(4097, 'k'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "credential write: the key is 4097 bytes; the key store takes at most 4096");
  auto empty = ops.write(target, kCredentialUser, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "credential write: empty key");
  EXPECT_EQ(ops.read(target)->size(), 4096u);
}

TEST_F(CredentialsTest, ItemWithoutKeyAndItemsOfOtherProgramsAreRead) {
  const std::string emptyTarget = "NimbrookRizodiv/vault/empty-item";
  ASSERT_TRUE(store.write(emptyTarget, kCredentialUser, "").has_value());
  auto r = ops.read(emptyTarget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "credential read: the item holds no key");

  ASSERT_TRUE(outsideStore("NimbrookLocal/vault/seal", "legacy-seal"));
  EXPECT_EQ(ops.read("NimbrookLocal/vault/seal").value(), "legacy-seal");
  auto legacy = ops.list(kLegacyVaultTargetPrefix);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(*legacy, std::vector<std::string>{"NimbrookLocal/vault/seal"});
}

TEST_F(CredentialsTest, ANulInsideANameIsRefusedBeforeTheService) {
  const std::string target = std::string(kDeviceTokenTarget);
  ASSERT_TRUE(store.write(target, kCredentialUser, "the-device-token").has_value());
  // Cut at the NUL, each of these would reach the device token's item.
  const std::string cut = target + std::string("\0x", 2);
  const std::string nulText = "a target or user name may not contain a NUL character";

  auto read = store.read(cut);
  ASSERT_FALSE(read.has_value()) << "read the item of " << target;
  EXPECT_THAT(read.error().message(), ::testing::HasSubstr(nulText));
  auto removed = store.remove(cut);
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().message(), ::testing::HasSubstr(nulText));
  EXPECT_FALSE(store.write(cut, kCredentialUser, "replaced").has_value());
  EXPECT_FALSE(store.write(target, std::string("u\0v", 3), "replaced").has_value());

  EXPECT_EQ(outsideLookup(target), "the-device-token");
  ASSERT_TRUE(store.remove(target).has_value());
}

// Points the keyring's default collection elsewhere (an empty path: none), as
// dbus-send on the same bus would.
bool setDefaultCollection(const std::string& path) {
  base::SpawnOptions o;
  o.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
            "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SetAlias",
            "string:default", "objpath:" + path};
  o.stdoutMode = base::StdioMode::kNull;
  o.stderrMode = base::StdioMode::kNull;
  auto r = base::runCapture(o, "", 4096, 4096, std::chrono::seconds(30));
  return r && r->status.exited && r->status.code == 0;
}

TEST_F(CredentialsTest, AWriteThatFailsKeepsTheOldItem) {
  const std::string target = std::string(kVaultTargetPrefix) + "write-order";
  ASSERT_TRUE(ops.write(target, kCredentialUser, "the-old-key").has_value());
  // With no default collection the service refuses to store a new item.
  ASSERT_TRUE(setDefaultCollection("/"));
  auto failed = ops.write(target, kCredentialUser, "the-new-key");
  ASSERT_TRUE(setDefaultCollection("/org/freedesktop/secrets/collection/login"));
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(ops.read(target).value_or("<gone>"), "the-old-key");
  EXPECT_EQ(outsideLookup(target), "the-old-key");

  // A write that succeeds leaves the one new item, also over another user's and
  // another program's item of the same target.
  ASSERT_TRUE(store.write(target, "someone-else", "their-key").has_value());
  ASSERT_TRUE(outsideStore(target, "another-program"));
  ASSERT_TRUE(ops.write(target, kCredentialUser, "the-new-key").has_value());
  EXPECT_EQ(ops.read(target).value_or("<gone>"), "the-new-key");
  EXPECT_EQ(outsideLookup(target), "the-new-key");
  ASSERT_TRUE(ops.del(target).has_value());
  auto gone = ops.read(target);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(errNoSuchSecret()));
}

// Fails the test on any use: the id check must come before the key store.
class UntouchableOps : public credOps {
 public:
  base::Status del(const std::string&) override { return touched(); }
  base::Result<std::vector<std::string>> list(const std::string&) override {
    return base::fail(touched().error());
  }
  base::Result<std::string> read(const std::string&) override {
    return base::fail(touched().error());
  }
  base::Status write(const std::string&, const std::string&, std::string_view) override {
    return touched();
  }

 private:
  base::Status touched() {
    ADD_FAILURE() << "key store touched";
    return base::fail("touched");
  }
};

TEST(CredStoreTest, SecretIdMustBeALowerCaseUUID) {
  UntouchableOps ops;
  credStore vaultStore(ops);
  const std::string ids[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5b_d9cb-469f-a165-70867728950e",
      "../../device-token",
      "",
  };
  for (const auto& id : ids) {
    auto r = vaultStore.Get(id, "reason", false, std::chrono::seconds(1));
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().is(errBadSecretID()));
    EXPECT_EQ(r.error().message(),
              "credential read: vault: a secret id must be a lower-case UUID (" +
                  base::goQuote(id) + ")");
    EXPECT_FALSE(vaultStore.Put(id, "k", false).has_value());
    auto d = vaultStore.Delete(id);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message().rfind("credential delete: ", 0), 0u);
  }
  EXPECT_FALSE(vaultStore.PresenceBuiltIn());
}

TEST_F(CredentialsTest, VaultKeysLiveUnderTheirSecretId) {
  credStore vaultStore(ops);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(vaultStore.Put(id, "key-bytes", true).has_value());
  EXPECT_EQ(outsideLookup("NimbrookRizodiv/vault/" + id), "key-bytes");
  EXPECT_EQ(vaultStore.Get(id, "use the key", true, std::chrono::seconds(1)).value(), "key-bytes");
  ASSERT_TRUE(vaultStore.Delete(id).has_value());
  EXPECT_TRUE(vaultStore.Delete(id).error().is(errNoSuchSecret()));
}

}  // namespace
}  // namespace rizodiv
