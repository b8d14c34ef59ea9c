#include "rizodiv/files/office_readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rizodiv/files/office_test_archive.h"

namespace rizodiv::files {
namespace {

using testing::buildZip;
using testing::docxWith;
using testing::sharedStringsXml;
using testing::sheetXml;
using testing::wordDocument;
using testing::xlsxWith;
using testing::ZipEntry;

constexpr char kW[] = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

std::string repeated(size_t n, char c = 'x') { return std::string(n, c); }
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Just over 10 MiB of elements that carry no text, in few tokens.
std::string overTenMiBOfRuns() {
  return repeat("<w:r w:rsidR=\"" + repeated(1000, '0') + "\"/>", (10 << 20) / 1000 + 100);
}

std::string body(std::string_view inner) {
  return std::string(R"(<w:document )") + kW + "><w:body>" + std::string(inner) +
         "</w:body></w:document>";
}

struct Outcome {
  std::string text;
  bool full = false;
  std::string code;
  std::string msg;
};

Outcome docx(const std::string& bytes, int64_t max = 100256,
             const base::ContextPtr& ctx = base::background()) {
  docSink sink(max);
  auto done = docxText(*ctx, bytes, sink);
  if (!done) return {sink.b, sink.full, done.error().code, done.error().msg};
  return {sink.b, sink.full, "", ""};
}

Outcome xlsx(const std::string& bytes, int64_t max = 100256) {
  docSink sink(max);
  auto done = xlsxText(*base::background(), bytes, sink);
  if (!done) return {sink.b, sink.full, done.error().code, done.error().msg};
  return {sink.b, sink.full, "", ""};
}

// --- Word documents ---

TEST(DocxTextTest, ParagraphsAndRuns) {
  struct Case {
    const char* what;
    std::string inner;
    std::string want;
  };
  const Case cases[] = {
      {"empty paragraph between",
       "<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>B</w:t></w:r></w:p>", "A\n\nB"},
      {"word split over runs",
       "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">lo </w:t></w:r></w:p>",
       "Hello "},
      {"entities and character references",
       "<w:p><w:r><w:t>&amp;&lt;&#x41;&#233;</w:t></w:r></w:p>", "&<A\u00e9"},
      {"CDATA in a text element", "<w:p><w:r><w:t><![CDATA[a<b]]></w:t></w:r></w:p>", "a<b"},
      {"other elements add nothing",
       "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:tab/>"
       "<w:t>kept</w:t></w:r>loose</w:p>",
       "kept"},
      {"text of other namespaces", "<w:p><w:r><x:t xmlns:x=\"urn:other\">no</x:t></w:r></w:p>", ""},
  };
  for (const Case& c : cases) {
    Outcome got = docx(docxWith(body(c.inner)));
    EXPECT_EQ(got.code, "") << c.what << ": " << got.msg;
    EXPECT_EQ(got.text, c.want) << c.what;
  }
}

TEST(DocxTextTest, ElementsAreMatchedByNamespaceNotPrefix) {
  const std::string otherPrefix =
      R"(<doc:document xmlns:doc="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      "<doc:body><doc:p><doc:r><doc:t>yes</doc:t></doc:r></doc:p></doc:body></doc:document>";
  EXPECT_EQ(docx(docxWith(otherPrefix)).text, "yes");

  // The strict form of the standard: same prefix, other namespace; nothing matches.
  const std::string strict =
      R"(<w:document xmlns:w="http://purl.oclc.org/ooxml/wordprocessingml/main">)"
      "<w:body><w:p><w:r><w:t>strict</w:t></w:r></w:p></w:body></w:document>";
  Outcome got = docx(docxWith(strict));
  EXPECT_EQ(got.code, "");
  EXPECT_EQ(got.text, "");

  // The word prefix bound to another namespace inside a run, and its own again after it;
  // a prefix bound to nothing, and the word names in no namespace at all.
  const std::string rebound = body(
      "<w:p><w:r xmlns:w=\"urn:other\"><w:t>no</w:t></w:r><w:r><w:t>yes</w:t></w:r>"
      "<v:r><v:t>unbound</v:t></v:r><t>bare</t><w:r><w:t xmlns=\"" +
      std::string("http://schemas.openxmlformats.org/wordprocessingml/2006/main") +
      "\">!</w:t></w:r></w:p>");
  got = docx(docxWith(rebound));
  EXPECT_EQ(got.code, "") << got.msg;
  EXPECT_EQ(got.text, "yes!");
}

TEST(DocxTextTest, StopsWhenTheSinkIsFull) {
  Outcome got = docx(docxWith(wordDocument({"abcdef", "ghi"})), 4);
  EXPECT_EQ(got.code, "");
  EXPECT_EQ(got.text, "abcd");
  EXPECT_TRUE(got.full);
}

TEST(DocxTextTest, ArchiveRefusals) {
  std::vector<ZipEntry> many;
  for (int i = 0; i < 2001; ++i) many.emplace_back("part" + std::to_string(i), "", false);
  std::vector<ZipEntry> enough(many.begin() + 2, many.end());
  ZipEntry encrypted("word/document.xml", wordDocument({"secret"}));
  encrypted.flags |= 1;
  enough.emplace_back("word/document.xml", wordDocument({"ok"}));

  struct Case {
    const char* what;
    std::string bytes;
    std::string code;
    std::string msg;
  };
  const Case cases[] = {
      {"not a ZIP", "plain text, not an archive", "unreadable",
       "The Office file is not a readable archive."},
      {"no bytes", "", "unreadable", "The Office file is not a readable archive."},
      {"2,001 entries", buildZip(many), "too_large", "The Office file has too many parts to read."},
      {"no body", buildZip({{"word/Document.xml", wordDocument({"x"})}}), "unreadable",
       "The Word file has no document body."},
      {"declares 11 MiB", buildZip({{"word/document.xml", wordDocument({"x"}), true, 11u << 20}}),
       "too_large", "A part of the Office file is too large to read."},
      {"declares little, holds more than 10 MiB",
       buildZip({{"word/document.xml", body(overTenMiBOfRuns()), true, 100}}), "too_large",
       "A part of the Office file is too large to read."},
      {"stored part declared larger than its data",
       buildZip({{"word/document.xml", wordDocument({"x"}), false, 11u << 20}}), "too_large",
       "A part of the Office file is too large to read."},
      {"entry that cannot be opened", buildZip({encrypted}), "unreadable",
       "A part of the Office file could not be opened."},
      {"broken XML", docxWith(body("<w:p><w:t>x</w:p>")), "unreadable",
       "The Word document XML could not be read."},
      // The parser reads on past some faults; the text after one would fill the
      // sink and pass for a truncated document.
      {"text after a mismatched end tag",
       docxWith(body("<w:p><w:t>x</w:q><w:p><w:t>" + repeated(200000) + "</w:t></w:p>")),
       "unreadable", "The Word document XML could not be read."},
  };
  for (const Case& c : cases) {
    Outcome got = docx(c.bytes);
    EXPECT_EQ(got.code, c.code) << c.what << ": " << got.msg;
    EXPECT_EQ(got.msg, c.msg) << c.what;
  }
  EXPECT_EQ(docx(buildZip(enough)).text, "ok") << "2,000 entries are read";
}

TEST(DocxTextTest, FirstEntryOfADuplicatedNameIsRead) {
  Outcome got = docx(buildZip({{"word/document.xml", wordDocument({"first"})},
                               {"word/document.xml", wordDocument({"second"})}}));
  EXPECT_EQ(got.text, "first");
}

TEST(DocxTextTest, MarkupAndElementLimits) {
  std::string attrs64, attrs65;
  for (int i = 0; i < 64; ++i) attrs64 += " a" + std::to_string(i) + "=\"v\"";
  attrs65 = attrs64 + " a64=\"v\"";
  auto nested = [](int depth) {
    // w:document, w:body, w:p, w:r and w:t are five of the levels.
    std::string open, close;
    for (int i = 0; i < depth - 5; ++i) {
      open += "<x>";
      close += "</x>";
    }
    return body("<w:p>" + open + "<w:r><w:t>deep</w:t></w:r>" + close + "</w:p>");
  };
  // Attribute values may grow through entities declared in a document type.
  const std::string expanded = std::string("<!DOCTYPE w:document [<!ENTITY e \"") + repeated(40000) +
                               "\">]>" + std::string("<w:document ") + kW +
                               "><w:body><w:p a=\"&e;&e;\"/></w:body></w:document>";
  const std::string bomb =
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>" +
      std::string("<w:document ") + kW +
      "><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>";
  struct Case {
    const char* what;
    std::string xml;
    std::string code;
    std::string msg;
  };
  const Case cases[] = {
      {"text node of 3 MiB", body("<w:p><w:r><w:t>" + repeated(3 << 20) + "</w:t></w:r></w:p>"),
       "too_large", "A part of the Office file is too large to read."},
      {"comment of 70,000 bytes", body("<!--" + repeated(70000) + "-->"), "too_large",
       "A part of the Office file is too large to read."},
      {"CDATA of 1 MiB", body("<w:p><w:r><w:t><![CDATA[" + repeated(1 << 20) + "]]></w:t></w:r></w:p>"),
       "", ""},
      {"64 attributes", body("<w:p" + attrs64 + "/>"), "", ""},
      {"65 attributes", body("<w:p" + attrs65 + "/>"), "unreadable",
       "An element in the Office file has too many attributes."},
      {"attribute bytes past 64 KiB", expanded, "unreadable",
       "An element in the Office file has too many attribute bytes."},
      {"nested 256", nested(256), "", ""},
      {"nested 257", nested(257), "unreadable", "The Office file's XML is nested too deeply."},
      {"nested 2,000", nested(2000), "unreadable", "The Office file's XML is nested too deeply."},
      {"entity bomb", bomb, "unreadable", "The Word document XML could not be read."},
  };
  for (const Case& c : cases) {
    Outcome got = docx(docxWith(c.xml), 5 << 20);
    EXPECT_EQ(got.code, c.code) << c.what << ": " << got.msg;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.msg, c.msg) << c.what;
    }
  }
}

