// The reply a lane command gets when it is refused before it runs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace rizodiv {

inline nlohmann::json errorReply(std::string error) { return {{"error", std::move(error)}}; }

}  // namespace rizodiv
