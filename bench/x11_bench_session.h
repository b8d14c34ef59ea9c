// What the desktop benchmarks share: a private Xvfb, a fake logind on a private
// bus that reports the session "c1" unlocked (with no logind to ask, the X11
// back-end counts the screen as locked and refuses to capture or inject), and
// running a peer program to its end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/dbus_session.h"
#include "testing/run_program.h"
#include "testing/webhost/xvfb_display.h"

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Runs a peer program to its end with this environment plus `env`; any failure
// ends the benchmark.
inline void runPeer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  if (auto s = testing_peers::runProgram(argv, env, std::chrono::minutes(1)); !s) {
    die(s.error().message());
  }
}

struct x11BenchSession {
  testing_peers::XvfbDisplay xvfb;
  std::unique_ptr<testing_peers::DbusSession> bus;
  static constexpr char kSessionID[] = "c1";
};

inline x11BenchSession startX11BenchSession(int width, int height) {
  ::unsetenv("DISPLAY");
  auto xvfb = testing_peers::XvfbDisplay::start(width, height);
  if (!xvfb) die(xvfb.error().message());
  auto bus = testing_peers::DbusSession::start();
  if (!bus) die(bus.error().message());
  if (auto s = (*bus)->startMockTemplate("logind", "org.freedesktop.login1"); !s) {
    die(s.error().message());
  }
  runPeer({"gdbus", "call", "--address", (*bus)->address(), "--dest", "org.freedesktop.login1",
           "--object-path", "/org/freedesktop/login1", "--method",
           "org.freedesktop.DBus.Mock.AddSession", x11BenchSession::kSessionID, "seat0", "1000",
           "bench", "true"});
  return {std::move(*xvfb), std::move(*bus)};
}

// Points a whole App made after this call at the session: its desktop back-end
// takes the display, the logind bus and the session from the environment, as in
// the real program.
inline void exportToApp(const x11BenchSession& session) {
  ::setenv("DISPLAY", session.xvfb.name().c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session.bus->address().c_str(), 1);
  ::setenv("XDG_SESSION_ID", x11BenchSession::kSessionID, 1);
}

// Nearest-rank percentiles of milliseconds.
struct samples {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double pct(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
  }
};

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace bench
