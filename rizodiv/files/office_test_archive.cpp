#include "rizodiv/files/office_test_archive.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace rizodiv::files::testing {

namespace {

void le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

constexpr char kContentTypes[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";

}  // namespace

std::string buildZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& e : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method = e.deflate ? 8 : 0;

    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, e.flags);
    le16(out, method);
    le16(out, 0);
    le16(out, 0x21);
    le32(out, crc);
    le32(out, static_cast<uint32_t>(stored.size()));
    le32(out, size);
    le16(out, static_cast<uint32_t>(e.name.size()));
    le16(out, 0);
    out += e.name;
    out += stored;

    le32(directory, 0x02014b50);
    le16(directory, 20);
    le16(directory, 20);
    le16(directory, e.flags);
    le16(directory, method);
    le16(directory, 0);
    le16(directory, 0x21);
    le32(directory, crc);
    le32(directory, static_cast<uint32_t>(stored.size()));
    le32(directory, size);
    le16(directory, static_cast<uint32_t>(e.name.size()));
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le32(directory, 0);
    le32(directory, offset);
    directory += e.name;
  }
  const uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += directory;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint32_t>(entries.size()));
  le16(out, static_cast<uint32_t>(entries.size()));
  le32(out, static_cast<uint32_t>(directory.size()));
  le32(out, dirOffset);
  le16(out, 0);
  return out;
}

std::string docxWith(std::string_view documentXml) {
  return buildZip(
      {{"[Content_Types].xml", kContentTypes}, {"word/document.xml", std::string(documentXml)}});
}

std::string wordDocument(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& p : paragraphs) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         "<w:body>" +
         body + "</w:body></w:document>";
}

std::string sheetXml(std::string_view rowsXml) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         std::string(rowsXml) + "</sheetData></worksheet>";
}

std::string sharedStringsXml(const std::vector<std::string>& items) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  for (const std::string& s : items) out += "<si><t>" + s + "</t></si>";
  return out + "</sst>";
}

std::string xlsxWith(std::string_view sheet, std::optional<std::string> sharedStrings) {
  std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", kContentTypes},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?>)"
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
       R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name="One" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(</Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::string(sheet)},
  };
  if (sharedStrings) entries.push_back({"xl/sharedStrings.xml", *sharedStrings});
  return buildZip(entries);
}

base::Result<size_t> StringSource::read(char* buf, size_t len) {
  const size_t n = std::min({len, chunk_, text_.size() - pos_});
  text_.copy(buf, n, pos_);
  pos_ += n;
  return n;
}

}  // namespace rizodiv::files::testing
