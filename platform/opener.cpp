#include "platform/opener.h"

#include <memory>
#include <utility>

#include "base/task_runner.h"

namespace platform {

Opener::Opener(std::string program, base::Duration waitLimit)
    : program_(std::move(program)), waitLimit_(waitLimit) {}

base::Result<std::optional<base::ExitStatus>> Opener::open(const std::string& target) const {
  if (target.empty()) return base::fail("nothing to open: the path is empty");
  base::SpawnOptions options;
  options.argv = {program_, target.front() == '-' ? "./" + target : target};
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
