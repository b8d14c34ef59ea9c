#include "rizodiv/files/patch_format.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace rizodiv::files {

namespace {

constexpr std::string_view kBeginLine = "*** Begin Patch";
constexpr std::string_view kEndLine = "*** End Patch";
constexpr std::string_view kAddPrefix = "*** Add File: ";
constexpr std::string_view kUpdatePrefix = "*** Update File: ";
constexpr std::string_view kDeletePrefix = "*** Delete File: ";
constexpr std::string_view kMovePrefix = "*** Move to: ";
constexpr std::string_view kEndOfFileLine = "*** End of File";
constexpr std::string_view kSectionPrefix = "*** ";

constexpr char kErrTooLarge[] = "patch exceeds size limit or is not UTF-8";
constexpr char kErrEnvelope[] = "expected *** Begin Patch and *** End Patch envelope";
constexpr char kErrDirective[] = "invalid file directive at line {}";
constexpr char kErrPath[] = "invalid patch path";
constexpr char kErrAddLine[] = "Add File lines must start with +";
constexpr char kErrMove[] = "empty move destination";
constexpr char kErrHunkLine[] = "invalid hunk line {}";
constexpr char kErrEmptyHunk[] = "empty update hunk";
constexpr char kErrUpdateEmpty[] = "Update File requires a hunk or move";
constexpr char kErrTooMany[] = "too many file operations";
constexpr char kErrNoOps[] = "patch contains no operations";
constexpr char kErrSourceUtf8[] = "patch source must be UTF-8 text";
constexpr char kErrSection[] = "section context missing or ambiguous";
constexpr char kErrHunkContext[] = "hunk context missing or ambiguous; supply more context";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Length of the line terminator that starts at `i`, 0 when none does.
size_t terminatorAt(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
      return 1;
    case 0xc2:  // NEL
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xe2:  // LINE SEPARATOR, PARAGRAPH SEPARATOR
      if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
           static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
        return 3;
      }
      return 0;
    default:
      return 0;
  }
}

bool validPatchPath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos &&
         path.find('\r') == std::string_view::npos;
}

