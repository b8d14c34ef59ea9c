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
  // shell), and waits for it. An http or https address never goes on the command
  // line, where every local user can read it (it may carry a path token or a
  // sign-in state): the program gets the path of a page that forwards the browser
  // to it, readable by the person alone (see writeForwardingPage). A target beginning with "-" goes as "./" + target,
  // the same file, so that it never reads as an option. Answers how the program
  // ended, or none when it still ran at the wait limit (it is then reaped in the
  // background, never killed). An error only when it could not be started or the
  // target is empty.
  base::Result<std::optional<base::ExitStatus>> open(const std::string& target) const;

  const std::string& program() const { return program_; }

  // The folder of the forwarding pages: "nimbrook-rizodiv-open" in the runtime folder.
  static std::string forwardingPageDir();
  // Writes a 0600 page into forwardingPageDir (made 0700, and refused when another
  // user could reach into it) that sends the browser on to `address`; answers its
  // path. Pages older than ten minutes are removed first: by then the browser has
  // long read them.
  static base::Result<std::string> writeForwardingPage(const std::string& address);

 private:
  std::string program_;
  base::Duration waitLimit_;
};

}  // namespace platform
