#include "rizodiv/files/pdf/font.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rizodiv/files/pdf/interpret.h"
#include "rizodiv/files/pdf/reader.h"
#include "rizodiv/files/pdf/testing/pdf_builder.h"

namespace rizodiv::files::pdf {
namespace {

using testing::PdfBuilder;

// A document whose object 3 is the font dictionary and object 4 the ToUnicode stream.
struct FontDoc {
  std::unique_ptr<Reader> reader;
  Font font() const { return Font(reader->resolve({}, Object::ref({3, 0}))); }
};

FontDoc fontDoc(const std::string& fontDict, const std::string& cmap = "") {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  b.add(fontDict);
  b.add(PdfBuilder::stream("", cmap));
  auto r = NewReader(b.build());
  EXPECT_TRUE(r) << r.error().message();
  return {std::move(*r)};
}

std::string decode(const FontDoc& d, std::string_view bytes) {
  return d.font().getEncoder()->Decode(bytes);
}

std::string cmapBody(const std::string& blocks) {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
         "/CMapName /Test def\n" +
         blocks + "\nendcmap CMapName currentdict /CMap defineresource pop end end";
}

TEST(PdfFontEncoding, ChoosesTheDecoderFromTheFontDictionary) {
  struct Case {
    std::string font, bytes, want;
  };
  const std::string tu = " /ToUnicode 4 0 R";
  const std::string cm = cmapBody(
      "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <41> <0058> endbfchar");
  const Case cases[] = {
      {"<< /Encoding /WinAnsiEncoding" + tu + " >>",
       "\x80\x81"
       "A",
       "\u20AC\uFFFD"
       "A"},
      {"<< /Encoding /MacRomanEncoding >>", "\xDB\xF0", "\u20AC\uF8FF"},
      {"<< >>", "\xA0\x01", "\u20AC\uFFFD"},
      {"<< /Encoding /Identity-H >>", "AB", "AB"},
      {"<< /Encoding /Identity-H" + tu + " >>", "AB", "X\uFFFD"},
      {"<<" + tu + " >>", "AB", "X\uFFFD"},
      {"<< /Encoding /StandardEncoding" + tu + " >>",
       "\xFF"
       "A",
       "\uFFFD"
       "A"},
      {"<< /Encoding /UniGB-UCS2-H >>", std::string("\x00\x41\x4E\x2D", 4), "A\u4E2D"},
      {"<< /Encoding [1 2] >>", "\x90", "\x90"},
      {"<< /Encoding << /Differences [65 /B /C] >> >>", "ABD", "BCD"},
      {"<< /Encoding << /Differences [/B] >> >>", "A", "A"},
      {"<< /Encoding << /Differences [/B /C] >> >>", std::string("\x00", 1), "C"},
      {"<< /Encoding << /Differences [65 /nosuchglyph 65 /Euro] >> >>", "A", "\u20AC"},
      {"<< /Encoding << /Differences [65 /Euro 65 /B] >> >>", "A", "\u20AC"},
  };
  for (const Case& c : cases) {
    FontDoc d = fontDoc(c.font, cm);
    EXPECT_EQ(decode(d, c.bytes), c.want) << c.font;
  }
}

// Where the dictionary leaves a code open, the font's own encoding decides: the
// one its embedded Type 1 program declares, or the standard font's.
TEST(PdfFontEncoding, BuiltInEncodingsAnswerWhatTheDictionaryLeavesOpen) {
  struct Case {
    std::string font, program, bytes, want;
  };
  const std::string type1 = "<< /Type /Font /Subtype /Type1 /BaseFont /";
  const std::string embedded = type1 + "ABCDEF+CMMI10 /FontDescriptor << /FontFile 4 0 R >>";
  const std::string program =
      "%!PS-AdobeFont-1.0: CMMI10 003.002\n/FontName /CMMI10 def\n/Encoding 256 array\n"
      "0 1 255 {1 index exch /.notdef put} for\ndup 15 /bullet put\ndup 58 /period put\n"
      "readonly def\ncurrentdict end\ncurrentfile eexec\n";
  const Case cases[] = {
      {type1 + "Symbol >>", "", "\xB7\xB4\x2D", "\u2022\u00D7\u2212"},
      {type1 + "Times-Roman >>", "", "\x27\xB7", "\u2019\u2022"},
      {type1 + "ZapfDingbats >>", "", "\x6C", "\u25CF"},
      {"<< /Encoding /StandardEncoding >>", "", "\xB7"
                                                "A\xFF",
       "\u2022"
       "A\uFFFD"},
      {"<< /Encoding << /Differences [65 /B] /BaseEncoding /WinAnsiEncoding >> >>", "",
       "A\x95", "B\u2022"},
      {type1 + "Symbol /Encoding << /Differences [65 /B] >> >>", "", "A\xB4", "B\u00D7"},
      // Leader dots and bullets of a math font that has no encoding entry.
      {embedded + " >>", program, ":\x0F"
                                  "A",
       ".\u2022"
       "A"},
      {embedded + " >>", "/Encoding StandardEncoding def\n", "\xB7", "\u2022"},
      {embedded + " /Encoding << /Differences [65 /B] >> >>", program, "A:", "B."},
      // A ToUnicode map still decides alone.
      {type1 + "Symbol /ToUnicode 4 0 R >>",
       cmapBody("1 begincodespacerange <00> <FF> endcodespacerange"), "\xB7", "\uFFFD"},
  };
  for (const Case& c : cases) {
    FontDoc d = fontDoc(c.font, c.program);
    EXPECT_EQ(decode(d, c.bytes), c.want) << c.font;
  }
}

TEST(PdfCmap, DecodesCodesThroughRangesCharsAndOffsets) {
  std::string cm = cmapBody(
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "3 beginbfrange <0041> <0045> <0061> <00FF> <0100> <00410042> <0200> <0201> [<0041> 12] "
      "endbfrange\n"
      "2 beginbfchar <0050> <0031> <0050> <0032> endbfchar\n"
      "1 beginbfchar <0050> <0033> endbfchar");
  FontDoc d = fontDoc("<< /ToUnicode 4 0 R >>", cm);
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {std::string("\x00\x43", 2), "c"},
      {std::string("\x00\x41", 2), "a"},
      {std::string("\x01\x00", 2), "AC"},
      {std::string("\x00\xFF", 2), "AB"},
      {std::string("\x02\x00", 2), "A"},
      {std::string("\x02\x01", 2), "\uFFFD"},
      {std::string("\x00\x50", 2), "2"},  // the later entry of one block wins
      {std::string("\x00\x51", 2), "\uFFFD"},
      {std::string("\x41", 1), "\uFFFD"},  // no one-byte codespace
  };
  for (const Case& c : cases) EXPECT_EQ(decode(d, c.bytes), c.want);

