// The structured patch text: reading it into file operations, and applying the
// line hunks of one update to a file's text. Pure text work: no file access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rizodiv::files {

// One hunk of an update section.
struct patchHunk {
  // The line the hunk is placed after; empty means no anchor.
  std::string anchor;
  // Whole hunk lines including their marker: ' ' context, '-' removed, '+' added.
  std::vector<std::string> lines;
  // The hunk is tied to the end of the file.
  bool eof = false;
};

// One file section of a patch.
struct patchOperation {
  // "add", "update" or "delete".
  std::string kind;
  // The virtual path exactly as written.
  std::string path;
  // The move target of an update; empty when it does not move.
  std::string destination;
  // The whole text of an added file.
  std::string content;
  std::vector<patchHunk> hunks;
};

// Limits of a patch text.
inline constexpr size_t kPatchMaxBytes = 2 * 1024 * 1024;
inline constexpr size_t kPatchMaxOperations = 128;

// Splits UTF-8 text at every line terminator (LF, VT, FF, CR, CR LF, U+001C-U+001E,
// NEL, U+2028, U+2029). A final terminator adds no empty line.
std::vector<std::string> patchSplitLines(std::string_view text);

// Reads a whole patch text; the first error ends the parse.
base::Result<std::vector<patchOperation>> parseStructuredPatch(std::string_view text);

// Applies the hunks of one update, in order, to `source`; the result carries one
// separator style (CR LF when the source has any, else LF).
base::Result<std::string> applyPatchHunks(std::string_view source,
                                          const std::vector<patchHunk>& hunks);

}  // namespace rizodiv::files
