// What the test window hosts share: their command line and the browser settings that
// let a test attach to the very browser they drive (testing/webhost/host.js starts
// them and waits for their "ready <port>" line).
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/webhost/chromium_frontend.h"

namespace testing_peers {

struct TestHostArgs {
  std::string profile;     // --profile DIR
  std::string runtimeDir;  // --runtime-dir DIR
  bool visible = false;    // --visible: a real window instead of headless
  // The host's own options: "--name value" for the names it takes values for, bare
  // flags for the others.
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  // Something else was given (a host may refuse it or let it pass to the page).
  bool unknown = false;

  std::string value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool flag(std::string_view name) const { return flags.contains(name); }
};

inline TestHostArgs parseTestHostArgs(const std::vector<std::string>& args,
                                      const std::set<std::string, std::less<>>& valued,
                                      const std::set<std::string, std::less<>>& bare = {}) {
  TestHostArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--profile" && hasValue) out.profile = args[++i];
    else if (a == "--runtime-dir" && hasValue) out.runtimeDir = args[++i];
    else if (a == "--visible") out.visible = true;
    else if (valued.contains(a) && hasValue) out.values[a] = args[++i];
    else if (bare.contains(a)) out.flags.insert(a);
    else out.unknown = true;
  }
  return out;
}

// Headless unless --visible, no address-bar popup page, a DevTools port on 127.0.0.1
// for the test, and a "ready <port>" line each time the page has loaded. `host` is
// read when the page loads, so it may be set after the settings are made.
inline rizodiv::webhost::HostSettings testHostSettings(
    const TestHostArgs& args, rizodiv::webhost::ChromiumFrontend* const& host) {
  rizodiv::webhost::HostSettings settings;
  settings.launch.debuggingPort = 0;
  settings.launch.noAddressBarPopup = true;
  if (!args.visible) settings.launch.headless = true;
  settings.runtimeDir = args.runtimeDir;
  settings.onPageReady = [&host] {
    std::printf("ready %d\n", host->debuggingPort());
    std::fflush(stdout);
  };
  return settings;
}

}  // namespace testing_peers
