// The "rizodiv_screenshot" arguments and the all-display composite.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

struct shotArgs {
  uint32_t displayID = 0;
  bool hasDisplay = false;
  std::optional<nlohmann::json> region;
  std::string target = "auto";
  uint32_t windowID = 0;
  int64_t maxPixels = 1150000;
  std::string format = "jpeg";
  int quality = 85;
  int64_t waitMS = 0;
};

struct shotArgsResult {
  shotArgs args;
  std::optional<rizodivError> err;
};
shotArgsResult parseShotArgs(const nlohmann::json& cmd);

// Where one display lies in the composite, in composite pixels.
struct compositeTile {
  uint32_t ID = 0;
  int X = 0, Y = 0, W = 0, H = 0;
};
struct composite {
  Frame frame;
  std::vector<compositeTile> tiles;
  std::vector<uint32_t> missing;
  double scale = 1;
};
using captureFn = std::function<OpResult<Frame>(const CaptureRequest&)>;
// All displays laid into one picture within `budget` pixels; a display that
// cannot be captured stays black and is listed as missing.
OpResult<composite> composeAll(const std::vector<Display>& displays, int64_t budget,
                               const std::string& format, int quality, const captureFn& capture);

}  // namespace rizodiv::screen
