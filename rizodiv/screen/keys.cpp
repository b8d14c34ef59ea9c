#include "rizodiv/screen/keys.h"

#include <span>
#include <utility>

#include "base/go_format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/screen/args.h"

namespace rizodiv::screen {
namespace {

constexpr std::pair<std::string_view, KeyCode> kNamedKeys[] = {
    {"return", 36},   {"tab", 48},     {"space", 49},     {"delete", 51},   {"backspace", 51},
    {"forwarddelete", 117}, {"escape", 53}, {"f1", 122},  {"f2", 120},      {"left", 123},
    {"right", 124},   {"down", 125},   {"up", 126},       {"home", 115},    {"end", 119},
    {"pageup", 116},  {"pagedown", 121}, {"f3", 99},      {"f4", 118},      {"f5", 96},
    {"f6", 97},       {"f7", 98},      {"f8", 100},       {"f9", 101},      {"f10", 109},
    {"f11", 103},     {"f12", 111},
};

constexpr std::pair<char32_t, KeyCode> kRuneKeys[] = {
    {U'a', 0},  {U's', 1},  {U'd', 2},  {U'f', 3},  {U'h', 4},  {U'g', 5},  {U'z', 6},
    {U'x', 7},  {U'c', 8},  {U'v', 9},  {U'b', 11}, {U'q', 12}, {U'w', 13}, {U'e', 14},
    {U'r', 15}, {U'y', 16}, {U't', 17}, {U'1', 18}, {U'2', 19}, {U'3', 20}, {U'4', 21},
    {U'6', 22}, {U'5', 23}, {U'=', 24}, {U'9', 25}, {U'7', 26}, {U'-', 27}, {U'8', 28},
    {U'0', 29}, {U']', 30}, {U'o', 31}, {U'u', 32}, {U'[', 33}, {U'i', 34}, {U'p', 35},
    {U'l', 37}, {U'j', 38}, {U'\'', 39}, {U'k', 40}, {U';', 41}, {U'\\', 42}, {U',', 43},
    {U'/', 44}, {U'n', 45}, {U'm', 46}, {U'.', 47}, {U'`', 50},
};

}  // namespace

std::optional<KeyCode> namedKeyCode(std::string_view name) {
  for (const auto& [n, code] : kNamedKeys) {
    if (n == name) return code;
  }
  return std::nullopt;
}

std::optional<KeyCode> keycodeForRune(char32_t c) {
  if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  if (c == U'+') c = U'=';
  for (const auto& [r, code] : kRuneKeys) {
    if (r == c) return code;
  }
  return std::nullopt;
}

char32_t runeForKeycode(KeyCode code) {
  for (const auto& [r, k] : kRuneKeys) {
    if (k == code) return r;
  }
  return 0;
}

}  // namespace rizodiv::screen

