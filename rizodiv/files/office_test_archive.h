// Test helpers: ZIP archives written byte by byte, so tests can make Office files
// that no real writer would (sizes that lie, thousands of entries, odd names), and
// a part's bytes handed out in reads of a chosen size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rizodiv/files/office_archive.h"

namespace rizodiv::files::testing {

// Hands out its text in reads of at most `chunk` bytes.
class StringSource final : public byteSource {
 public:
  explicit StringSource(std::string text, size_t chunk = 4096)
      : text_(std::move(text)), chunk_(chunk) {}
  base::Result<size_t> read(char* buf, size_t len) override;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct ZipEntry {
  ZipEntry(std::string entryName, std::string entryData, bool deflated = true,
           std::optional<uint32_t> declared = std::nullopt)
      : name(std::move(entryName)),
        data(std::move(entryData)),
        deflate(deflated),
        declaredSize(declared) {}

  std::string name;
  std::string data;
  bool deflate = true;
  // The uncompressed size the headers declare; the true size when unset.
  std::optional<uint32_t> declaredSize;
  // General purpose flags: names are UTF-8; bit 0 would say the entry is encrypted.
  uint16_t flags = 0x0800;
};

std::string buildZip(const std::vector<ZipEntry>& entries);

// A Word document whose word/document.xml is `documentXml`.
std::string docxWith(std::string_view documentXml);
// A body of paragraphs in the WordprocessingML namespace, each one run of text.
std::string wordDocument(const std::vector<std::string>& paragraphs);

// Spreadsheet parts: a workbook with one sheet (relationship rId1 to
// worksheets/sheet1.xml), the given sheet rows XML and shared strings.
std::string sheetXml(std::string_view rowsXml);
std::string sharedStringsXml(const std::vector<std::string>& items);
std::string xlsxWith(std::string_view sheet, std::optional<std::string> sharedStrings);

}  // namespace rizodiv::files::testing
