// Another real local user (nobody) for tests of what the program lets other
// users of the computer do: testing/other_user_peer.py run through setpriv.
// Needs root (CI runs as root) and RIZODIV_SOURCE_DIR.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/read_line.h"

namespace testing_peers {

inline constexpr uid_t kNobodyUid = 65534;

// Why this process cannot act as another user; empty when it can.
inline std::string otherUserUnavailable() {
  if (::geteuid() != 0) return "acting as another user (nobody) needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  return {};
}

// An IPv4 address of this computer on one of its networks (not a loopback
// one), where a program listening on every address takes dials too; nullopt
// on a computer with none.
inline std::optional<std::string> networkAddressOfThisComputer() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

class OtherUserPeer {
 public:
  // Starts other_user_peer.py with `args` as nobody (or as `user` and `group`, names
  // or numbers); throws when it cannot.
  explicit OtherUserPeer(const std::vector<std::string>& args, const std::string& user = "nobody",
                         const std::string& group = "nogroup") {
    base::SpawnOptions options;
    options.argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups",
                    "/usr/bin/python3", std::string(RIZODIV_SOURCE_DIR) + "/testing/other_user_peer.py"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdinMode = base::StdioMode::kPipe;
    options.stdoutMode = base::StdioMode::kPipe;
    options.stderrMode = base::StdioMode::kInherit;
    options.killOnParentDeath = true;
    auto process = base::Process::spawn(options);
    if (!process) throw std::runtime_error(process.error().message());
    process_.emplace(std::move(*process));
  }
  ~OtherUserPeer() {
    if (!process_) return;
    process_->killGroup(SIGKILL);
    process_->wait();
  }
  OtherUserPeer(const OtherUserPeer&) = delete;
  OtherUserPeer& operator=(const OtherUserPeer&) = delete;

  // The next line it prints; throws when none comes in `timeout` (python3 takes
  // a while to load on a busy machine).
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto got = base::readLineBefore(process_->stdoutFd().get(), timeout,
                                    "the other user's program printed nothing in time",
                                    "the other user's program ended");
    if (!got) throw std::runtime_error(got.error().message());
    return *got;
  }
  // Ends what it holds open until its input closes.
  void closeInput() { process_->closeStdin(); }

 private:
  std::optional<base::Process> process_;
};

}  // namespace testing_peers
