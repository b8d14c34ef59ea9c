// Confirming that the owner is at the computer before a protected key is read:
// the app PIN (kept only as a salted Argon2id hash in "vault-pin.json", with
// growing locks after wrong tries), the page's PIN prompt that asks for it, and
// the chain that tries the desktop's own check first and falls to the PIN.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace rizodiv::vault {

// "vault: presence was not confirmed".
const base::Error& errPresenceNotConfirmed();
// "vault: wrong PIN".
const base::Error& errWrongPIN();
// "vault: no app PIN is set".
const base::Error& errNoPINSet();

inline constexpr char kPINTooShort[] = "vault: the PIN must be at least 6 digits";

struct vaultPINKDF {
  uint32_t t = 0;
  uint32_t m = 0;
  uint32_t p = 0;
};

struct vaultPINFile {
  std::string salt;  // hexadecimal
  std::string hash;  // hexadecimal
  std::optional<vaultPINKDF> kdf;
  int64_t failures = 0;
  base::TimePoint lockedUntil{};

  base::Status valid() const;
};

// Argon2id of `pin`; fails only when the library refuses the parameters.
base::Result<std::string> pinHash(std::string_view pin, std::string_view salt, uint32_t t,
                                  uint32_t m, uint32_t p, size_t outLen);

// Why a check was refused without trying the PIN.
struct pinLock {
  base::TimePoint until{};
  bool damaged = false;
};

// The app PIN's state, kept in step with its file.
class vaultPIN {
 public:
  // Reads the file at `path`; a file that cannot be used makes the PIN damaged
  // (set and locked) and says so in the log. Never fails.
  static std::shared_ptr<vaultPIN> load(std::string path, std::function<base::TimePoint()> now);

  bool isSet();
  bool isDamaged();
  // Hashes a new PIN (6 to 32 ASCII digits) and writes it with a clean count.
  base::Status set(std::string_view pin);
  // Checks a typed PIN: success, errWrongPIN, errNoPINSet, or a lock (its error
  // text names the end; `lock` receives it).
  base::Status check(std::string_view pin, pinLock* lock = nullptr);

  // The costs a new PIN is hashed with; tests lower them.
  vaultPINKDF costs{1, 65536, 4};

 private:
  vaultPIN(std::string path, std::function<base::TimePoint()> now)
      : path_(std::move(path)), now_(std::move(now)) {}
  base::Status writeLocked(const vaultPINFile& f);

  std::mutex mu_;
  const std::string path_;
  const std::function<base::TimePoint()> now_;
  vaultPINFile state_;
  bool damaged_ = false;
};

// "vault: PIN locked until <time>", or the damaged-file text.
std::string pinLockedText(const pinLock& lock);

class presenceVerifier {
 public:
  virtual ~presenceVerifier() = default;
  // Success when the owner confirmed within `timeout`.
  virtual base::Status Verify(const std::string& reason, base::Duration timeout) = 0;
};

// The PIN prompt of the page: each Verify opens one prompt ("vault:pin_request"),
// takes typed PINs through `answer` until one is right, the PIN locks, or the
// time runs out, and ends with one "vault:pin_done".
class pinPrompt : public presenceVerifier,
                  public std::enable_shared_from_this<pinPrompt> {
 public:
  using emitFn = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
  pinPrompt(std::shared_ptr<vaultPIN> pin, emitFn emit, base::Clock& clock)
      : pin(std::move(pin)), emit_(std::move(emit)), clock_(clock) {}

  base::Status Verify(const std::string& reason, base::Duration timeout) override;
  // Hands a typed PIN to the open prompt `id`; false when there is no such
  // prompt or an earlier answer of it is still being checked.
  bool answer(const std::string& id, std::string pin);
  void close(const std::string& id);

  const std::shared_ptr<vaultPIN> pin;

 private:
  struct ask {
    std::optional<std::string> typed;
    bool checking = false;
    bool timedOut = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<ask>> pending_;
  emitFn emit_;
  base::Clock& clock_;
};

// The desktop's own presence check: (available, verified).
using desktopPresence = std::function<std::pair<bool, bool>(const std::string&, base::Duration)>;

// The desktop check when it is available, else the app PIN when one is set.
class presenceChain : public presenceVerifier {
 public:
  presenceChain(desktopPresence hello, std::shared_ptr<pinPrompt> pin)
      : hello_(std::move(hello)), pin_(std::move(pin)) {}
  base::Status Verify(const std::string& reason, base::Duration timeout) override;

 private:
  desktopPresence hello_;
  std::shared_ptr<pinPrompt> pin_;
};

// This desktop has no presence check of its own that the program can call, so
// it is never available and the app PIN is asked.
std::pair<bool, bool> desktopHello(const std::string& reason, base::Duration timeout);

std::string vaultPINPath();

}  // namespace rizodiv::vault
