#include "rizodiv/permissions/pattern_set.h"

#include <algorithm>
#include <cstdlib>

namespace rizodiv::permissions {

PatternSet::PatternSet(const std::vector<const char*>& patterns)
    : set_(RE2::Options(), RE2::UNANCHORED) {
  for (const char* pattern : patterns) {
    each_.push_back(std::make_unique<RE2>(pattern));
    if (!each_.back()->ok()) std::abort();
    if (set_.Add(pattern, nullptr) < 0) std::abort();
  }
  if (!set_.Compile()) std::abort();
}

bool PatternSet::matches(size_t i, std::string_view text) const {
  return RE2::PartialMatch(text, *each_[i]);
}

std::optional<std::vector<int>> PatternSet::matching(std::string_view text) const {
  std::vector<int> found;
  RE2::Set::ErrorInfo error{};
  if (set_.Match(text, &found, &error) || error.kind == RE2::Set::kNoError) return found;
  return std::nullopt;
}

std::optional<size_t> PatternSet::firstMatch(std::string_view text) const {
  if (auto found = matching(text)) {
    if (found->empty()) return std::nullopt;
    return static_cast<size_t>(*std::min_element(found->begin(), found->end()));
  }
  for (size_t i = 0; i < each_.size(); ++i) {
    if (matches(i, text)) return i;
  }
  return std::nullopt;
}

}  // namespace rizodiv::permissions
