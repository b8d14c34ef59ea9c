#include "rizodiv/retention.h"

#include <array>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/screen/thumbs.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDay = 24h;
constexpr base::Duration kThumbMaxAge = 7 * kDay;
constexpr int64_t kThumbMaxBytes = 209715200;
constexpr int64_t kActivityMaxBytes = 52428800;

constexpr std::array<std::string_view, 3> kModes = {"off", "dry-run", "on"};

// The mode's rank; -1 for a text that is no mode.
int modeRank(std::string_view mode) {
  for (size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == mode) return static_cast<int>(i);
  }
  return -1;
}

std::map<std::string, deviceKind, std::less<>> defaultKinds() {
  const deviceKind kinds[] = {
      {kKindActionThumbs, "on", kThumbMaxAge, kThumbMaxBytes, kDay, kThumbMaxAge, "on"},
      {kKindActivityLog, "on", {}, kActivityMaxBytes, {}, {}, "on"},
      {kKindAgentChromeCache, "dry-run", 14 * kDay, 0, 7 * kDay, 60 * kDay, "off"},
  };
  std::map<std::string, deviceKind, std::less<>> out;
  for (const deviceKind& k : kinds) out[k.ID] = k;
  return out;
}

std::mutex kindsMu;  // guards kinds()
std::map<std::string, deviceKind, std::less<>>& kinds() {
  static std::map<std::string, deviceKind, std::less<>> table = defaultKinds();
  return table;
}

// The age limit a policy's "ttl_s" sets for `kind`. Compared in seconds first,
// so a huge number gives the longest limit instead of overflowing.
base::Duration policyTTL(const deviceKind& kind, double seconds) {
  const double maxSeconds = std::chrono::duration<double>(kind.MaxTTL).count();
  base::Duration ttl = kind.MaxTTL;
  if (seconds < maxSeconds) {
    ttl = std::chrono::duration_cast<base::Duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
  }
  return std::max(ttl, kind.MinTTL);
}

retentionRun runOf(std::string_view id) {
  retentionRun run;
  run.kind = std::string(id);
  if (auto kind = deviceKindSnapshot(id)) run.mode = kind->Mode;
  return run;
}

}  // namespace

std::optional<deviceKind> deviceKindSnapshot(std::string_view id) {
  std::lock_guard lock(kindsMu);
  auto it = kinds().find(id);
  if (it == kinds().end()) return std::nullopt;
  return it->second;
}

void resetDeviceKinds() {
  std::lock_guard lock(kindsMu);
  kinds() = defaultKinds();
}

thumbLimit thumbLimits() {
  auto kind = deviceKindSnapshot(kKindActionThumbs);
  if (kind && kind->TTL > base::Duration::zero() && kind->TTL <= kThumbMaxAge &&
      kind->MaxBytes > 0 && kind->MaxBytes <= kThumbMaxBytes) {
    return {kind->TTL, kind->MaxBytes};
  }
  return {kThumbMaxAge, kThumbMaxBytes};
}

int64_t activityLogLimit() {
  auto kind = deviceKindSnapshot(kKindActivityLog);
  if (kind && kind->MaxBytes > 0 && kind->MaxBytes <= kActivityMaxBytes) return kind->MaxBytes;
  return kActivityMaxBytes;
}

void applyRetentionPolicy(App& app, const nlohmann::json& msg) {
  (void)app;
  auto given = msg.find("kinds");
  if (given == msg.end() || !given->is_object()) return;
  std::lock_guard lock(kindsMu);
  for (const auto& [id, entry] : given->items()) {
    auto it = kinds().find(id);
    if (it == kinds().end() || !entry.is_object()) continue;
    deviceKind& kind = it->second;
    if (auto mode = entry.find("mode"); mode != entry.end() && mode->is_string()) {
      const int rank = modeRank(mode->get<std::string>());
      if (rank >= 0 && rank >= modeRank(kind.MinMode)) kind.Mode = mode->get<std::string>();
    }
    if (auto ttl = entry.find("ttl_s"); ttl != entry.end() && ttl->is_number()) {
      const double seconds = ttl->get<double>();
      if (seconds > 0 && kind.MaxTTL > base::Duration::zero()) kind.TTL = policyTTL(kind, seconds);
    }
  }
}

std::optional<std::string> retentionReport(const std::vector<retentionRun>& runs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const retentionRun& r : runs) {
    if (r.candidates <= 0 && r.errors <= 0) continue;
    list.push_back({{"kind", r.kind},
                    {"mode", r.mode},
                    {"candidates", r.candidates},
                    {"acted", r.acted},
                    {"errors", r.errors},
                    {"bytes", r.bytes}});
  }
  if (list.empty()) return std::nullopt;
  auto bytes = base::dumpJson(
      nlohmann::ordered_json{{"type", msg::kRetentionReport}, {"runs", std::move(list)}});
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::vector<retentionRun> retentionTick(App& app, base::TimePoint now) {
  std::vector<retentionRun> runs;

  retentionRun thumbs = runOf(kKindActionThumbs);
  if (const std::string dir = screen::thumbDir(); !dir.empty()) {
    const thumbLimit limits = thumbLimits();
    thumbs.candidates = thumbs.acted =
        screen::pruneThumbs(dir, now, limits.maxAge, limits.maxBytes);
  }
  runs.push_back(std::move(thumbs));

  retentionRun activity = runOf(kKindActivityLog);
  const ActivityRotations rotated = takeActivityRotations();
  activity.candidates = activity.acted = static_cast<int64_t>(rotated.rotations);
  activity.bytes = static_cast<int64_t>(rotated.removedBytes);
  runs.push_back(std::move(activity));

  // The agent Chrome cache is never trimmed here, whatever its mode.
  runs.push_back(runOf(kKindAgentChromeCache));

  if (auto report = retentionReport(runs)) {
    std::shared_ptr<wsWriter> writer;
    {
      std::lock_guard lock(app.mu);
      writer = app.ws;
    }
    if (writer && !writer->isClosed()) writer->sendControl(std::move(*report));
  }
  for (const retentionRun& r : runs) {
    if (r.candidates <= 0 && r.errors <= 0) continue;
    base::logf("retention: %s mode=%s candidates=%d acted=%d errors=%d bytes=%d", r.kind, r.mode,
               r.candidates, r.acted, r.errors, r.bytes);
  }
  return runs;
}

void retentionSweeper(App& app, const base::ContextPtr& ctx) {
  base::Ticker ticker(*app.clock, kRetentionPeriod);
  while (ticker.wait(*ctx)) (void)retentionTick(app, app.clock->now());
  ticker.stop();
}

}  // namespace rizodiv