// All positions p >= from where `needle` matches lines[p..]; stops after two.
size_t countMatches(const std::vector<std::string>& lines, const std::vector<std::string>& needle,
                    size_t from, size_t onlyAt, bool restrict, size_t& first) {
  size_t found = 0;
  if (needle.size() > lines.size()) return 0;
  size_t last = lines.size() - needle.size();
  for (size_t p = from; p <= last && found < 2; ++p) {
    if (restrict && p != onlyAt) continue;
    bool match = true;
    for (size_t k = 0; k < needle.size() && match; ++k) match = lines[p + k] == needle[k];
    if (match) {
      if (found == 0) first = p;
      ++found;
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> patchSplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t term = terminatorAt(text, i);
    if (term == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += term;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

base::Result<std::vector<patchOperation>> parseStructuredPatch(std::string_view text) {
  if (text.size() > kPatchMaxBytes || !base::isValidUtf8(text)) return base::fail(kErrTooLarge);
  std::vector<std::string> lines = patchSplitLines(text);
  if (lines.size() < 2 || lines.front() != kBeginLine || lines.back() != kEndLine) {
    return base::fail(kErrEnvelope);
  }
  const size_t last = lines.size() - 1;  // index of the end line
  auto sectionEnds = [&](size_t i) { return i >= last || startsWith(lines[i], kSectionPrefix); };

  std::vector<patchOperation> ops;
  size_t i = 1;
  while (i < last) {
    const std::string& line = lines[i];
    patchOperation op;
    if (startsWith(line, kAddPrefix)) {
      op.kind = "add";
      op.path = line.substr(kAddPrefix.size());
      if (!validPatchPath(op.path)) return base::fail(kErrPath);
      ++i;
      for (; !sectionEnds(i); ++i) {
        if (lines[i].empty() || lines[i][0] != '+') return base::fail(kErrAddLine);
        op.content.append(lines[i], 1);
        op.content.push_back('\n');
      }
    } else if (startsWith(line, kUpdatePrefix)) {
      op.kind = "update";
      op.path = line.substr(kUpdatePrefix.size());
      if (!validPatchPath(op.path)) return base::fail(kErrPath);
      ++i;
      if (i < last && startsWith(lines[i], kMovePrefix)) {
        op.destination = lines[i].substr(kMovePrefix.size());
        if (op.destination.empty()) return base::fail(kErrMove);
        ++i;
      }
      while (i < last && (lines[i] == "@@" || startsWith(lines[i], "@@ "))) {
        patchHunk hunk;
        if (lines[i].size() > 3) hunk.anchor = lines[i].substr(3);
        ++i;
        for (; i < last && !startsWith(lines[i], kSectionPrefix) && !startsWith(lines[i], "@@");
             ++i) {
          char marker = lines[i].empty() ? '\0' : lines[i][0];
          if (marker != ' ' && marker != '+' && marker != '-') {
            return base::fail(fmt::format(kErrHunkLine, i + 1));
          }
          hunk.lines.push_back(lines[i]);
        }
        if (i < last && lines[i] == kEndOfFileLine) {
          hunk.eof = true;
          ++i;
        }
        if (hunk.lines.empty()) return base::fail(kErrEmptyHunk);
        op.hunks.push_back(std::move(hunk));
      }
      if (op.hunks.empty() && op.destination.empty()) return base::fail(kErrUpdateEmpty);
    } else if (startsWith(line, kDeletePrefix)) {
      op.kind = "delete";
      op.path = line.substr(kDeletePrefix.size());
      if (!validPatchPath(op.path)) return base::fail(kErrPath);
      ++i;
    } else {
      return base::fail(fmt::format(kErrDirective, i + 1));
    }
    ops.push_back(std::move(op));
    if (ops.size() > kPatchMaxOperations) return base::fail(kErrTooMany);
  }
  if (ops.empty()) return base::fail(kErrNoOps);
  return ops;
}

base::Result<std::string> applyPatchHunks(std::string_view source,
                                          const std::vector<patchHunk>& hunks) {
  if (!base::isValidUtf8(source)) return base::fail(kErrSourceUtf8);
  const std::string_view sep =
      source.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : "\n";
  const bool endsWithTerminator =
      !source.empty() && (source.back() == '\n' || source.back() == '\r');
  std::vector<std::string> lines = patchSplitLines(source);

  size_t cursor = 0;
  for (const patchHunk& hunk : hunks) {
    if (!hunk.anchor.empty()) {
      size_t at = 0;
      size_t found = 0;
      for (size_t p = cursor; p < lines.size() && found < 2; ++p) {
        if (lines[p] == hunk.anchor) {
          if (found == 0) at = p;
          ++found;
        }
      }
      if (found != 1) return base::fail(kErrSection);
      cursor = at + 1;
    }
    std::vector<std::string> oldLines;
    std::vector<std::string> newLines;
    for (const std::string& l : hunk.lines) {
      if (l.empty()) continue;  // the parser never yields one
      if (l[0] == ' ' || l[0] == '-') oldLines.push_back(l.substr(1));
      if (l[0] == ' ' || l[0] == '+') newLines.push_back(l.substr(1));
    }
    size_t pos = 0;
    if (!oldLines.empty()) {
      size_t endPos = lines.size() >= oldLines.size() ? lines.size() - oldLines.size() : 0;
      if (countMatches(lines, oldLines, cursor, endPos, hunk.eof, pos) != 1) {
        return base::fail(kErrHunkContext);
      }
    } else {
      pos = hunk.eof ? lines.size() : cursor;
    }
    auto first = lines.begin() + static_cast<std::ptrdiff_t>(pos);
    auto erased = lines.erase(first, first + static_cast<std::ptrdiff_t>(oldLines.size()));
    lines.insert(erased, newLines.begin(), newLines.end());
    cursor = pos + newLines.size();
  }

  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out.append(sep);
    out.append(lines[k]);
  }
  if (endsWithTerminator && !lines.empty()) out.append(sep);
  return out;
}

}  // namespace rizodiv::files
