// A fixed table of RE2 expressions, compiled once: each on its own, and all in one
// set, so that one pass over a text tells which of them it can meet at all.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace rizodiv::permissions {

class PatternSet {
 public:
  // Aborts on an expression that does not compile: the tables are the program's
  // own, so a typo is a build fault.
  explicit PatternSet(const std::vector<const char*>& patterns);

  size_t size() const { return each_.size(); }

  // Whether expression `i` matches somewhere in `text`.
  bool matches(size_t i, std::string_view text) const;

  // The indexes of the expressions that match `text`, in no order; nullopt when the
  // set could not tell (its memory budget ran out), and matches() must be asked of
  // each.
  std::optional<std::vector<int>> matching(std::string_view text) const;

  // The lowest index that matches `text`, asking each expression when the set
  // cannot tell.
  std::optional<size_t> firstMatch(std::string_view text) const;

 private:
  std::vector<std::unique_ptr<RE2>> each_;
  RE2::Set set_;
};

}  // namespace rizodiv::permissions
