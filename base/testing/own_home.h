// HOME in a folder of the test's own for the life of the object, with the
// configuration and cache folders named after it: for a test that starts a program
// which writes there whatever it is given (a browser keeps its crash reports folder
// and a settings cache in HOME whatever its profile).
#pragma once

#include <optional>
#include <string>

#include "base/testing/scoped_env.h"

namespace base {

class OwnHome {
 public:
  explicit OwnHome(const std::string& dir) : home_("HOME", dir) {}

 private:
  ScopedEnv home_;
  ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
};

}  // namespace base
