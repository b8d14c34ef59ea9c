// The layout shared by base/embedded.cpp and the tables that cmake/embed.cmake
// generates; nothing else includes it.
//
// Each embedded set places one `Table` in the linker section "rizodiv_embedded".
// The linker gathers those into one array that the registry walks, so a set is
// found without any code running at start-up and without naming it anywhere.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::embedded_table {

struct Entry {
  std::string_view path;
  const char* begin;
  const char* end;
};

struct Table {
  const Entry* entries;
  std::size_t count;
};

}  // namespace base::embedded_table
