// Opening a file, folder or URL with the desktop's default program (xdg-open).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"

namespace platform {

inline constexpr char kOpenProgram[] = "xdg-open";

class Opener {
 public:
  // Without a desktop environment xdg-open may run the chosen program itself and
  // last as long as it does; past this it is left running and counts as opened.
  static constexpr base::Duration kDefaultWaitLimit = std::chrono::seconds(10);

  // `program` is what runs in place of xdg-open (tests hand in a recorder).
  explicit Opener(std::string program = kOpenProgram, base::Duration waitLimit = kDefaultWaitLimit);

  // Runs the program with `target` as its only argument, started directly (no
  // shell), and waits for it. A target beginning with "-" goes as "./" + target,
  // the same file, so that it never reads as an option. Answers how the program
  // ended, or none when it still ran at the wait limit (it is then reaped in the
  // background, never killed). An error only when it could not be started or the
  // target is empty.
  base::Result<std::optional<base::ExitStatus>> open(const std::string& target) const;

  const std::string& program() const { return program_; }

 private:
  std::string program_;
  base::Duration waitLimit_;
};

}  // namespace platform