TEST(DocxTextTest, OversizedRestIsDrainedWhenTheTextIsAlreadyCut) {
  const std::string xml =
      body("<w:p><w:r><w:t>" + repeated(1000, 'a') + "</w:t></w:r></w:p><w:p><w:r><w:t>" + repeated(3 << 20) +
           "</w:t></w:r></w:p>");
  Outcome cut = docx(docxWith(xml), 10);
  EXPECT_EQ(cut.code, "") << cut.msg;
  EXPECT_EQ(cut.text, repeated(10, 'a'));
  EXPECT_TRUE(cut.full);

  // A part past its true size is refused even then.
  const std::string huge = body("<w:p><w:r><w:t>abc</w:t></w:r></w:p>" + overTenMiBOfRuns());
  Outcome refused = docx(buildZip({{"word/document.xml", huge, true, 100}}), 2);
  EXPECT_EQ(refused.code, "too_large");
  EXPECT_EQ(refused.msg, "The file has a tag or text run too large to read.");
}

TEST(DocxTextTest, AnEndedDeadlineStopsTheReader) {
  base::ManualClock clock(base::TimePoint{} + std::chrono::hours(1));
  auto ctx = base::withTimeout(base::background(), std::chrono::seconds(20), clock);
  clock.advance(std::chrono::seconds(20));
  Outcome got = docx(docxWith(wordDocument({"a"})), 100, ctx.context);
  EXPECT_EQ(got.code, "timeout");
  EXPECT_EQ(got.msg, "Text extraction ran out of time.");
}

