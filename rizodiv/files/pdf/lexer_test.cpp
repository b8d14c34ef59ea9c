#include "rizodiv/files/pdf/lexer.h"

#include <gtest/gtest.h>

#include "rizodiv/files/pdf/reader.h"
#include "rizodiv/files/pdf/text.h"

namespace rizodiv::files::pdf {
namespace {

struct Parsed {
  ObjectPtr obj;
  std::string err;
};

Parsed parse(const std::string& s, bool objptr = true, bool allowEOF = true) {
  MemorySource src(s);
  Buffer b(src, 0);
  b.allowEOF = allowEOF;
  b.allowObjptr = objptr;
  try {
    return {b.readObject(), ""};
  } catch (const ParseError& e) {
    return {nullptr, e.what()};
  }
}

std::string show(const std::string& s, bool objptr = true) {
  Parsed p = parse(s, objptr);
  return p.obj ? objfmt(*p.obj) : "error: " + p.err;
}

TEST(PdfLexer, ReadsObjectsAndRaisesFixedMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"(a\\\r\nb)", "\"ab\""},
      {"(a(b(c))d)", "\"a(b(c))d\""},
      {"(\\101)", "\"A\""},
      {"(\\8)", "error: invalid escape sequence \\8"},
      {"(\\777)", "error: invalid octal escape \\777"},
      {"(\\0612)", "\"12\""},
      {"(a\\\rb)", "\"ab\""},
      {"<4142>", "\"AB\""},
      {"<4 1\n4 2>", "\"AB\""},
      {"<>", "\"\""},
      {"<414>", "error: malformed hex string 4 > "},
      {"<4g>", "error: malformed hex string 4 g >"},
      {"/a#20b", "/a b"},
      {"/a#2g", "error: malformed name"},
      {"/ ", "/"},
      {"+17", "17"},
      {"-.5", "-0.5"},
      {"1.", "1"},
      {".", "error: invalid real ."},
      {"-.", "error: invalid real -."},
      {"1.2.3", "error: unexpected keyword \"1.2.3\" parsing object"},
      {"1e5", "error: unexpected keyword \"1e5\" parsing object"},
      {"-", "error: unexpected keyword \"-\" parsing object"},
      {"99999999999999999999", "error: invalid integer 99999999999999999999"},
      {"1000000.0", "1e+06"},
      {"100000.0", "100000"},
      {"0.00001", "1e-05"},
      {"true", "true"},
      {"null", "<nil>"},
      {"]", "<nil>"},
      {">>", "<nil>"},
      {")", "error: unexpected delimiter ')'"},
      {">", "error: unexpected delimiter '>'"},
      {"<< /A 1 /B >> >>", "<</A 1 /B <nil>>>"},
      {"<< /B 2 /A 1 /A 3 >>", "<</A 3 /B 2>>"},
      {"<< 1 2 >>", "error: unexpected non-name key int64(1) parsing dictionary"},
      {"[1 [2 (x)] /n", "[1 [2 \"x\"] /n]"},
      {"<< /A [1", "<</A [1]>>"},
      {"5 0 R", "5 0 R"},
      {"4294967296 0 R", "4294967296"},
      {"5 65536 R", "5"},
      {"-1 0 R", "-1"},
      {"7 0 obj 42 endobj", "{7 0 obj}42"},
      {"7 0 obj 42 43", "error: missing endobj after indirect object definition"},
      {"% comment\n 12", "12"},
      {"(\x80)", "\"•\""},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.in), c.want) << c.in;
}

TEST(PdfLexer, ReferencesOnlyWhenAllowed) {
  MemorySource src("5 0 R");
  Buffer b(src, 0);
  b.allowEOF = true;
  b.allowObjptr = false;
  EXPECT_EQ(objfmt(*b.readObject()), "5");
  EXPECT_EQ(objfmt(*b.readObject()), "0");
  EXPECT_TRUE(b.readToken()->isKeyword("R"));
  EXPECT_EQ(b.readObject()->kind, ObjKind::kEof);
}

