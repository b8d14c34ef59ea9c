// The key vocabulary of desktop control: key codes of named keys and of the
// character keys of a US keyboard, in the program's own key numbering, and
// the grammar of key chords ("cmd+shift+4").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/screen/errors.h"
#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

// The key code of a canonical key name ("return", "f5", "pagedown"…).
std::optional<KeyCode> namedKeyCode(std::string_view name);

// The key code of a character key: its lower-case form, "+" counting as "=".
std::optional<KeyCode> keycodeForRune(char32_t c);

// The character a character key's code stands for; 0 when it is not one.
char32_t runeForKeycode(KeyCode code);

// One key with the modifiers held around it.
struct keyChord {
  Modifiers mods;
  KeyCode code = 0;
  std::string name;     // a named key's canonical name, or the character itself
  char32_t rune = 0;    // the character of a character key; 0 for a named key
};

struct chordResult {
  keyChord chord;
  std::optional<rizodivError> err;
};
struct modifiersResult {
  Modifiers mods;
  std::optional<rizodivError> err;
};

// "cmd+shift+4", or a list of such texts, as one chord.
chordResult parseChord(const nlohmann::json& value);
// A "modifiers" value: the same forms, modifiers only; absent gives none.
modifiersResult parseModifiers(const nlohmann::json& value);
// Splits on "+"; a "+" where a token would begin is a token of its own.
std::vector<std::string> splitPlus(const std::string& text);
// The key codes of the set modifiers: ctrl, alt, shift, cmd in that order.
std::vector<KeyCode> modifierKeycodes(const Modifiers& m);
// The set modifiers' names in the same order.
nlohmann::json modifierNames(const Modifiers& m);

}  // namespace rizodiv::screen