// --- Spreadsheets ---

std::string row(const std::string& cells) { return "<row>" + cells + "</row>"; }

TEST(XlsxTextTest, RowsCellsAndSharedStrings) {
  const auto strings = sharedStringsXml({"zero", "one", "two", "three", "four"});
  struct Case {
    const char* what;
    std::string rows;
    std::string want;
  };
  const Case cases[] = {
      {"empty cell keeps its tab",
       row(R"(<c r="A1"><v>1</v></c><c r="B1"/><c r="C1"><v>3</v></c>)"), "1\t\t3"},
      {"skipped columns are not filled", row(R"(<c r="A1"><v>1</v></c><c r="D1"><v>4</v></c>)"),
       "1\t4"},
      {"shared strings", row(R"(<c t="s"><v>1</v></c><c t="s"><v> 4 </v></c>)"), "one\tfour"},
      {"index past the list stays", row(R"(<c t="s"><v>7</v></c><c t="s"><v>x</v></c>)"), "7\tx"},
      {"inline rich text",
       row(R"(<c t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>)"), "inline"},
      {"values as stored",
       row(R"(<c t="b"><v>1</v></c><c s="3"><v>45292</v></c><c><f>A1*2</f><v>2.5</v></c>)"),
       "1\t45292\t2.5"},
      {"one line per row", row(R"(<c><v>a</v></c>)") + row("") + row(R"(<c><v>b</v></c>)"),
       "a\n\nb"},
  };
  for (const Case& c : cases) {
    Outcome got = xlsx(xlsxWith(sheetXml(c.rows), strings));
    EXPECT_EQ(got.code, "") << c.what << ": " << got.msg;
    EXPECT_EQ(got.text, c.want) << c.what;
  }
}