  FontDoc none = fontDoc("<< /ToUnicode 4 0 R >>", cmapBody("1 beginbfchar <41> <0058> endbfchar"));
  EXPECT_EQ(decode(none, "AB"), "\uFFFD\uFFFD");
}

TEST(PdfCmap, AddOffsetCarriesAndDropsTheLastCarry) {
  EXPECT_EQ(addOffset(std::string("\x00\x41", 2), 2), std::string("\x00\x43", 2));
  EXPECT_EQ(addOffset(std::string("\x00\xFF", 2), 1), std::string("\x01\x00", 2));
  EXPECT_EQ(addOffset(std::string("\xFF\xFF", 2), 1), std::string("\x00\x00", 2));
  EXPECT_EQ(addOffset("", 5), "");
}

TEST(PdfCmap, RejectsOrFailsMalformedBlocks) {
  auto failure = [](const std::string& blocks) -> std::string {
    FontDoc d = fontDoc("<< /ToUnicode 4 0 R >>", cmapBody(blocks));
    try {
      EncodingPtr e = d.font().getEncoder();
      return dynamic_cast<const NopEncoder*>(e.get()) ? "<rejected>" : "<accepted>";
    } catch (const ParseError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(failure("65537 beginbfchar"), "CMap block count out of range");
  EXPECT_EQ(failure("-3 beginbfchar <41> <0041> endbfchar"), "missing beginbfchar");
  EXPECT_EQ(failure("endbfrange"), "missing beginbfrange");
  EXPECT_EQ(failure("1 begincodespacerange <00> <FFFF> endcodespacerange"), "<rejected>");
  EXPECT_EQ(failure("1 begincodespacerange <> <> endcodespacerange"), "<rejected>");
  EXPECT_EQ(failure("endcodespacerange"), "<rejected>");
  EXPECT_EQ(failure("1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange"),
            "CMap codespace range longer than four bytes");
  EXPECT_EQ(failure("1 begincodespacerange <00> <FF> endcodespacerange"), "<accepted>");
  // One block of 65,536 entries after 262,144 goes through; the next end operator fails.
  std::string block = "65536 beginbfchar\n";
  for (int i = 0; i < 65536; ++i) block += "<41> <0041>\n";
  block += "endbfchar\n";
  std::string five;
  for (int i = 0; i < 5; ++i) five += block;
  EXPECT_EQ(failure(five), "<accepted>");
  EXPECT_EQ(failure(five + block), "CMap too large");
}

TEST(PdfInterpret, DictionaryOperatorsAndRecovery) {
  auto run = [](const std::string& content) {
    PdfBuilder b;
    b.add("<< /Type /Catalog >>");
    b.add(PdfBuilder::stream("", content));
    auto r = NewReader(b.build());
    EXPECT_TRUE(r);
    std::string log;
    try {
      Interpret((*r)->resolve({}, Object::ref({2, 0})), [&](Stack& stk, std::string_view op) {
        std::vector<Value> args = popArgs(stk);
        log += std::string(op) + "(";
        for (const Value& a : args) log += a.String() + ";";
        log += ")";
      });
    } catch (const ParseError& e) {
      log += std::string("!") + e.what();
    }
    return log;
  };
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"/x 5 def op", "op(/x;)"},
      {"1 dict begin /n 7 def n end n", "n(7;)"},
      {"1 dict begin /n 7 def n op end", "op(7;)"},
      {"3 begin", "!cannot begin non-dict"},
      {"end", "!mismatched begin/end"},
      {"currentdict", "!no current dictionary"},
      {"1 2 pop op", "op(1;)"},
      {"] >> op", "op(<nil>;<nil>;)"},
      // The failed array is dropped; reading goes on where it stopped, and the
      // stray "]" there reads as null.
      {"[1 /a#zz 2] 3 op", "op(2;<nil>;3;)"},
      {"[1 (\\9) 2] 3 op", "!unexpected delimiter ')'"},
      {"(\\9) op", "!invalid escape sequence \\9"},
      {"5 0 R", "R(5;0;)"},
      {"BT (Hello) Tj ET", "BT()Tj(\"Hello\";)ET()"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.content), c.want) << c.content;
}

TEST(PdfInterpret, ArrayContentsAreReadBackToBack) {
  PdfBuilder b;
  b.add("<< /Type /Catalog >>");
  b.add(PdfBuilder::stream("", "(a) Tj BT"));
  b.add(PdfBuilder::stream("", "ET (b) Tj"));
  b.add("[2 0 R 3 0 R]");
  b.add("[2 0 R 7]");
  auto r = NewReader(b.build());
  ASSERT_TRUE(r);
  std::string ops;
  Interpret((*r)->resolve({}, Object::ref({4, 0})), [&](Stack& stk, std::string_view op) {
    popArgs(stk);
    ops += std::string(op) + " ";
  });
  EXPECT_EQ(ops, "Tj BTET Tj ");
  ops.clear();
  try {
    Interpret((*r)->resolve({}, Object::ref({5, 0})), [&](Stack& stk, std::string_view op) {
      popArgs(stk);
      ops += std::string(op) + " ";
    });
    ADD_FAILURE();
  } catch (const ParseError& e) {
    // The keyword BT is still open when the reading reaches the second element.
    EXPECT_EQ(ops, "Tj ");
    EXPECT_NE(std::string(e.what()).find("stream not present"), std::string::npos) << e.what();
  }
}

TEST(PdfInterpret, LongChainsOfDictionariesAreReleasedWithoutRecursion) {
  // The first dictionary stays on the operand stack; each round defines a new
  // dictionary in the open one, leaves it, and opens the new one: a chain as
  // long as the stream, released when the run ends.
  std::string content = "1 dict begin currentdict ";
  for (int i = 0; i < 300000; ++i) content += "/x 1 dict def x end begin ";
  content += "/me currentdict def done";
  PdfBuilder b;
  b.add("<< /Type /Catalog >>");
  b.add(PdfBuilder::stream("", content));
  auto r = NewReader(b.build());
  ASSERT_TRUE(r);
  int calls = 0;
  Interpret((*r)->resolve({}, Object::ref({2, 0})), [&](Stack& stk, std::string_view op) {
    popArgs(stk);
    if (op == "done") ++calls;
  });
  EXPECT_EQ(calls, 1);
}

TEST(PdfInterpret, OperandStackHasACeiling) {
  std::string many;
  many.reserve(1048577 * 2);
  for (int i = 0; i < 1048577; ++i) many += "1 ";
  PdfBuilder b;
  b.add("<< /Type /Catalog >>");
  b.add(PdfBuilder::stream("", many));
  auto r = NewReader(b.build());
  ASSERT_TRUE(r);
  try {
    Interpret((*r)->resolve({}, Object::ref({2, 0})), [](Stack&, std::string_view) {});
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "operand stack too deep");
  }
}

