#include "rizodiv/vault/vault_pin.h"

#include <argon2.h>

#include <filesystem>
#include <regex>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/time_format.h"
#include "rizodiv/app_data.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/private_json.h"
#include "rizodiv/vault/vault_index.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr int64_t kFreeTries = 4;
// Big enough for any PIN file this program writes, far below anything hostile.
constexpr size_t kMaxPINFile = 64 * 1024;

bool pinPattern(std::string_view pin) {
  if (pin.size() < 6 || pin.size() > 32) return false;
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool costsInBounds(const vaultPINKDF& k) {
  return k.t >= 1 && k.t <= 16 && k.p >= 1 && k.p <= 64 && k.m >= 8 * k.p && k.m <= 1048576;
}

bool constantTimeSame(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

nlohmann::ordered_json fileJson(const vaultPINFile& f) {
  nlohmann::ordered_json o;
  o["salt"] = f.salt;
  o["hash"] = f.hash;
  if (f.kdf) o["kdf"] = {{"t", f.kdf->t}, {"m", f.kdf->m}, {"p", f.kdf->p}};
  o["failures"] = f.failures;
  o["locked_until"] = f.lockedUntil == base::TimePoint{}
                          ? std::string("0001-01-01T00:00:00Z")
                          : base::formatRfc3339Nano(f.lockedUntil, /*utc=*/true);
  return o;
}

base::Result<vaultPINFile> fileFromJson(const nlohmann::json& o) {
  if (!o.is_object()) return base::fail("not a JSON object");
  vaultPINFile f;
  auto text = [&](const char* key, std::string& out) -> base::Status {
    if (!o.contains(key)) return {};
    if (!o[key].is_string()) return base::fail(std::string(key) + " is not a text");
    out = o[key].get<std::string>();
    return {};
  };
  if (auto s = text("salt", f.salt); !s) return base::fail(s.error());
  if (auto s = text("hash", f.hash); !s) return base::fail(s.error());
  if (o.contains("kdf") && !o["kdf"].is_null()) {
    const auto& k = o["kdf"];
    if (!k.is_object()) return base::fail("kdf is not an object");
    vaultPINKDF kdf;
    for (auto [key, out, max] : {std::tuple<const char*, uint32_t*, uint64_t>{"t", &kdf.t, UINT32_MAX},
                                 {"m", &kdf.m, UINT32_MAX},
                                 {"p", &kdf.p, 255}}) {
      if (!k.contains(key)) continue;
      auto v = base::jsonWholeNumber(k[key]);
      if (!v || *v < 0 || static_cast<uint64_t>(*v) > max) {
        return base::fail(std::string("kdf.") + key + " is not a usable number");
      }
      *out = static_cast<uint32_t>(*v);
    }
    f.kdf = kdf;
  }
  if (o.contains("failures")) {
    auto v = base::jsonWholeNumber(o["failures"]);
    if (!v) return base::fail("failures is not a whole number");
    f.failures = *v;
  }
  std::string until;
  if (auto s = text("locked_until", until); !s) return base::fail(s.error());
  if (!until.empty() && until != "0001-01-01T00:00:00Z") {
    auto t = base::parseRfc3339(until);
    if (!t) return base::fail(t.error());
    f.lockedUntil = *t;
  }
  return f;
}

}  // namespace

const base::Error& errPresenceNotConfirmed() {
  static const base::Error e = base::Error::sentinel("vault: presence was not confirmed");
  return e;
}
const base::Error& errWrongPIN() {
  static const base::Error e = base::Error::sentinel("vault: wrong PIN");
  return e;
}
const base::Error& errNoPINSet() {
  static const base::Error e = base::Error::sentinel("vault: no app PIN is set");
  return e;
}

base::Status vaultPINFile::valid() const {
  if (salt.empty() && hash.empty() && failures == 0 && lockedUntil == base::TimePoint{}) return {};
  auto s = base::hexDecode(salt);
  if (!s || s->size() < kSaltBytes) return base::fail("no usable salt");
  auto h = base::hexDecode(hash);
  if (!h || h->size() < 16 || h->size() > 64) return base::fail("no usable hash");
  if (!kdf || !costsInBounds(*kdf)) return base::fail("no known Argon2id cost");
  if (failures < 0) return base::fail("a negative count of wrong tries");
  return {};
}

base::Result<std::string> pinHash(std::string_view pin, std::string_view salt, uint32_t t,
                                  uint32_t m, uint32_t p, size_t outLen) {
  std::string out(outLen, '\0');
  int rc = argon2id_hash_raw(t, m, p, pin.data(), pin.size(), salt.data(), salt.size(), out.data(),
                             out.size());
  if (rc != ARGON2_OK) return base::fail(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

std::string pinLockedText(const pinLock& lock) {
  if (lock.damaged) {
    return "vault: the app PIN is locked \u2014 its file is damaged; set a new PIN in Keys";
  }
  return "vault: PIN locked until " + base::formatRfc3339(lock.until);
}

std::shared_ptr<vaultPIN> vaultPIN::load(std::string path, std::function<base::TimePoint()> now) {
  std::shared_ptr<vaultPIN> pin(new vaultPIN(path, std::move(now)));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return pin;
  auto damaged = [&](const base::Error& cause) {
    base::logf("vault: the app PIN file %s is damaged (%v): the PIN is locked until a new one is set in Keys",
               path, cause);
    pin->damaged_ = true;
    return pin;
  };
  auto text = base::readFileCapped(path, kMaxPINFile);
  if (!text) return damaged(text.error());
  auto parsed = base::parseJson(*text);
  if (!parsed) return damaged(parsed.error());
  auto file = fileFromJson(*parsed);
  if (!file) return damaged(file.error());
  if (auto v = file->valid(); !v) return damaged(v.error());
  pin->state_ = std::move(*file);
  return pin;
}

bool vaultPIN::isSet() {
  std::lock_guard lock(mu_);
  return damaged_ || !state_.hash.empty();
}

bool vaultPIN::isDamaged() {
  std::lock_guard lock(mu_);
  return damaged_;
}

base::Status vaultPIN::writeLocked(const vaultPINFile& f) {
  return permissions::writePrivateJSON(path_, fileJson(f));
}

base::Status vaultPIN::set(std::string_view pin) {
  if (!pinPattern(pin)) return base::fail(kPINTooShort);
  auto salt = base::secureRandomBytes(kSaltBytes);
  if (!salt) return base::fail(salt.error());
  const vaultPINKDF k = costs;
  auto hash = pinHash(pin, *salt, k.t, k.m, k.p, kHashBytes);
  if (!hash) return base::fail(hash.error());
  vaultPINFile f;
  f.salt = base::hexLower(*salt);
  f.hash = base::hexLower(*hash);
  zero(*hash);
  f.kdf = k;
  std::lock_guard lock(mu_);
  if (auto w = writeLocked(f); !w) {
    return base::fail(base::errorf("vault: could not save the app PIN: %w", w.error()));
  }
  state_ = std::move(f);
  damaged_ = false;
  return {};
}

base::Status vaultPIN::check(std::string_view pin, pinLock* lockOut) {
  std::lock_guard lock(mu_);
  auto locked = [&](pinLock l) -> base::Status {
    if (lockOut) *lockOut = l;
    return base::fail(base::Error(pinLockedText(l), "pin_locked"));
  };
  if (damaged_) return locked({{}, true});
  if (state_.hash.empty()) return base::fail(errNoPINSet());
  const base::TimePoint now = now_();
  if (now < state_.lockedUntil) return locked({state_.lockedUntil, false});
  auto salt = base::hexDecode(state_.salt);
  auto want = base::hexDecode(state_.hash);
  if (!salt || !want || want->size() < 16 || want->size() > 64 || !state_.kdf ||
      !costsInBounds(*state_.kdf)) {
    damaged_ = true;
    base::logf("vault: the app PIN in memory is damaged: the PIN is locked until a new one is set in Keys");
    return locked({{}, true});
  }
  auto got = pinHash(pin, *salt, state_.kdf->t, state_.kdf->m, state_.kdf->p, want->size());
  if (!got) return base::fail(got.error());
  const bool match = constantTimeSame(*got, *want);
  zero(*got);
  if (match) {
    if (state_.failures != 0 || state_.lockedUntil != base::TimePoint{}) {
      vaultPINFile f = state_;
      f.failures = 0;
      f.lockedUntil = {};
      if (auto w = writeLocked(f); !w) {
        base::logf("vault: could not save the cleared app PIN tries: %v", w.error());
      }
      state_ = std::move(f);
    }
    return {};
  }
  vaultPINFile f = state_;
  f.failures += 1;
  if (f.failures > kFreeTries) {
    const int64_t past = f.failures - (kFreeTries + 1);
    f.lockedUntil = f.failures >= 16 ? now + 24h : now + std::chrono::minutes(int64_t{1} << past);
  }
  if (auto w = writeLocked(f); !w) {
    base::logf("vault: could not save the app PIN's wrong tries (%d, kept in memory): %v", f.failures,
               w.error());
  }
  state_ = std::move(f);
  return base::fail(errWrongPIN());
}

base::Status pinPrompt::Verify(const std::string& reason, base::Duration timeout) {
  if (!pin || !pin->isSet()) return base::fail(errNoPINSet());
  const std::string id = permissions::newGrantID();
  auto a = std::make_shared<ask>();
  {
    std::lock_guard lock(mu_);
    pending_[id] = a;
  }
  emit_("vault:pin_request",
        {{"id", id},
         {"reason", reason},
         {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()}});
  std::weak_ptr<pinPrompt> weak = weak_from_this();
  base::TimerHandle timer = clock_.scheduleAfter(timeout, [weak, a] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    a->timedOut = true;
    self->cv_.notify_all();
  });
  auto done = [&](nlohmann::ordered_json payload) {
    timer.cancel();
    close(id);
    payload["id"] = id;
    // "id" first, as the page reads it.
    nlohmann::ordered_json ordered = {{"id", id}};
    for (auto& [k, v] : payload.items()) {
      if (k != "id") ordered[k] = v;
    }
    emit_("vault:pin_done", ordered);
  };
  for (;;) {
    std::string typed;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return a->timedOut || a->typed.has_value(); });
      if (!a->typed) {
        lock.unlock();
        done({{"ok", false}, {"why", "timeout"}});
        return base::fail(errPresenceNotConfirmed());
      }
      typed = std::move(*a->typed);
      a->typed.reset();
    }
    pinLock lockInfo;
    auto checked = pin->check(typed, &lockInfo);
    zero(typed);
    if (checked) {
      done({{"ok", true}});
      return {};
    }
    if (checked.error().is(errWrongPIN())) {
      {
        std::lock_guard lock(mu_);
        a->checking = false;
      }
      emit_("vault:pin_wrong", {{"id", id}});
      continue;
    }
    const base::Error err = base::errorf("%w: %v", errPresenceNotConfirmed(), checked.error());
    if (checked.error().code() == "pin_locked") {
      nlohmann::ordered_json payload = {{"ok", false}, {"why", "locked"}};
      if (!lockInfo.damaged && lockInfo.until != base::TimePoint{}) {
        payload["locked_until"] = base::formatRfc3339(lockInfo.until, /*utc=*/true);
      }
      done(payload);
      return base::fail(err);
    }
    done({{"ok", false}});
    return base::fail(err);
  }
}

bool pinPrompt::answer(const std::string& id, std::string typed) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second->checking || it->second->timedOut) {
    zero(typed);
    return false;
  }
  it->second->checking = true;
  it->second->typed = std::move(typed);
  cv_.notify_all();
  return true;
}

void pinPrompt::close(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

base::Status presenceChain::Verify(const std::string& reason, base::Duration timeout) {
  if (hello_) {
    auto [available, verified] = hello_(reason, timeout);
    if (available) {
      if (verified) return {};
      return base::fail(errPresenceNotConfirmed());
    }
  }
  if (pin_ && pin_->pin && pin_->pin->isSet()) {
    auto r = pin_->Verify(reason, timeout);
    if (r) return {};
    if (r.error().is(errPresenceNotConfirmed())) return r;
    return base::fail(base::errorf("%w: %v", errPresenceNotConfirmed(), r.error()));
  }
  return base::fail(errPresenceNotConfirmed());
}

std::pair<bool, bool> desktopHello(const std::string&, base::Duration) { return {false, false}; }

std::string vaultPINPath() {
  const std::string dir = appDataDir();
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / "vault-pin.json").string();
}

}  // namespace rizodiv::vault
