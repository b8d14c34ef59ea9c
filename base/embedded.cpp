#include "base/embedded.h"

#include <algorithm>

#include "base/embedded_table.h"

// The bounds of the "rizodiv_embedded" section, defined by the linker when at
// least one embedded set is linked in; weak so that a program that links none
// still links and sees an empty registry.
extern "C" {
[[gnu::weak]] extern const base::embedded_table::Table __start_rizodiv_embedded[];
[[gnu::weak]] extern const base::embedded_table::Table __stop_rizodiv_embedded[];
}

namespace base {
namespace {

bool byPath(const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }

// Every linked file, sorted by path. When two sets hold the same path, the one
// linked first wins.
const std::vector<EmbeddedFile>& registry() {
  static const std::vector<EmbeddedFile> files = [] {
    std::vector<EmbeddedFile> all;
    for (const embedded_table::Table* table = __start_rizodiv_embedded;
         table != __stop_rizodiv_embedded; ++table) {
      for (std::size_t i = 0; i < table->count; ++i) {
        const embedded_table::Entry& entry = table->entries[i];
        all.push_back({entry.path, std::string_view(entry.begin, entry.end - entry.begin)});
      }
    }
    std::stable_sort(all.begin(), all.end(), byPath);
    all.erase(
        std::unique(all.begin(), all.end(),
                    [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path == b.path; }),
        all.end());
    return all;
  }();
  return files;
}

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view path) {
  const std::vector<EmbeddedFile>& files = registry();
  const auto it = std::lower_bound(files.begin(), files.end(), EmbeddedFile{path, {}}, byPath);
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<EmbeddedFile> embeddedFiles(std::string_view prefix) {
  const std::vector<EmbeddedFile>& files = registry();
  std::vector<EmbeddedFile> out;
  for (auto it = std::lower_bound(files.begin(), files.end(), EmbeddedFile{prefix, {}}, byPath);
       it != files.end() && it->path.starts_with(prefix); ++it) {
    out.push_back(*it);
  }
  return out;
}

}  // namespace base
