// What an input action answers once it is done, and the activity entry every
// desktop action that is not quiet leaves.
#include <cstdio>

#include "base/json.h"
#include "base/utf8.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/screenshots.h"

namespace rizodiv::screen {
namespace {

constexpr int64_t kDefaultSettleMS = 500;
constexpr int64_t kMaxSettleMS = 5000;
constexpr size_t kLoggedTextRunes = 200;

// Where the reply of a successful action says its screenshot could not be taken.
void shotFailed(nlohmann::json& reply, const nlohmann::json& cursor, const rizodivError& err) {
  reply["cursor"] = cursor;
  reply["screenshot_error"] = err.Msg;
  reply["screenshot_error_code"] = err.Code;
}

}  // namespace

nlohmann::json rizodivController::frontmostBlock() const {
  AppInfo front = op_->FrontmostApp();
  return {{"name", front.Name}, {"bundle_id", front.BundleID}};
}

std::optional<Display> rizodivController::displayByMapping(const captureMapping& m) const {
  auto displays = op_->Displays();
  if (!displays.value) return std::nullopt;
  for (const Display& d : *displays.value) {
    if (d.ID == m.DisplayID) return d;
  }
  return std::nullopt;
}

nlohmann::json rizodivController::actionResult(const base::ContextPtr& ctx,
                                               const nlohmann::json& args,
                                               nlohmann::json performed,
                                               const rizodivAction& row) {
  nlohmann::json reply = {
      {"ok", true}, {"performed", std::move(performed)}, {"frontmost_app", frontmostBlock()}};
  if (auto m = currentMapping(); !m.err && m.value) {
    if (auto d = displayByMapping(*m.value)) {
      reply["screen"] = {
          {"display_id", d->ID}, {"logical_w", d->W}, {"logical_h", d->H}, {"scale", d->Scale}};
    }
  }
  if (!boolArg(args, "screenshot_after", row.shotDefault)) {
    reply["cursor"] = cursorBlock();
    return reply;
  }
  const int64_t settle = clampInt(intArg(args, "settle_ms", kDefaultSettleMS), 0, kMaxSettleMS);
  if (settle > 0 && !sleep(ctx, std::chrono::milliseconds(settle))) {
    shotFailed(reply, cursorBlock(), cancelError());
    return reply;
  }
  auto parsed = parseShotArgs(args);
  if (parsed.err) {
    shotFailed(reply, cursorBlock(), *parsed.err);
    return reply;
  }
  // The settle time stands in for a wait, and the shot shows the whole target.
  parsed.args.region.reset();
  parsed.args.waitMS = 0;
  auto block = captureBlock(parsed.args);
  if (block.err || !block.value) {
    shotFailed(reply, cursorBlock(), block.err ? *block.err : errCaptureFailed());
    return reply;
  }
  for (auto& [key, value] : block.value->items()) reply[key] = std::move(value);
  return reply;
}

void rizodivController::logAction(const std::string& action, const nlohmann::json& args,
                                  const nlohmann::json& reply, const std::string& thumb,
                                  const rizodivAction& row) {
  if (app_ == nullptr) return;
  std::string status = base::jsonString(reply, "code");
  if (status.empty()) status = base::jsonString(reply, "error");
  if (status.empty()) status = "ok";
  const std::string front = op_->FrontmostApp().Name;
  std::string detail;
  if (row.verb == "text") {
    detail = std::string(base::cutRunes(base::jsonString(args, "text"), kLoggedTextRunes));
  } else if (row.verb == "chord") {
    detail = chordSpec(args);
  } else if (row.verb == "point") {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.0f,%.0f) ", numArg(args, "x").second,
                  numArg(args, "y").second);
    detail = buf + front;
  }
  addLogFullThumbWho(*app_, action, front, status, detail,
                     {std::nullopt, thumb, permissions::requesterFromCmd(args)});
}

}  // namespace rizodiv::screen
