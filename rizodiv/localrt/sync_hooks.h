// What the syncer of the local runtime's data asks the rest of the program, and
// the status it reports: the contract between the local platform, which
// installs the hooks, and the syncer, which calls them from its loop.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace rizodiv::localrt {

// The largest file to download, and whether the network is limited.
struct syncLimits {
  int64_t MaxFileBytes = 0;
  bool Limited = false;
  bool operator==(const syncLimits&) const = default;
};

// The sync status shown in the window (payload of the UI event "local:sync").
struct SyncStatus {
  std::string State = "off";
  bool operator==(const SyncStatus&) const = default;
  nlohmann::ordered_json toJSON() const { return {{"state", State}}; }
};

// An absent hook counts as: live true, pushed false, saving false, limits
// {100 MiB, not limited}, files "" (no file mirror); netFail and onStatus are
// then skipped.
struct syncHooks {
  struct credentials {
    std::string server, token, fingerprint;
    bool operator==(const credentials&) const = default;
  };
  struct database {
    std::string dsn;
    bool ready = false;
    bool operator==(const database&) const = default;
  };
  std::function<credentials()> creds;
  std::function<database()> dsn;
  std::function<std::string()> files;
  std::function<syncLimits()> limits;
  std::function<bool()> live;
  std::function<bool()> pushed;
  std::function<void()> netFail;
  std::function<bool()> saving;
  std::function<void(const SyncStatus&)> onStatus;
};

// The connection string of the local runtime's database under the data home
// `home`, and whether the database is ready (its socket exists).
std::pair<std::string, bool> localPostgresDSN(const std::string& home);

}  // namespace rizodiv::localrt
