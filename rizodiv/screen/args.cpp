#include "rizodiv/screen/args.h"

#include <cmath>
#include <limits>

#include "base/go_format.h"
#include "base/json.h"

namespace rizodiv::screen {

std::pair<bool, double> numberValue(const nlohmann::json& value) {
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v)) return {false, 0};
    return {true, v};
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return {true, static_cast<double>(value.get<int64_t>())};
  }
  if (value.is_number_unsigned()) return {true, static_cast<double>(value.get<uint64_t>())};
  return {false, 0};
}

std::pair<bool, double> numArg(const nlohmann::json& args, const std::string& key) {
  if (!args.is_object()) return {false, 0};
  auto it = args.find(key);
  if (it == args.end()) return {false, 0};
  return numberValue(*it);
}

int64_t intArg(const nlohmann::json& args, const std::string& key, int64_t def) {
  auto [ok, v] = numArg(args, key);
  if (!ok) return def;
  double t = std::trunc(v);
  // 2^63 itself is out of range; everything below it, down to -2^63, fits.
  constexpr double kLimit = 9223372036854775808.0;
  if (t >= kLimit || t < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

int64_t clampInt(int64_t v, int64_t low, int64_t high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

bool boolArg(const nlohmann::json& args, const std::string& key, bool def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

ButtonResult parseButton(const nlohmann::json& args) {
  const std::string name = base::jsonString(args, "button");
  if (name.empty() || name == "left") return {0, std::nullopt};
  if (name == "right") return {1, std::nullopt};
  if (name == "middle") return {2, std::nullopt};
  return {0, argError("button " + base::goQuote(name) + " must be left, right or middle")};
}

std::string chordSpec(const nlohmann::json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("keys");
  if (it == args.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    if (!first) out += "+";
    out += item.get<std::string>();
    first = false;
  }
  return out;
}

rizodivError argError(std::string msg) { return {kCodeInvalidArgs, std::move(msg), 0, {}}; }

rizodivError operatorError(const std::exception& err) { return argError(err.what()); }

ScrollResult parseScroll(const nlohmann::json& args) {
  ScrollResult r;
  r.direction = base::jsonString(args, "direction");
  r.amount = static_cast<int>(clampInt(intArg(args, "amount", 3), 1, 50));
  if (r.direction == "up") r.dy = r.amount;
  else if (r.direction == "down") r.dy = -r.amount;
  else if (r.direction == "left") r.dx = r.amount;
  else if (r.direction == "right") r.dx = -r.amount;
  else {
    r.err = argError(base::sprintf("direction %q must be up, down, left or right", r.direction));
  }
  return r;
}

}  // namespace rizodiv::screen
