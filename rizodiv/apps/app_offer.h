// An offer of a local app from the cloud: read from an "app_install" command or
// an "app.installs" entry and checked field by field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace rizodiv::apps {

struct appOffer {
  std::string AppID;
  std::string Slug;
  std::string Name;
  std::string Version;
  std::string VersionID;
  int64_t Port = 0;
  bool Rollback = false;
  // The received value serialised again; empty when absent.
  std::string Permissions;
  std::string ManifestURL;
  struct {
    std::string Platform;
    std::string URL;
    std::string SHA256;
    int64_t Size = 0;
  } Artifact;
};

// An integer, a number with a whole value, or a number held as decimal text;
// none for anything else (null included).
std::optional<int64_t> offerNumber(const nlohmann::json& value);

// The offer, or the reason it cannot be read ("port is not a number").
base::Result<appOffer> parseAppOffer(const nlohmann::json& m);
base::Status checkOffer(const appOffer& o);

}  // namespace rizodiv::apps
