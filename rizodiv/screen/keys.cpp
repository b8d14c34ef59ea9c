#include "rizodiv/screen/keys.h"

#include <utility>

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
