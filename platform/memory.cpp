#include "platform/memory.h"

#include <charconv>
#include <cstdint>

#include "base/private_file.h"

namespace platform {
namespace {

constexpr std::string_view kTotalKey = "MemTotal:";
constexpr uint64_t kKiBPerGiB = uint64_t{1} << 20;
// /proc/meminfo is a few kilobytes.
constexpr size_t kMaxMeminfoBytes = 64 * 1024;

}  // namespace

int memoryGBFromMeminfo(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const size_t eol = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, eol);
    meminfo.remove_prefix(eol == std::string_view::npos ? meminfo.size() : eol + 1);
    if (!line.starts_with(kTotalKey)) continue;
    line.remove_prefix(kTotalKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kib = 0;
    const char* end = line.data() + line.size();
    auto [rest, ec] = std::from_chars(line.data(), end, kib);
    if (ec != std::errc() || std::string_view(rest, end) != " kB") return 0;
    const uint64_t gib = (kib + kKiBPerGiB - 1) / kKiBPerGiB;
    return gib > 1u << 20 ? 0 : static_cast<int>(gib);
  }
  return 0;
}

int installedMemoryGB(const std::string& path) {
  auto text = base::readFileCapped(path, kMaxMeminfoBytes);
  return text ? memoryGBFromMeminfo(*text) : 0;
}

}  // namespace platform
