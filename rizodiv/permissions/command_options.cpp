#include "rizodiv/permissions/command_options.h"

#include <cctype>

namespace rizodiv::permissions::command_screen {

namespace {

LongSpec parseLongSpec(std::string_view token) {
  LongSpec spec;
  const size_t end = token.find_first_of("=:?");
  spec.name = token.substr(0, end);
  if (end == std::string_view::npos) return spec;
  std::string_view rest = token.substr(end);
  if (rest.front() == '=' && rest.size() >= 2) {
    spec.letter = rest.substr(1, 1);
    rest.remove_prefix(2);
  }
  if (rest.starts_with("?")) {
    spec.joinedOnly = true;
  } else if (rest.starts_with(":")) {
    spec.values =
        rest.size() > 1 && std::isdigit(static_cast<unsigned char>(rest[1])) ? rest[1] - '0' : 1;
  }
  return spec;
}

}  // namespace

std::optional<LongSpec> findLongOption(std::string_view list, std::string_view name, bool exact) {
  if (name.empty()) return std::nullopt;
  std::optional<LongSpec> prefix;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    const LongSpec spec = parseLongSpec(list.substr(at, end - at));
    if (spec.name == name) return spec;
    if (!exact && !prefix && spec.name.starts_with(name)) prefix = spec;
    at = end + 1;
  }
  return prefix;
}

int shortValueKind(std::string_view options, char letter) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == ':' || options[i] != letter) continue;
    if (i + 1 >= options.size() || options[i + 1] != ':') return 0;
    return i + 2 < options.size() && options[i + 2] == ':' ? 2 : 1;
  }
  return 0;
}

bool listed(std::string_view list, std::string_view name) {
  size_t at = 0;
  while (at <= list.size() && !list.empty()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}
}  // namespace rizodiv::permissions::command_screen
