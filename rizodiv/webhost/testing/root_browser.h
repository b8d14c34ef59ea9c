// Checks, made from outside, that a root program's browser holds none of root's rights.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/webhost/chromium_launch.h"

namespace rizodiv::webhost {

// Empty when `pid` and every process under it run as `user` (each of their user and
// group ids, as seen from here) with no other group; else the status of one that does not.
inline std::string notAllRunAs(pid_t pid, int user) {
  std::vector<pid_t> pids = files::liveDescendants(pid);
  pids.push_back(pid);
  const std::string uid = fmt::format("\nUid:\t{0}\t{0}\t{0}\t{0}\n", user);
  const std::string gid = fmt::format("\nGid:\t{0}\t{0}\t{0}\t{0}\n", user);
  for (pid_t each : pids) {
    const std::string status = base::fileContents(fmt::format("/proc/{}/status", each));
    if (status.empty()) continue;  // ended meanwhile
    const size_t groups = status.find("\nGroups:");
    if (groups == std::string::npos) return status;
    const size_t from = groups + 8, to = status.find('\n', from);
    const std::string_view list = std::string_view(status).substr(from, to - from);
    if (status.find(uid) == std::string::npos || status.find(gid) == std::string::npos ||
        list.find_first_not_of(" \t") != std::string_view::npos) {
      return status;
    }
  }
  return {};
}

// Whether this computer lets root make the user namespace a root program's browser
// runs in (a container may forbid it).
inline bool rootMakesUserNamespaces() {
  base::SpawnOptions probe;
  probe.argv = {"/bin/true"};
  probe.userNamespaceUid = kBrowserUserInside;
  auto tried = base::Process::spawn(probe);
  if (!tried) return false;
  tried->wait();
  return true;
}

// Whether a page's renderer under `browser` runs under the sandbox's system call
// filter, waiting up to a minute for one.
inline bool aRendererIsSandboxed(pid_t browser) {
  for (int i = 0; i < 600; ++i) {
    for (pid_t pid : files::liveDescendants(browser)) {
      const std::string proc = fmt::format("/proc/{}", pid);
      if (base::fileContents(proc + "/cmdline").find("--type=renderer") == std::string::npos) continue;
      if (base::fileContents(proc + "/status").find("Seccomp:\t2") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// What a shell started just as the browser is (runAsBrowserUser on `folders`) prints
// after trying to add to a root-owned 0644 file in a folder open to all: "refused\n"
// when it cannot; "the file changed" when the file was changed whatever it printed.
inline std::string appendToRootsFileAs(int user, const std::vector<std::string>& folders) {
  base::TempDir open;
  ::chmod(open.path().c_str(), 0755);
  const std::string rootsFile = open.path() + "/roots-file";
  base::writeFileContents(rootsFile, "root's", 0644);
  base::SpawnOptions probe;
  probe.argv = {"/bin/sh", "-c", "(echo x >> \"$0\") 2>/dev/null && echo wrote || echo refused",
                rootsFile};
  if (auto given = runAsBrowserUser(probe, user, folders); !given) return given.error().message();
  auto probed = base::runCapture(probe, "", 4096, 4096, std::chrono::seconds(60));
  if (!probed) return probed.error().message();
  if (base::fileContents(rootsFile) != "root's") return "the file changed";
  return probed->out + probed->err;
}

// Whether certutil, the certificate store's tool, is installed.
inline bool certutilInstalled() { return base::lookPath("certutil").has_value(); }

// Makes the person's certificate store in `home` (~/.pki/nssdb, where their own browser
// keeps it) trust the authority `caPem` for sites, beside a private key of their own.
// Answers "" or what failed.
inline std::string trustInPersonsStore(const std::string& home, const std::string& caPem) {
  const std::string store = home + "/.pki/nssdb";
  std::filesystem::create_directories(store);
  base::SpawnOptions make;
  make.argv = {"/bin/sh", "-c",
               "set -e; certutil -N -d sql:\"$0\" --empty-password; "
               "certutil -A -d sql:\"$0\" -n 'The person'\"'\"'s authority' -t C,, -i \"$1\"; "
               "head -c 2048 /dev/urandom > \"$0/noise\"; "
               "certutil -G -d sql:\"$0\" -k ec -q nistp256 -z \"$0/noise\" >/dev/null; "
               "rm \"$0/noise\"",
               store, caPem};
  auto made = base::runCapture(make, "", 4096, 4096, std::chrono::seconds(60));
  if (!made) return made.error().message();
  if (made->status.exitCodeLikeShell() != 0) return made->out + made->err;
  return {};
}

// The private keys a certificate store holds, as certutil lists them; "" for none.
inline std::string keysInStore(const std::string& store) {
  base::SpawnOptions list;
  list.argv = {"certutil", "-K", "-d", "sql:" + store};
  auto listed = base::runCapture(list, "", 1 << 16, 1 << 16, std::chrono::seconds(60));
  if (!listed) return listed.error().message();
  return listed->status.exitCodeLikeShell() == 0 ? listed->out : std::string();
}

}  // namespace rizodiv::webhost
