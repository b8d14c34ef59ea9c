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

// `s` without surrounding white space; a value that starts and ends with a
// printable ASCII byte, as stored numbers do, is taken as it is.
std::string_view trimmed(std::string_view s) {
  auto printable = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return base::trimSpace(s);
}

// The shared strings, one after the other in one buffer.
class sharedStrings {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  void add(std::string_view s) {
    text_.append(s);
    ends_.push_back(text_.size());
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

class sharedStringsReader final : public officeXmlHandler {
 public:
  sharedStringsReader(sharedStrings& out, int64_t perItemLimit) : out_(out), item_(perItemLimit) {}

  bool start(const officeXmlElement& e) override {
    if (!sheetNs_(e.ns)) return true;
    if (e.local == "si") {
      item_.clear();
      inItem_ = true;
      collecting_ = false;
    } else if (e.local == "t") {
      collecting_ = inItem_;
    }
    return true;
  }
  bool end(std::string_view ns, std::string_view local) override {
    if (!sheetNs_(ns)) return true;
    if (local == "si") {
      if (!inItem_) return true;
      total_ += item_.n;
      if (total_ > kSharedStringsMaxChars ||
          static_cast<int64_t>(out_.size()) >= kSharedStringsMaxItems) {
        refusal = docExtractError{"too_large", kStringsTooLarge};
        return false;
      }
      out_.add(item_.b);
      inItem_ = false;
      collecting_ = false;
    } else if (local == "t") {
      collecting_ = false;
    }
    return true;
  }
  bool text(std::string_view text) override {
    if (collecting_) item_.put(text);
    return true;
  }

  std::optional<docExtractError> refusal;

 private:
  sharedStrings& out_;
  internedName sheetNs_{kSheetNamespace};
  docSink item_;
  bool inItem_ = false;
  bool collecting_ = false;
  int64_t total_ = 0;
};

DocStatus xlsxSharedStrings(const base::Context& ctx, byteSource& part, int64_t perItemLimit,
                            sharedStrings& out) {
  markupGuard guard(part);
  sharedStringsReader reader(out, perItemLimit);
  if (auto read = readOfficeXml(ctx, guard, kStringsUnreadable, reader); !read) return read;
  if (reader.refusal) return std::unexpected(*reader.refusal);
  return {};
}

// The relationship id of the workbook's first sheet.
class firstSheetReader final : public officeXmlHandler {
 public:
  bool start(const officeXmlElement& e) override {
    if (e.local != "sheet" || e.ns != kSheetNamespace) return true;
    id = e.attr(kOfficeRelNamespace, "id").value_or("");
    return false;
  }
  bool end(std::string_view, std::string_view) override { return true; }
  bool text(std::string_view) override { return true; }

  std::string id;
};

DocResult<std::string> firstSheetRelID(const base::Context& ctx, byteSource& part) {
  markupGuard guard(part);
  firstSheetReader reader;
  if (auto read = readOfficeXml(ctx, guard, kWorkbookUnreadable, reader); !read) {
    return std::unexpected(read.error());
  }
  return std::move(reader.id);
}

// The target of the relationship with the wanted id.
class relationshipReader final : public officeXmlHandler {
 public:
  explicit relationshipReader(std::string_view id) : id_(id) {}

  bool start(const officeXmlElement& e) override {
    if (e.local != "Relationship" || e.ns != kPackageRelNamespace || e.attr("Id") != id_) {
      return true;
    }
    target = e.attr("Target").value_or("");
    return false;
  }
  bool end(std::string_view, std::string_view) override { return true; }
  bool text(std::string_view) override { return true; }

  std::string target;

 private:
  std::string_view id_;
};

DocResult<std::string> relationshipTarget(const base::Context& ctx, byteSource& part,
                                          std::string_view id) {
  markupGuard guard(part);
  relationshipReader reader(id);
  if (auto read = readOfficeXml(ctx, guard, kRelsUnreadable, reader); !read) {
    return std::unexpected(read.error());
  }
  return std::move(reader.target);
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

// One line per row, one tab between the cells of a row.
class sheetRowsReader final : public officeXmlHandler {
 public:
  sheetRowsReader(const sharedStrings& strings, docSink& sink)
      : strings_(strings), sink_(sink), value_(sink.max), inlineText_(sink.max) {}

  bool start(const officeXmlElement& e) override {
    if (!sheetNs_(e.ns)) return true;
    const std::string_view local = e.local;
    if (local == "c") {
      const std::string_view type = e.attr("t").value_or("");
      type_ = type == "s"           ? cellType::shared
              : type == "inlineStr" ? cellType::inlineText
                                    : cellType::other;
      value_.clear();
      inlineText_.clear();
      inCell_ = true;
    } else if (local == "v") {
      inValue_ = inCell_;
    } else if (local == "is") {
      inInline_ = inCell_;
    } else if (local == "t") {
      inInlineText_ = inInline_;
    } else if (local == "row") {
      if (rowsSeen_ > 0 && !sink_.put("\n")) return false;
      cellsInRow_ = 0;
      ++rowsSeen_;
    }
    return !sink_.full;
  }

  bool end(std::string_view ns, std::string_view local) override {
    if (!sheetNs_(ns)) return true;
    if (local == "c") {
      if (++cellsSeen_ > kSheetMaxCells) {
        sink_.full = true;
        return false;
      }
      std::string_view text = value_.b;
      if (type_ == cellType::shared) {
        auto index = parseDecimal(trimmed(value_.b));
        if (index && *index >= 0 && *index < static_cast<int64_t>(strings_.size())) {
          text = strings_[static_cast<size_t>(*index)];
        }
      } else if (type_ == cellType::inlineText) {
        text = inlineText_.b;
      }
      if ((cellsInRow_ > 0 && !sink_.put("\t")) || !sink_.put(text)) return false;
      ++cellsInRow_;
      inCell_ = false;
    } else if (local == "v") {
      inValue_ = false;
    } else if (local == "is") {
      inInline_ = false;
    } else if (local == "t") {
      inInlineText_ = false;
    }
    return !sink_.full;
  }

  bool text(std::string_view text) override {
    if (inValue_) value_.put(text);
    if (inInlineText_) inlineText_.put(text);
    return !sink_.full;
  }

 private:
  const sharedStrings& strings_;
  internedName sheetNs_{kSheetNamespace};
  docSink& sink_;
  docSink value_;
  docSink inlineText_;
  bool inCell_ = false, inValue_ = false, inInline_ = false, inInlineText_ = false;
  // The cell's type as far as reading it goes.
  enum class cellType { other, shared, inlineText };
  cellType type_ = cellType::other;
  int64_t cellsInRow_ = 0, rowsSeen_ = 0, cellsSeen_ = 0;
};

DocStatus xlsxSheetRows(const base::Context& ctx, byteSource& part, const sharedStrings& strings,
                        docSink& sink) {
  markupGuard guard(part);
  sheetRowsReader rows(strings, sink);
  if (auto read = readOfficeXml(ctx, guard, kSheetUnreadable, rows); !read) return read;
  return guard.finish(sink.full);
}

}  // namespace

DocStatus xlsxText(const base::Context& ctx, std::string_view bytes, docSink& sink) {
  auto arch = openOfficeArchive(bytes);
  if (!arch) return std::unexpected(arch.error());
  officeArchive& archive = **arch;

  sharedStrings strings;
  {
    auto part = archive.open(kSharedStringsPart);
    if (!part) return std::unexpected(part.error());
    if (*part) {
      if (auto read = xlsxSharedStrings(ctx, **part, sink.max, strings); !read) return read;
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
