// Spreadsheets: the first sheet of the workbook, with its shared strings, as one
// line per row and one tab between cells. Values appear as stored: no number
// formats, booleans as 0 or 1, formulas as their cached value.
#include <charconv>
#include <string>
#include <vector>

#include "base/strings.h"
#include "internal/deployment/url.h"
#include "rizodiv/files/markup_guard.h"
#include "rizodiv/files/office_archive.h"
#include "rizodiv/files/office_readers.h"
#include "rizodiv/files/office_xml.h"

namespace rizodiv::files {

namespace {

constexpr char kSharedStringsPart[] = "xl/sharedStrings.xml";
constexpr char kWorkbookPart[] = "xl/workbook.xml";
constexpr char kWorkbookRelsPart[] = "xl/_rels/workbook.xml.rels";
constexpr char kDefaultSheetPart[] = "xl/worksheets/sheet1.xml";

constexpr char kNoFirstSheet[] = "The spreadsheet has no first sheet.";
constexpr char kSheetUnreadable[] = "The spreadsheet could not be read.";
constexpr char kStringsUnreadable[] = "The spreadsheet strings could not be read.";
constexpr char kStringsTooLarge[] = "The spreadsheet's text is too large to read.";
constexpr char kWorkbookUnreadable[] = "The workbook could not be read.";
constexpr char kRelsUnreadable[] = "The workbook relationships could not be read.";

using Kind = officeXmlReader::Kind;

// strconv.Atoi: an optional sign, then decimal digits, fitting 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

DocResult<std::vector<std::string>> xlsxSharedStrings(const base::Context& ctx, byteSource& part,
                                                      int64_t perItemLimit) {
  markupGuard guard(part);
  officeXmlReader xml(ctx, guard, kStringsUnreadable);
  std::vector<std::string> strings;
  std::optional<docSink> item;
  bool collecting = false;
  int64_t total = 0;
  for (;;) {
    auto more = xml.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return strings;
    if (xml.kind() == Kind::text) {
      if (collecting && item) item->put(xml.text());
      continue;
    }
    if (xml.ns() != kSheetNamespace) continue;
    if (xml.local() == "si") {
      if (xml.kind() == Kind::start) {
        item.emplace();
        item->max = perItemLimit;
        collecting = false;
      } else if (item) {
        total += item->n;
        if (total > kSharedStringsMaxChars ||
            static_cast<int64_t>(strings.size()) >= kSharedStringsMaxItems) {
          return std::unexpected(docExtractError{"too_large", kStringsTooLarge});
        }
        strings.push_back(std::move(item->b));
        item.reset();
        collecting = false;
      }
    } else if (xml.local() == "t") {
      collecting = xml.kind() == Kind::start && item.has_value();
    }
  }
}

DocResult<std::string> firstSheetRelID(const base::Context& ctx, byteSource& part) {
  markupGuard guard(part);
  officeXmlReader xml(ctx, guard, kWorkbookUnreadable);
  for (;;) {
    auto more = xml.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::string();
    if (xml.is(Kind::start, kSheetNamespace, "sheet")) {
      return std::string(xml.attr(kOfficeRelNamespace, "id").value_or(""));
    }
  }
}

DocResult<std::string> relationshipTarget(const base::Context& ctx, byteSource& part,
                                          std::string_view id) {
  markupGuard guard(part);
  officeXmlReader xml(ctx, guard, kRelsUnreadable);
  for (;;) {
    auto more = xml.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::string();
    if (xml.is(Kind::start, kPackageRelNamespace, "Relationship") && xml.attr("Id") == id) {
      return std::string(xml.attr("Target").value_or(""));
    }
  }
}

DocResult<std::string> xlsxFirstSheetPart(const base::Context& ctx, officeArchive& arch) {
  auto workbook = arch.open(kWorkbookPart);
  if (!workbook) return std::unexpected(workbook.error());
  if (!*workbook) return std::string(kDefaultSheetPart);
  auto id = firstSheetRelID(ctx, **workbook);
  workbook->reset();
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return std::string(kDefaultSheetPart);

  auto rels = arch.open(kWorkbookRelsPart);
  if (!rels) return std::unexpected(rels.error());
  if (!*rels) return std::string(kDefaultSheetPart);
  auto target = relationshipTarget(ctx, **rels, *id);
  rels->reset();
  if (!target) return std::unexpected(target.error());
  if (target->empty()) return std::string(kDefaultSheetPart);
  if (target->front() == '/') return target->substr(1);
  return deployment::cleanPath("xl/" + *target);
}

DocStatus xlsxSheetRows(const base::Context& ctx, byteSource& part,
                        const std::vector<std::string>& strings, docSink& sink) {
  markupGuard guard(part);
  {
    officeXmlReader xml(ctx, guard, kSheetUnreadable);
    docSink value(sink.max);
    docSink inlineText(sink.max);
    bool inCell = false, inValue = false, inInline = false, inInlineText = false;
    std::string type;
    int64_t cellsInRow = 0, rowsSeen = 0, cellsSeen = 0;
    for (bool stop = false; !stop && !sink.full;) {
      auto more = xml.next();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (xml.kind() == Kind::text) {
        if (inValue) value.put(xml.text());
        if (inInlineText) inlineText.put(xml.text());
        continue;
      }
      if (xml.ns() != kSheetNamespace) continue;
      std::string_view local = xml.local();
      if (xml.kind() == Kind::start) {
        if (local == "c") {
          type.assign(xml.attr("t").value_or(""));
          value.clear();
          inlineText.clear();
          inCell = true;
        } else if (local == "v") {
          inValue = inCell;
        } else if (local == "is") {
          inInline = inCell;
        } else if (local == "t") {
          inInlineText = inInline;
        } else if (local == "row") {
          if (rowsSeen > 0 && !sink.put("\n")) stop = true;
          cellsInRow = 0;
          ++rowsSeen;
        }
        continue;
      }
      if (local == "c") {
        if (++cellsSeen > kSheetMaxCells) {
          sink.full = true;
          break;
        }
        std::string_view text = value.b;
        if (type == "s") {
          auto index = parseDecimal(base::trimSpace(value.b));
          if (index && *index >= 0 && *index < static_cast<int64_t>(strings.size())) {
            text = strings[static_cast<size_t>(*index)];
          }
        } else if (type == "inlineStr") {
          text = inlineText.b;
        }
        if ((cellsInRow > 0 && !sink.put("\t")) || !sink.put(text)) stop = true;
        ++cellsInRow;
        inCell = false;
      } else if (local == "v") {
        inValue = false;
      } else if (local == "is") {
        inInline = false;
      } else if (local == "t") {
        inInlineText = false;
      }
    }
  }
  return guard.finish(sink.full);
}

}  // namespace

DocStatus xlsxText(const base::Context& ctx, std::string_view bytes, docSink& sink) {
  auto arch = openOfficeArchive(bytes);
  if (!arch) return std::unexpected(arch.error());
  officeArchive& archive = **arch;

  std::vector<std::string> strings;
  {
    auto part = archive.open(kSharedStringsPart);
    if (!part) return std::unexpected(part.error());
    if (*part) {
      auto read = xlsxSharedStrings(ctx, **part, sink.max);
      if (!read) return std::unexpected(read.error());
      strings = std::move(*read);
    }
  }

  auto sheetName = xlsxFirstSheetPart(ctx, archive);
  if (!sheetName) return std::unexpected(sheetName.error());
  auto sheet = archive.open(*sheetName);
  if (!sheet) return std::unexpected(sheet.error());
  if (!*sheet) return std::unexpected(docExtractError{"unreadable", kNoFirstSheet});
  sink.reserveFor((*sheet)->declaredSize());
  return xlsxSheetRows(ctx, **sheet, strings, sink);
}

}  // namespace rizodiv::files