// Each item's text is the text of its t elements, joined, whatever runs they sit
// in; the items keep their places in the list.
TEST(XlsxTextTest, SharedStringItemsJoinTheirRuns) {
  const std::string strings =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<si><r><rPr><b/></rPr><t>bo</t></r><r><t xml:space="preserve">ld </t></r></si>)"
      "<si/>"
      R"(<si><t>kanji</t><rPh sb="0" eb="1"><t>KA</t></rPh><phoneticPr fontId="1"/></si>)"
      R"(<si><t>a &amp; b &lt;&#x41;&gt; <![CDATA[<c>]]></t></si>)"
      R"(<si><t>l</t>ost<t>ast</t></si>)"
      "</sst>";
  const std::string rows =
      row(R"(<c t="s"><v>0</v></c><c t="s"><v>1</v></c><c t="s"><v>2</v></c>)") +
      row(R"(<c t="s"><v>3</v></c><c t="s"><v>4</v></c><c t="s"><v>5</v></c>)");
  Outcome got = xlsx(xlsxWith(sheetXml(rows), strings));
  EXPECT_EQ(got.code, "") << got.msg;
  EXPECT_EQ(got.text, "bold \t\tkanjiKA\na & b <A> <c>\tlast\t5");
}

std::string workbook(const std::string& sheets) {
  return R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
         R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
         sheets + "</sheets></workbook>";
}
std::string rels(const std::string& items) {
  return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         items + "</Relationships>";
}
std::string oneCell(const std::string& v) { return sheetXml(row("<c><v>" + v + "</v></c>")); }

TEST(XlsxTextTest, FindsTheFirstSheetThroughTheWorkbook) {
  const std::string first =
      R"(<sheet name="B" sheetId="2" r:id="rId2"/><sheet name="A" sheetId="1" r:id="rId1"/>)";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  const Case cases[] = {
      {"absolute target",
       {{"xl/workbook.xml", workbook(first)},
        {"xl/_rels/workbook.xml.rels",
         rels(R"(<Relationship Id="rId2" Target="/xl/worksheets/other.xml"/>)")},
        {"xl/worksheets/other.xml", oneCell("other")},
        {"xl/worksheets/sheet1.xml", oneCell("sheet1")}},
       "other"},
      {"relative target with parent step",
       {{"xl/workbook.xml", workbook(first)},
        {"xl/_rels/workbook.xml.rels",
         rels(
             R"(<Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="../xl/worksheets/./sheet2.xml"/>)")},
        {"xl/worksheets/sheet2.xml", oneCell("two")},
        {"xl/worksheets/sheet1.xml", oneCell("one")}},
       "two"},
      {"references in the target are resolved",
       {{"xl/workbook.xml", workbook(first)},
        {"xl/_rels/workbook.xml.rels",
         rels(R"(<Relationship Id="rId2" Target="worksheets/a&amp;b&#38;c&#x3c;.xml"/>)")},
        {"xl/worksheets/a&b&c<.xml", oneCell("escaped")},
        {"xl/worksheets/sheet1.xml", oneCell("sheet1")}},
       "escaped"},
      {"no workbook", {{"xl/worksheets/sheet1.xml", oneCell("default")}}, "default"},
      {"no relationships part",
       {{"xl/workbook.xml", workbook(first)}, {"xl/worksheets/sheet1.xml", oneCell("default")}},
       "default"},
      {"no matching relationship",
       {{"xl/workbook.xml", workbook(first)},
        {"xl/_rels/workbook.xml.rels",
         rels(R"(<Relationship Id="rId9" Target="worksheets/x.xml"/>)")},
        {"xl/worksheets/sheet1.xml", oneCell("default")}},
       "default"},
      {"relationship matched by namespace",
       {{"xl/workbook.xml", workbook(first)},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships xmlns="urn:other"><Relationship Id="rId2" Target="worksheets/x.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", oneCell("default")}},
       "default"},
  };
  for (const Case& c : cases) {
    Outcome got = xlsx(buildZip(c.entries));
    EXPECT_EQ(got.code, "") << c.what << ": " << got.msg;
    EXPECT_EQ(got.text, c.want) << c.what;
  }
}

TEST(XlsxTextTest, Refusals) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string code;
    std::string msg;
  };
  const Case cases[] = {
      {"no first sheet",
       {{"xl/workbook.xml", workbook("")}},
       "unreadable",
       "The spreadsheet has no first sheet."},
      {"broken workbook",
       {{"xl/workbook.xml", "<workbook>"}},
       "unreadable",
       "The workbook could not be read."},
      {"workbook that ends inside its sheet element",
       {{"xl/workbook.xml", workbook("").substr(0, workbook("").find("</sheets>")) + "<sheet"}},
       "unreadable",
       "The workbook could not be read."},
      {"broken relationships",
       {{"xl/workbook.xml", workbook(R"(<sheet r:id="rId1"/>)")},
        {"xl/_rels/workbook.xml.rels", "<<"}},
       "unreadable",
       "The workbook relationships could not be read."},
      {"broken shared strings",
       {{"xl/sharedStrings.xml", "<sst"}},
       "unreadable",
       "The spreadsheet strings could not be read."},
      {"broken sheet",
       {{"xl/worksheets/sheet1.xml", "<worksheet><row></worksheet>"}},
       "unreadable",
       "The spreadsheet could not be read."},
      {"500,001 shared strings",
       {{"xl/sharedStrings.xml",
         R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
             repeat("<si/>", 500001) + "</sst>"}},
       "too_large",
       "The spreadsheet's text is too large to read."},
      {"shared strings past 1,600,000 characters",
       {{"xl/sharedStrings.xml",
         R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
             repeat("<si><t>" + repeated(200000) + "</t></si>", 17) + "</sst>"}},
       "too_large",
       "The spreadsheet's text is too large to read."},
  };
  for (const Case& c : cases) {
    Outcome got = xlsx(buildZip(c.entries));
    EXPECT_EQ(got.code, c.code) << c.what << ": " << got.msg;
    EXPECT_EQ(got.msg, c.msg) << c.what;
  }
}