namespace rizodiv::screen {
namespace {

constexpr std::pair<std::string_view, std::string_view> kModifierAliases[] = {
    {"cmd", "cmd"},   {"command", "cmd"}, {"meta", "cmd"},   {"super", "cmd"},
    {"⌘", "cmd"},     {"win", "cmd"},     {"windows", "cmd"}, {"alt", "alt"},
    {"option", "alt"}, {"opt", "alt"},    {"⌥", "alt"},      {"ctrl", "ctrl"},
    {"control", "ctrl"}, {"^", "ctrl"},   {"shift", "shift"},
};

constexpr std::pair<std::string_view, std::string_view> kKeyAliases[] = {
    {"enter", "return"},     {"esc", "escape"},       {"del", "delete"},  {"bs", "backspace"},
    {"pgup", "pageup"},      {"pgdn", "pagedown"},    {"arrowleft", "left"},
    {"arrowright", "right"}, {"arrowup", "up"},       {"arrowdown", "down"},
};

std::string_view lookup(std::span<const std::pair<std::string_view, std::string_view>> table,
                        std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// The type name a refusal shows for a JSON value.
std::string typeName(const nlohmann::json& v) {
  if (v.is_number()) return "float64";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

std::string normalizeKeyName(const std::string& token) {
  return base::asciiLower(base::trimSpace(token));
}

bool applyModifier(Modifiers& m, std::string_view name) {
  if (name == "cmd") return m.Cmd = true;
  if (name == "shift") return m.Shift = true;
  if (name == "alt") return m.Alt = true;
  if (name == "ctrl") return m.Ctrl = true;
  return false;
}

struct tokensResult {
  std::vector<std::string> tokens;
  std::optional<rizodivError> err;
};

tokensResult chordTokens(const nlohmann::json& value) {
  tokensResult out;
  if (value.is_null()) return out;
  if (value.is_string()) {
    out.tokens = splitPlus(value.get<std::string>());
    return out;
  }
  if (!value.is_array()) {
    out.err = argError(base::sprintf(
        "Keys must be a string like \"cmd+shift+4\" or an array of key names, got %s",
        typeName(value)));
    return out;
  }
  for (const auto& el : value) {
    if (!el.is_string()) {
      out.err = argError(base::sprintf("Key names must be strings, got %s", typeName(el)));
      return out;
    }
    for (auto& t : splitPlus(el.get<std::string>())) out.tokens.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<std::string> splitPlus(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == '+') {
      if (cur.empty()) {
        out.emplace_back("+");
      } else {
        out.push_back(std::move(cur));
        cur.clear();
      }
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

chordResult parseChord(const nlohmann::json& value) {
  chordResult out;
  auto tokens = chordTokens(value);
  if (tokens.err) {
    out.err = tokens.err;
    return out;
  }
  if (tokens.tokens.empty()) {
    out.err = argError("No keys given — send something like \"cmd+shift+4\"");
    return out;
  }
  bool found = false;
  for (const std::string& t : tokens.tokens) {
    const std::string n = normalizeKeyName(t);
    if (applyModifier(out.chord.mods, lookup(kModifierAliases, n))) continue;
    if (found) {
      out.err = argError(base::sprintf(
          "A key chord holds one key plus modifiers, so %q is one key too many — send the "
          "presses one at a time",
          t));
      return out;
    }
    std::string name(lookup(kKeyAliases, n));
    if (name.empty()) name = n;
    if (auto code = namedKeyCode(name)) {
      out.chord.code = *code;
      out.chord.name = name;
      out.chord.rune = 0;
    } else {
      const base::DecodedRune r = base::decodeRune(name);
      if (name.empty() || r.size != name.size()) {
        out.err = argError(base::sprintf("Unknown key name %q", t));
        return out;
      }
      auto runeCode = keycodeForRune(r.codepoint);
      if (!runeCode) {
        out.err = argError(base::sprintf(
            "%q is not a key on this keyboard — use rizodiv_type to enter that character", t));
        return out;
      }
      out.chord.code = *runeCode;
      out.chord.name = name;
      out.chord.rune = r.codepoint;
    }
    found = true;
  }
  if (!found) out.err = argError("A key chord needs a key, not just modifiers");
  return out;
}

modifiersResult parseModifiers(const nlohmann::json& value) {
  modifiersResult out;
  auto tokens = chordTokens(value);
  if (tokens.err) {
    out.err = tokens.err;
    return out;
  }
  for (const std::string& t : tokens.tokens) {
    if (!applyModifier(out.mods, lookup(kModifierAliases, normalizeKeyName(t)))) {
      out.err = argError(
          base::sprintf("%q is not a modifier — use cmd, shift, alt or ctrl", t));
      return out;
    }
  }
  return out;
}

std::vector<KeyCode> modifierKeycodes(const Modifiers& m) {
  std::vector<KeyCode> out;
  if (m.Ctrl) out.push_back(kKeyCtrl);
  if (m.Alt) out.push_back(kKeyAlt);
  if (m.Shift) out.push_back(kKeyShift);
  if (m.Cmd) out.push_back(kKeyCmd);
  return out;
}

nlohmann::json modifierNames(const Modifiers& m) {
  nlohmann::json out = nlohmann::json::array();
  if (m.Ctrl) out.push_back("ctrl");
  if (m.Alt) out.push_back("alt");
  if (m.Shift) out.push_back("shift");
  if (m.Cmd) out.push_back("cmd");
  return out;
}

}  // namespace rizodiv::screen
