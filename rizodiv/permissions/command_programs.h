// Where the program of one simple command stands among its words: past
// assignments, the shell's own leading words, and every program that runs the
// command it is given; and the kinds of words the screen tells apart.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::permissions::command_screen {

// A shell by the name of its program (sh, bash, dash, zsh, ...).
bool isShellName(std::string_view name);

// The last name of a program word ("/usr/bin/env" is "env").
std::string_view programName(std::string_view word);

// A character of a shell variable's name.
inline bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A redirection word ("2>/dev/null", "<in", ">"); `bare` when its target is the
// next word.
bool isRedirection(std::string_view word, bool& bare);

// Options of the shells that take the next word as their value.
bool optionTakesValue(std::string_view option);

// A word that names the command's own standard input once resolved on disk as
// the kernel resolves it: an absolute path, or one from the home ("/dev/stdin",
// "/dev/./fd/0", a link to either). Relative words are not known here.
bool namesInput(std::string_view word);

// Where a simple command's program is, seen through the wrappers that run the
// rest of the words.
struct Located {
  static constexpr size_t kNone = std::string_view::npos;
  // The program word; words.size() when there is none, or when the command is
  // given as shell text or runs a shell named by none of its words.
  size_t program = 0;
  // A shell command given as text (su -c, flock -c, watch, sudo -s), and the
  // word that holds it.
  std::string text;
  size_t textWord = kNone;
  // The words after this one are a shell's arguments (su's after the login,
  // capsh's after "--").
  size_t shellArguments = kNone;
  // A shell started with no command, reading its script from the input.
  bool interactiveShell = false;
  // xargs and parallel: the command's last arguments come from the input; with
  // -I, where `replace` stands in its words.
  bool argumentsFromInput = false;
  std::string_view replace;
  // What xargs or parallel reads becomes the command itself: nothing but
  // programs that run a command follow it (xargs nice), or its command is its
  // replace string (xargs -I% %).
  bool inputIsCommand = false;
};

// Where the program of a simple command's words is: past assignments, the
// shell's own leading words and every program whose job is to run the command
// it is given, each with its options read as it reads them.
Located locateProgram(const std::vector<std::string_view>& words);

// The index of the program in a simple command's words; words.size() when none
// stands among them.
size_t programIndex(const std::vector<std::string_view>& words);

}  // namespace rizodiv::permissions::command_screen