TEST(PdfLexer, CeilingsAcceptTheLimitAndRefuseOneMore) {
  std::string name(65536, 'a');
  EXPECT_EQ(parse("/" + name).obj->s.size(), 65536u);
  EXPECT_EQ(parse("/" + name + "a").err, "name too long");
  EXPECT_EQ(parse("/" + std::string(65535, 'a') + "#41").obj->s.size(), 65536u);
  EXPECT_EQ(parse("/" + name + "#41").err, "name too long");
  EXPECT_EQ(parse(std::string(65537, 'k')).err, "token too long");

  std::string open(1000, '['), close(1000, ']');
  EXPECT_TRUE(parse(open + close).obj);
  EXPECT_EQ(parse("[" + open + close + "]").err, "object nesting exceeds maximum depth 1000");
  // The definition's own read counts as a level.
  std::string inDef = "1 0 obj " + std::string(999, '[') + std::string(999, ']') + " endobj";
  EXPECT_TRUE(parse(inDef).obj);
  inDef = "1 0 obj " + open + close + " endobj";
  EXPECT_EQ(parse(inDef).err, "object nesting exceeds maximum depth 1000");

  std::string str(16777216, 'x');
  EXPECT_EQ(parse("(" + str + ")").obj->s.size(), 16777216u);
  EXPECT_EQ(parse("(" + str + "x)").err, "string too long");
}

TEST(PdfLexer, LargeArrayAndDictionaryCeilings) {
  std::string arr = "[";
  arr.reserve(4194304 * 2 + 8);
  for (size_t i = 0; i < 4194304; ++i) arr += "0 ";
  EXPECT_EQ(parse(arr + "]", false).obj->array.size(), 4194304u);
  EXPECT_EQ(parse(arr + "0]", false).err, "array too long");

  std::string dict = "<<";
  for (size_t i = 0; i < 1048576; ++i) dict += "/k" + std::to_string(i) + " 0";
  EXPECT_EQ(parse(dict + ">>", false).obj->dict->size(), 1048576u);
  EXPECT_EQ(parse(dict + "/k0 1>>", false).err, "dictionary too long");
}

// A document's many small numbers cost no allocation each: equal ones share one
// object, which keeps the ceiling reads above to a few seconds.
TEST(PdfLexer, SmallIntegersShareOneObjectEach) {
  Parsed p = parse("[0 1023 0 1023 1024 1024 -1 -1 +5 5]", false);
  ASSERT_TRUE(p.obj) << p.err;
  const auto& a = p.obj->array;
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0].get(), a[2].get());
  EXPECT_EQ(a[1].get(), a[3].get());
  EXPECT_EQ(a[8].get(), a[9].get());
  const int64_t want[] = {0, 1023, 0, 1023, 1024, 1024, -1, -1, 5, 5};
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->kind, ObjKind::kInteger) << i;
    EXPECT_EQ(a[i]->i, want[i]) << i;
  }
}

TEST(PdfLexer, BufferStaysUsableAfterACaughtFailure) {
  // The failure comes three levels down; afterwards the full depth is free again.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  std::string in = "[[[/a#zz " + deep;
  MemorySource src(in);
  Buffer b(src, 0);
  b.allowEOF = true;
  EXPECT_THROW(b.readObject(), ParseError);
  EXPECT_EQ(b.readObject()->kind, ObjKind::kArray);
}

TEST(PdfLexer, StreamKeywordNeedsALineEnd) {
  auto stream = [](const std::string& s) {
    MemorySource src(s);
    Buffer b(src, 0);
    b.allowEOF = true;
    return b.readObject();
  };
  EXPECT_EQ(stream("<< /Length 3 >>stream\nabc")->offset, 22);
  EXPECT_EQ(stream("<< /Length 3 >>stream\r\nabc")->offset, 23);
  EXPECT_EQ(stream("<< /Length 3 >>stream\rabc")->offset, 22);
  EXPECT_THROW(stream("<< /Length 3 >>stream abc"), ParseError);
}

TEST(PdfLexer, EndOfInputIsAFailureUnlessAllowed) {
  Parsed p = parse("[1 2", true, false);
  EXPECT_EQ(p.err, "malformed PDF: reading at offset 4: EOF");
}