TEST(XlsxTextTest, SharedStringsAreCutPerItemWithoutRefusal) {
  // 17 items of 200,000 characters would pass 1,600,000, but each is cut at the
  // sink's limit first.
  const std::string strings =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
      repeat("<si><t>" + repeated(200000) + "</t></si>", 17) + "</sst>";
  Outcome got = xlsx(xlsxWith(sheetXml(row(R"(<c t="s"><v>16</v></c>)")), strings), 50000);
  EXPECT_EQ(got.code, "") << got.msg;
  EXPECT_EQ(got.text, repeated(50000));
}

TEST(XlsxTextTest, ReadsAtMost500000Cells) {
  const std::string rows =
      repeat(row(repeat("<c><v>1</v></c>", 1000)), 500) + row("<c><v>2</v></c>");
  Outcome got = xlsx(xlsxWith(sheetXml(rows), std::nullopt), 2000000);
  EXPECT_EQ(got.code, "") << got.msg;
  EXPECT_TRUE(got.full);
  EXPECT_EQ(std::count(got.text.begin(), got.text.end(), '1'), 500000);
  EXPECT_EQ(got.text.find('2'), std::string::npos);

  Outcome exact = xlsx(
      xlsxWith(sheetXml(repeat(row(repeat("<c><v>1</v></c>", 1000)), 500)), std::nullopt), 2000000);
  EXPECT_FALSE(exact.full);
}

TEST(XlsxTextTest, AllPartsShareOneBudget) {
  // Three parts of almost 10 MiB each leave too little of the 30 MiB for the sheet.
  const std::string pad = "<a b=\"" + repeated(1000) + "\"/>";
  const std::string padding = repeat(pad, (10 << 20) / pad.size() - 10);
  const std::string sst =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + padding +
      "</sst>";
  const std::string book =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
      padding + R"(<sheets><sheet r:id="rId1"/></sheets></workbook>)";
  const std::string relsXml =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
      padding + R"(<Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)";
  const std::string sheet = sheetXml(row("<c><v>1</v></c>") + repeat(pad, 1000));
  Outcome got = xlsx(buildZip({{"xl/sharedStrings.xml", sst},
                               {"xl/workbook.xml", book},
                               {"xl/_rels/workbook.xml.rels", relsXml},
                               {"xl/worksheets/sheet1.xml", sheet}}));
  EXPECT_EQ(got.code, "too_large") << got.msg;
  EXPECT_EQ(got.msg, "A part of the Office file is too large to read.");

  // The same sheet alone is read.
  Outcome alone = xlsx(buildZip({{"xl/worksheets/sheet1.xml", sheet}}));
  EXPECT_EQ(alone.code, "") << alone.msg;
  EXPECT_EQ(alone.text, "1");
}

TEST(XlsxTextTest, StrictNamespacesGiveNoText) {
  const std::string strict =
      R"(<worksheet xmlns="http://purl.oclc.org/ooxml/spreadsheetml/main"><sheetData>)"
      R"(<row><c><v>1</v></c></row></sheetData></worksheet>)";
  Outcome got = xlsx(buildZip({{"xl/worksheets/sheet1.xml", strict}}));
  EXPECT_EQ(got.code, "");
  EXPECT_EQ(got.text, "");
}

}  // namespace
}  // namespace rizodiv::files
