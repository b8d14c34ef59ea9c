// Our text of Office files made by real writers (pandoc, LibreOffice, openpyxl,
// xlsxwriter), compared with what other readers (pandoc, docx2txt, xlsx2csv) made
// of the same files. testdata/documents/make_fixtures.sh remakes both.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/files/doc_extract.h"

namespace rizodiv::files {
namespace {

using Lines = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RIZODIV_DOCUMENTS_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

docText extract(const std::string& name) {
  const std::string path = std::string(RIZODIV_DOCUMENTS_TESTDATA) + "/" + name;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << name;
  auto got = extractDocumentText(*base::background(), name, fd.get(), kDocMaxCharsDefault);
  EXPECT_TRUE(got.has_value()) << name << ": " << (got ? "" : got.error().msg);
  return got.value_or(docText{});
}

// Runs of white space become one space; the ends are trimmed.
std::string normalise(std::string_view s) {
  std::string out;
  bool space = false;
  for (std::string_view rest = base::trimSpace(s); !rest.empty();) {
    size_t n = base::decodeRune(rest).size;
    if (base::trimSpace(rest.substr(0, n)).empty()) {
      space = true;
    } else {
      if (space) out += ' ';
      space = false;
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The non-empty paragraphs, white space normalised.
Lines paragraphs(std::string_view text) {
  Lines out;
  for (const std::string& line : split(text, '\n')) {
    std::string p = normalise(line);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// docx2txt leaves numeric character references such as &#39; as it found them.
std::string decodeNumericReferences(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t end = s.find(';', i);
    if (s.substr(i, 2) == "&#" && end != std::string_view::npos && end - i <= 9 && end > i + 2 &&
        s.substr(i + 2, end - i - 2).find_first_not_of("0123456789") == std::string_view::npos) {
      base::appendRune(
          out, static_cast<char32_t>(std::stoul(std::string(s.substr(i + 2, end - i - 2)))));
      i = end + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A number in the 15 significant digits of the General format that other readers
// show: writers store 99.99 as 99.98999999999999, and we show what is stored.
std::string generalNumber(const std::string& cell) {
  if (cell.empty() || cell.find_first_not_of("0123456789.-+eE") != std::string::npos) return cell;
  char* end = nullptr;
  double v = std::strtod(cell.c_str(), &end);
  if (end != cell.c_str() + cell.size()) return cell;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Rows of non-empty cells; rows without any are left out. Our reader does not
// fill columns skipped by cell references, other readers do, so empty cells are
// not compared here (the reader tests pin them down).
Rows cells(const std::vector<std::vector<std::string>>& table) {
  Rows out;
  for (const auto& row : table) {
    std::vector<std::string> kept;
    for (const std::string& cell : row) {
      std::string c = generalNumber(normalise(cell));
      if (!c.empty()) kept.push_back(c);
    }
    if (!kept.empty()) out.push_back(kept);
  }
  return out;
}

Rows ourRows(std::string_view text) {
  std::vector<std::vector<std::string>> table;
  for (const std::string& line : split(text, '\n')) table.push_back(split(line, '\t'));
  return cells(table);
}

// RFC 4180 as xlsx2csv writes it: quoted fields with doubled quotes inside.
Rows csvRows(std::string_view csv) {
  std::vector<std::vector<std::string>> table(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    char c = csv[i];
    if (quoted) {
      if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      table.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      table.back().push_back(std::move(field));
      field.clear();
      table.emplace_back();
    } else {
      field += c;
    }
  }
  table.back().push_back(field);
  return cells(table);
}

TEST(OfficeWritersTest, WordDocumentsMatchOtherReaders) {
  for (const std::string name : {"letter-pandoc.docx", "letter-libreoffice.docx"}) {
    docText got = extract(name);
    EXPECT_EQ(got.format, "docx");
    EXPECT_FALSE(got.truncated);
    const Lines ours = paragraphs(got.text);
    EXPECT_EQ(ours.size(), 6u) << name;
    EXPECT_EQ(ours, paragraphs(fixture(name + ".pandoc.txt"))) << name << " against pandoc";
    EXPECT_EQ(ours, paragraphs(decodeNumericReferences(fixture(name + ".docx2txt.txt"))))
        << name << " against docx2txt";
  }
}

TEST(OfficeWritersTest, ParagraphsAreSeparatedByOneLineFeed) {
  docText got = extract("letter-pandoc.docx");
  EXPECT_EQ(split(got.text, '\n')[0], "Quarterly notes");
  EXPECT_EQ(split(got.text, '\n')[1],
            "The first paragraph has bold words, italic words and code inside one sentence, so "
            "a writer splits it into several runs.");
  EXPECT_EQ(got.chars, static_cast<int64_t>(base::countRunes(got.text)));
}

TEST(OfficeWritersTest, SpreadsheetsMatchOtherReaders) {
  for (const std::string name : {"table-libreoffice.xlsx", "table-openpyxl.xlsx",
                                 "table-xlsxwriter.xlsx", "table-xlsxwriter-inline.xlsx"}) {
    docText got = extract(name);
    EXPECT_EQ(got.format, "xlsx");
    EXPECT_FALSE(got.truncated);
    const Rows ours = ourRows(got.text);
    EXPECT_EQ(ours.size(), 7u) << name;
    EXPECT_EQ(ours, csvRows(fixture(name + ".xlsx2csv.csv"))) << name << " against xlsx2csv";
  }
}

TEST(OfficeWritersTest, SpreadsheetTextIsRowsOfTabbedCells) {
  // Inline strings, numbers as stored, a skipped column not filled in.
  EXPECT_EQ(extract("table-xlsxwriter-inline.xlsx").text,
            "Item\tQuantity\tPrice\tNotes\n"
            "Apples\t12\t0.5\tRed, crisp\n"
            "Pears\t7\t1.25\n"
            "\u0218erve\u021bele\t100\t3.75\tAmbalaj de h\u00e2rtie\n"
            "\u6f22\u5b57\t1\t99.98999999999999\twide characters\n"
            "Empty middle\t2\tafter a gap\n"
            "Total\t120\t105.49\tquoted \"text\" here");
}

}  // namespace
}  // namespace rizodiv::files