TEST(PdfText, DecodesStringsAsTheDocumentMeantThem) {
  auto text = [](std::string bytes) { return Value(nullptr, {}, Object::string(bytes)).Text(); };
  EXPECT_EQ(text(std::string("\xFE\xFF\x00\x41", 4)), "A");
  EXPECT_EQ(text("AB"), "AB");
  EXPECT_EQ(text("\x80"), "\u2022");
  EXPECT_EQ(text("a\x7F"), "a\x7F");
  // Odd length: not UTF-16; 0x00 is undefined, so the bytes stay as they are.
  EXPECT_EQ(text(std::string("\xFE\xFF\x00", 3)), std::string("\xFE\xFF\x00", 3));
  EXPECT_EQ(text(std::string("\xFE\xFF\xD8\x00", 4)), "\uFFFD");
  EXPECT_EQ(text(std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)), "\U0001F600");

  auto u16 = [](std::string bytes) {
    return Value(nullptr, {}, Object::string(bytes)).TextFromUTF16();
  };
  EXPECT_EQ(u16(std::string("\x00\x41", 2)), "A");
  EXPECT_EQ(u16(std::string("\xFE\xFF\x00\x41", 4)),
            "\uFEFF"
            "A");
  EXPECT_EQ(u16("abc"), "");
  EXPECT_THROW(utf16Decode("abc"), ParseError);
}

TEST(PdfText, PdfDocEncodingAndGlyphNames) {
  const ByteTable& t = pdfDocEncoding();
  EXPECT_EQ(t[0x18], U'\u02D8');
  EXPECT_EQ(t[0x9E], U'\u017E');
  EXPECT_EQ(t[0xA0], U'\u20AC');
  for (int b : {0x00, 0x08, 0x0B, 0x0C, 0x0E, 0x17, 0x7F, 0x9F, 0xAD})
    EXPECT_EQ(t[b], U'\uFFFD') << b;
  for (int b : {0x09, 0x0A, 0x0D, 0x20, 0x7E, 0xA1, 0xFF})
    EXPECT_EQ(t[b], static_cast<char32_t>(b));

  EXPECT_EQ(glyphNameCount(), 4281u);
  EXPECT_EQ(glyphNameRune("space"), U' ');
  EXPECT_EQ(glyphNameRune("A"), U'A');
  EXPECT_EQ(glyphNameRune("afii10017"), U'\u0410');
  EXPECT_EQ(glyphNameRune("nbspace"), U'\u00A0');
  EXPECT_EQ(glyphNameRune("nonbreakingspace"), U'\u00A0');
  EXPECT_EQ(glyphNameRune("dalethatafpatah"), U'\u05D3');
  EXPECT_EQ(glyphNameRune("zukatakana"), U'\u30BA');
  EXPECT_EQ(glyphNameRune("notaglyph"), 0u);
}

TEST(PdfValue, KeysAndIndexOnDirectValues) {
  Value d(nullptr, {}, parse("<< /B 1 /A (x) >>").obj);
  ASSERT_TRUE(d.Keys());
  EXPECT_EQ(*d.Keys(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(Value(nullptr, {}, parse("<< >>").obj).Keys()->empty());
  EXPECT_FALSE(Value(nullptr, {}, Object::integer(3)).Keys());
  Value a(nullptr, {}, parse("[1 2.5 /n]").obj);
  EXPECT_EQ(a.Len(), 3);
  EXPECT_EQ(a.Index(0).Int64(), 1);
  EXPECT_EQ(a.Index(1).Float64(), 2.5);
  EXPECT_EQ(a.Index(1).Int64(), 0);
  EXPECT_TRUE(a.Index(3).IsNull());
  EXPECT_TRUE(a.Index(-1).IsNull());
  EXPECT_EQ(a.Index(2).Name(), "n");
  EXPECT_EQ(d.Key("B").Int64(), 1);
  EXPECT_TRUE(d.Key("C").IsNull());
}

TEST(PdfAscii85, CleanerKeepsTheRunAndStopsAtTheMark) {
  std::string in = "87c U\n~>tail";
  AlphaSource a(std::make_unique<MemorySource>(in));
  uint8_t buf[64];
  ReadResult rr = a.read(buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rr.n), "87cU");
  EXPECT_TRUE(rr.err.isEof());
  EXPECT_TRUE(a.eod());
  EXPECT_EQ(a.read(buf, sizeof buf).n, 0u);
}

}  // namespace
}  // namespace rizodiv::files::pdf
