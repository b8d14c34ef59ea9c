// libFuzzer target: the shell command reader over arbitrary text. Whatever an
// agent sends, reading it ends without a crash, and the line it renders reads
// again. Every word, redirection target and substitution it gives is made of the
// input's bytes (an escape of $'…' gives fewer bytes than it takes), so none can
// be longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/shell_syntax.h"

using namespace rizodiv::permissions;

namespace {

void checkBounded(const std::vector<ShellCommand>& commands, size_t limit) {
  auto word = [limit](const ShellWord& w) {
    if (w.text.size() > limit) std::abort();
    for (const std::string& s : w.substitutions) {
      if (s.size() > limit) std::abort();
    }
  };
  for (const ShellCommand& c : commands) {
    for (const ShellWord& w : c.words) word(w);
    for (const ShellRedirect& r : c.redirects) word(r.target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<ShellCommand> commands = parseShellCommands(text);
  checkBounded(commands, size);
  const std::string line = renderShellCommands(commands);
  parseShellCommands(line);
  return 0;
}
