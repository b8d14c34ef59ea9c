// The programs whose job is to run the command they are given (nice, timeout,
// sudo, xargs, the terminals, ...), each with its options as it reads them.
#pragma once

#include <string_view>

#include "rizodiv/permissions/command_options.h"

namespace rizodiv::permissions::command_screen {

enum WrapperFlags : unsigned {
  // Given no command, it starts a shell, which reads its script from the input.
  kShellWhenBare = 1,
  // Its operands are one shell command, joined with spaces as it joins them.
  kTextOperands = 2,
  // The command's last arguments are read from the input, not the input itself.
  kArgumentsFromInput = 4,
  // Given no command, each line of its input is one.
  kInputIsCommands = 8,
  // Its first word is an operand, before any option (setarch ARCH).
  kOperandFirst = 16,
  // Its operands are files, never a command: it runs a shell or its text option.
  kNoCommand = 32,
  // Its text option's value is the first words of the command, the operands the rest.
  kTextTakesRest = 64,
  // With kTextOperands: each operand is a command of its own (pee, hyperfine).
  kEachOperandACommand = 128,
  // Its operands are never the command: only the words after a last option are.
  kCommandAfterLastOnly = 256,
};

// Programs whose job is to run the command they are given, by kind: scheduling
// and processors, privileges and identity, namespaces and sandboxes, locks, time
// limits, buffering, tracers, argument builders, sessions and environments.
// Each with its options as it reads them, the operands that come before the
// command, the options whose value is a shell command (su -c, flock -c, env -S),
// those that make the operands a shell command (sudo -s) and those that make
// them a command again (watch -x).
struct CommandWrapper {
  std::string_view names = {};
  OptionSyntax syntax = {};
  int operands = 0;
  std::string_view textOptions = {};
  std::string_view shellOptions = {};
  std::string_view execOptions = {};
  unsigned flags = 0;
};

// The wrapper a program name is, or null.
const CommandWrapper* wrapperNamed(std::string_view name);

}  // namespace rizodiv::permissions::command_screen
