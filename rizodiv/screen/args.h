// Readers that take values out of a desktop command's argument map. They are
// lenient: a value of the wrong type counts as absent and the default applies;
// only a named choice outside its set is refused.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "rizodiv/screen/errors.h"

namespace rizodiv::screen {

// (whether `value` is a finite number, its value; 0 when it is not).
std::pair<bool, double> numberValue(const nlohmann::json& value);
std::pair<bool, double> numArg(const nlohmann::json& args, const std::string& key);
// The number under `key` truncated toward zero; `def` when it is not a number. A
// value outside the 64-bit range gives the smallest 64-bit integer.
int64_t intArg(const nlohmann::json& args, const std::string& key, int64_t def);
int64_t clampInt(int64_t v, int64_t low, int64_t high);
bool boolArg(const nlohmann::json& args, const std::string& key, bool def);

// "button": empty or "left" 0, "right" 1, "middle" 2; any other text is refused.
struct ButtonResult {
  int button = 0;
  std::optional<rizodivError> err;
};
ButtonResult parseButton(const nlohmann::json& args);

// A scroll's "direction" and "amount" (notches, default 3, 1..50) as the
// back-end's horizontal and vertical notches: positive scrolls left and up.
struct ScrollResult {
  std::string direction;
  int amount = 0;
  int dx = 0, dy = 0;
  std::optional<rizodivError> err;
};
ScrollResult parseScroll(const nlohmann::json& args);
// "keys" as one text: a string unchanged, the strings of a list joined by "+".
std::string chordSpec(const nlohmann::json& args);

// An invalid_args refusal with `msg`.
rizodivError argError(std::string msg);
// A back-end failure as a desktop refusal: a refusal passes unchanged, any other
// failure becomes invalid_args with its text.
rizodivError operatorError(const std::exception& err);

}  // namespace rizodiv::screen
