// The key vocabulary of desktop control: key codes of named keys and of the
// character keys of a US keyboard, in the program's own key numbering.
#pragma once

#include <optional>
#include <string_view>

#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

// The key code of a canonical key name ("return", "f5", "pagedown"…).
std::optional<KeyCode> namedKeyCode(std::string_view name);

// The key code of a character key: its lower-case form, "+" counting as "=".
std::optional<KeyCode> keycodeForRune(char32_t c);

// The character a character key's code stands for; 0 when it is not one.
char32_t runeForKeycode(KeyCode code);

}  // namespace rizodiv::screen
