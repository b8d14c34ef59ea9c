#include "platform/opener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "base/private_file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr auto kForwardingPageLifetime = std::chrono::minutes(10);

bool isWebAddress(std::string_view target) {
  const std::string head = base::asciiLower(target.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

void removeOldPages(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto oldest = std::chrono::system_clock::now() - kForwardingPageLifetime;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.ends_with(".html")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) < oldest) {
      (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    }
  }
  ::closedir(d);
}

}  // namespace

Opener::Opener(std::string program, base::Duration waitLimit)
    : program_(std::move(program)), waitLimit_(waitLimit) {}

std::string Opener::forwardingPageDir() { return runtimeDir() + "/nimbrook-rizodiv-open"; }

base::Result<std::string> Opener::writeForwardingPage(const std::string& address) {
  auto folder = privateRuntimeFolder("nimbrook-rizodiv-open");
  if (!folder) return base::fail(folder.error());
  const std::string dir = *folder;
  removeOldPages(dir);
  auto random = base::secureRandomBytes(16);
  if (!random) return base::fail(random.error());
  std::string name;
  for (unsigned char c : *random) {
    name += "0123456789abcdef"[c >> 4];
    name += "0123456789abcdef"[c & 15];
  }
  const std::string path = dir + "/" + name + ".html";
  const std::string escaped = base::htmlEscape(address);
  // No referrer, so the address is not handed on to the page it leads to; the
  // refresh works without scripts, the link when the refresh is blocked.
  const std::string page =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">\n<title>Opening</title>\n"
      "<a href=\"" + escaped + "\">" + escaped + "</a>\n";
  if (auto written = base::writeFileAtomic(path, page, 0600); !written) {
    return base::fail(written.error());
  }
  return path;
}

base::Result<std::optional<base::ExitStatus>> Opener::open(const std::string& target) const {
  if (target.empty()) return base::fail("nothing to open: the path is empty");
  std::string argument = target.front() == '-' ? "./" + target : target;
  if (isWebAddress(target)) {
    auto page = writeForwardingPage(target);
    if (!page) return base::fail(page.error());
    argument = *page;
  }
  base::SpawnOptions options;
  options.argv = {program_, argument};
  // What xdg-open starts belongs to the person, not to us: it must outlive this
  // call and never be tied to the calling thread.
  options.killOnParentDeath = false;
  auto child = base::Process::spawn(options);
  if (!child) return base::fail(child.error());
  if (auto status =
          child->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(waitLimit_))) {
    return *status;
  }
  // Destroying an unreaped Process kills its group, which would close what the
  // person just opened; a task waits for it instead.
  auto running = std::make_shared<base::Process>(std::move(*child));
  base::spawnTask("reap " + program_, [running] { running->wait(); });
  return std::nullopt;
}

}  // namespace platform