TEST(PdfPages, LookupWidthsAndInheritedResources) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /Resources << /Font << /F1 6 0 R >> >> >>");
  b.add("<< /Type /Page /Parent 2 0 R /Tag 1 >>");
  b.add("<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 7 0 R] /Count 2 >>");
  b.add("<< /Type /Page /Parent 4 0 R /Tag 2 >>");
  b.add("<< /BaseFont /Helvetica /FirstChar 32 /LastChar 34 /Widths [500 250.5 /x] >>");
  b.add("<< /Type /Page /Parent 4 0 R /Tag 3 /Resources << /Font << /F2 6 0 R >> >> >>");
  auto r = NewReader(b.build());
  ASSERT_TRUE(r);
  EXPECT_EQ(NumPage(**r), 3);
  EXPECT_TRUE(pageOf(**r, 0).V.IsNull());
  EXPECT_TRUE(pageOf(**r, 4).V.IsNull());
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(pageOf(**r, n).V.Key("Tag").Int64(), n);
  Page p2 = pageOf(**r, 2);
  EXPECT_EQ(p2.Fonts(), std::vector<std::string>{"F1"});
  EXPECT_EQ(pageOf(**r, 3).Fonts(), std::vector<std::string>{"F2"});
  Font f = p2.Font("F1");
  EXPECT_EQ(f.BaseFont(), "Helvetica");
  EXPECT_EQ(f.Widths(), (std::vector<double>{500, 250.5, 0}));
  EXPECT_EQ(f.Width(31), 0);
  EXPECT_EQ(f.Width(33), 250.5);
  EXPECT_EQ(f.Width(34), 0);
  EXPECT_TRUE(p2.Font("F9").V.IsNull());
}

TEST(PdfPages, LookupReachesEveryPageOfAFlatTreeAndStopsOnALoop) {
  constexpr int kPages = 5000;
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int n = 1; n <= kPages; ++n) kids += fmt::format("{} 0 R ", n + 2);
  b.add(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, kPages));
  for (int n = 1; n <= kPages; ++n)
    b.add(fmt::format("<< /Type /Page /Parent 2 0 R /Tag {} >>", n));
  auto r = NewReader(b.build());
  ASSERT_TRUE(r);
  for (int n : {1, 4096, 4097, kPages}) EXPECT_EQ(pageOf(**r, n).V.Key("Tag").Int64(), n) << n;

  // A node that lists itself as its only kid, with a Count that lets the walk descend.
  PdfBuilder loop;
  loop.add("<< /Type /Catalog /Pages 2 0 R >>");
  loop.add("<< /Type /Pages /Kids [2 0 R] /Count 5 >>");
  r = NewReader(loop.build());
  ASSERT_TRUE(r);
  EXPECT_TRUE(pageOf(**r, 1).V.IsNull());
}

}  // namespace
}  // namespace rizodiv::files::pdf
