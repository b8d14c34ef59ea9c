// A cgroup v2 leaf of our own below the cgroup this process runs in, where the
// hierarchy lets us make one. Whatever is put in the leaf, and whatever it
// starts, stays there whatever it does with its session or its parent, so the
// whole tree can be counted and killed at once (the counterpart of a job object
// that kills its processes when closed).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/private_file.h"  // UniqueFd

namespace platform {

class CgroupLeaf {
 public:
  // Makes the empty leaf `name` below our own cgroup (an empty leaf of that name
  // left behind by an earlier run is taken over). Fails when the system has
  // no cgroup v2 hierarchy, ours is not writable, or the kernel cannot kill a
  // cgroup as a whole; callers then keep their trees another way.
  static base::Result<CgroupLeaf> create(const std::string& name);

  CgroupLeaf(CgroupLeaf&& other) noexcept;
  CgroupLeaf& operator=(CgroupLeaf&& other) noexcept;
  CgroupLeaf(const CgroupLeaf&) = delete;
  CgroupLeaf& operator=(const CgroupLeaf&) = delete;
  // Kills what is left in the leaf and removes it.
  ~CgroupLeaf();

  const std::string& path() const { return path_; }
  // The leaf's folder, held open: a child started with it as
  // base::SpawnOptions::cgroupFd is born in the leaf.
  int dirFd() const { return dir_.get(); }
  // Moves the process `pid` (all its threads) into the leaf.
  base::Status add(pid_t pid) const;
  // The processes in the leaf now; processes that have exited do not count.
  base::Result<size_t> processCount() const;
  // Kills every process in the leaf, with no window for one to fork away.
  base::Status kill() const;
  // Kills what is left, waits (up to `limit`, in real time: this waits for the
  // kernel, not for a rule) until the leaf is empty and removes it. Calling it
  // again does nothing.
  base::Status remove(base::Duration limit = std::chrono::seconds(5));

 private:
  explicit CgroupLeaf(std::string path) : path_(std::move(path)) {}
  std::string path_;
  base::UniqueFd dir_;
};

// The folder of this process's own cgroup in the v2 hierarchy, from
// /proc/self/mountinfo and /proc/self/cgroup. Found once and kept: a process
// stays in its cgroup unless something moves it, which this program never does
// to itself. Should an administrator move it and remove the old folder, the
// next leaf made finds the new one.
base::Result<std::string> ownCgroupV2Dir();

}  // namespace platform
