#include "rizodiv/files/pdf/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "base/testing/file_contents.h"
#include "rizodiv/files/pdf/child.h"
#include "rizodiv/files/pdf/crypt.h"
#include "rizodiv/files/pdf/lexer.h"
#include "rizodiv/files/pdf/testing/pdf_builder.h"

namespace rizodiv::files::pdf {
namespace {

using testing::PdfBuilder;
using testing::zlibCompress;

std::string openError(const std::string& doc) {
  auto r = NewReader(doc);
  return r ? "<opened>" : r.error().message();
}

Value object(const Reader& r, uint32_t id, uint16_t gen = 0) {
  return r.resolve({}, Object::ref({id, gen}));
}

std::string streamData(const Value& v) {
  SourcePtr s = v.Reader();
  IoError err;
  std::string out = readAll(*s, 1 << 20, &err);
  if (!err.ok()) out += "<error: " + err.text() + ">";
  return out;
}

// The text the PDF child would produce, through the reader API.
std::string documentText(const Reader& r) {
  TextSink sink;
  sink.max = 1 << 20;
  auto st = walkPDFPages(r.Trailer().Key("Root").Key("Pages"),
                         [&](const Value& page) { return pdfPageText(page, sink); });
  EXPECT_TRUE(st);
  return sink.b;
}

// A document whose cross-reference is a stream with W [1 2 1]; rows are
// encoded with the PNG Up predictor when `predictor` is set.
struct XrefStreamDoc {
  std::vector<std::string> objects;
  std::string extra;  // more entries of the xref stream dictionary
  int predictor = 0;
  int64_t size = -1;  // the Size entry; -1: the real count

  std::string build() const {
    std::string out = "%PDF-1.5\n";
    std::vector<size_t> off{0};
    for (size_t i = 0; i < objects.size(); ++i) {
      off.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    size_t xrefId = objects.size() + 1;
    off.push_back(out.size());
    std::string rows;
    for (size_t i = 0; i <= xrefId; ++i) {
      uint8_t type = i == 0 ? 0 : 1;
      uint16_t o = i == 0 ? 0 : static_cast<uint16_t>(off[i]);
      rows += static_cast<char>(type);
      rows += static_cast<char>(o >> 8);
      rows += static_cast<char>(o & 0xFF);
      rows += static_cast<char>(i == 0 ? 0xFF : 0);
    }
    std::string data = rows;
    std::string parms;
    if (predictor) {
      data.clear();
      std::string prev(4, '\0');
      for (size_t r = 0; r < rows.size(); r += 4) {
        data += static_cast<char>(predictor == 12 ? 2 : predictor);
        for (int k = 0; k < 4; ++k) data += static_cast<char>(rows[r + k] - prev[k]);
        prev = rows.substr(r, 4);
      }
      parms = fmt::format("/DecodeParms << /Predictor {} /Columns 4 >>",
                          predictor == 99 ? 12 : predictor);
    }
    std::string z = zlibCompress(data);
    out += fmt::format(
        "{} 0 obj\n<< /Type /XRef /Size {} /W [1 2 1] /Root 1 0 R /Filter /FlateDecode {} {} "
        "/Length "
        "{} >>\nstream\n",
        xrefId, size < 0 ? static_cast<int64_t>(xrefId + 1) : size, parms, extra, z.size());
    out += z + "\nendstream\nendobj\n";
    out += fmt::format("startxref\n{}\n%%EOF\n", off[xrefId]);
    return out;
  }
};

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string kPages = "<< /Type /Pages /Kids [] /Count 0 >>";

// Objects 1..n at file offsets, then `extra` rows (type, field 2, field 3)
// numbered n+1 on, under an uncompressed cross-reference stream with W [1 2 1].
std::string withXrefStream(const std::vector<std::string>& objects,
                           const std::vector<std::array<uint32_t, 3>>& extra) {
  std::string out = "%PDF-1.5\n";
  std::string rows;
  auto row = [&](uint32_t t, uint32_t f2, uint32_t f3) {
    rows += static_cast<char>(t);
    rows += static_cast<char>(f2 >> 8);
    rows += static_cast<char>(f2 & 0xFF);
    rows += static_cast<char>(f3);
  };
  row(0, 0, 255);
  for (size_t i = 0; i < objects.size(); ++i) {
    row(1, static_cast<uint32_t>(out.size()), 0);
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  for (const auto& e : extra) row(e[0], e[1], e[2]);
  size_t id = objects.size() + extra.size() + 1;
  size_t xo = out.size();
  row(1, static_cast<uint32_t>(xo), 0);
  out += fmt::format(
      "{} 0 obj\n<< /Type /XRef /Size {} /W [1 2 1] /Root 1 0 R /Length {} "
      ">>\nstream\n{}\nendstream\nendobj\n",
      id, id + 1, rows.size(), rows);
  return out + fmt::format("startxref\n{}\n%%EOF\n", xo);
}

TEST(PdfOpen, RefusesBadHeadersAndTrailers) {
  std::string good = PdfBuilder().build();
  PdfBuilder one;
  one.add(kCatalog);
  std::string doc = one.build();
  ASSERT_EQ(openError(doc), "<opened>");

  struct Case {
    std::string doc, want;
  };
  std::string pad(200, ' ');
  const Case cases[] = {
      {"\xEF\xBB\xBF" + doc, "not a PDF file: invalid header"},
      {" " + doc, "not a PDF file: invalid header"},
      {"%PDF-2.0\n" + doc.substr(9), "not a PDF file: invalid header"},
      {"%PDF-1.4 \n" + doc.substr(9), "not a PDF file: invalid header"},
      {"%PDF-1.4\n%%EOF\n", "not a PDF file: missing %%EOF"},
      {doc + std::string(100, '\n'), "not a PDF file: missing %%EOF"},
      {doc.substr(0, doc.rfind("startxref")) + "startxref 9\n%%EOF\n",
       "malformed PDF file: missing final startxref"},
      {doc.substr(0, doc.rfind("startxref")) + "startxref\n-5\n%%EOF\n",
       "malformed PDF: reading at negative offset -5"},
      {doc.substr(0, doc.rfind("startxref")) + "startxref\n" + std::to_string(doc.size() + 10) +
           "\n%%EOF\n",
       fmt::format("malformed PDF: reading at offset {}: EOF", doc.size() + 10)},
      {doc.substr(0, doc.rfind("startxref")) + "startxref\n9\n%%EOF\n",
       "malformed PDF: cross-reference table not found: {1 0 obj}<</Pages 2 0 R /Type /Catalog>>"},
  };
  for (const Case& c : cases) EXPECT_EQ(openError(c.doc), c.want) << c.doc.substr(0, 20);
}

TEST(PdfOpen, NewestClassicSectionWinsAndSizeCuts) {
  PdfBuilder b;
  b.add(kCatalog);
  b.add(kPages);
  b.add("(old)");
  std::string base = b.build();
  size_t prevXref = base.rfind("xref\n0");
  // An incremental update that redefines object 3 and adds object 4.
  std::string doc = base;
  size_t o3 = doc.size();
  doc += "3 0 obj\n(new)\nendobj\n";
  size_t o4 = doc.size();
  doc += "4 0 obj\n(four)\nendobj\n";
  size_t x = doc.size();
  doc += fmt::format("xref\n0 1\n0000000000 65535 f \n3 2\n{:010d} 00000 n \n{:010d} 00000 n \n",
                     o3, o4);
  std::string update =
      doc + fmt::format("trailer\n<< /Size 5 /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n",
                        prevXref, x);
  auto r = NewReader(update);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(object(**r, 3).RawString(), "new");
  EXPECT_EQ(object(**r, 4).RawString(), "four");
  EXPECT_EQ(object(**r, 2).Key("Type").Name(), "Pages");

  std::string cut =
      doc + fmt::format("trailer\n<< /Size 4 /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n",
                        prevXref, x);
  r = NewReader(cut);
  ASSERT_TRUE(r);
  EXPECT_TRUE(object(**r, 4).IsNull());

  std::string loop =
      doc +
      fmt::format("trailer\n<< /Size 5 /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n", x, x);
  EXPECT_EQ(openError(loop), fmt::format("malformed PDF: xref Prev chain returns to offset {}", x));
}

TEST(PdfOpen, ClassicTableEntriesBeyondTheTableFailFreeOrNot) {
  PdfBuilder b;
  b.add(kCatalog);
  b.add(kPages);
  std::string base = b.build();
  size_t prevXref = base.rfind("xref\n0");
  // An update section whose one entry is the given row for object `id`.
  auto update = [&](int64_t id, const char* row) {
    size_t x = base.size();
    return base + fmt::format(
                      "xref\n{} 1\n{}\ntrailer\n<< /Size 3 /Root 1 0 R /Prev {} >>\n"
                      "startxref\n{}\n%%EOF\n",
                      id, row, prevXref, x);
  };
  struct Case {
    int64_t id;
    const char* row;
    std::string want;
  };
  const Case cases[] = {
      {2097151, "0000000000 65535 f ", "<opened>"},
      {2097152, "0000000000 65535 f ", "malformed PDF: xref entry 2097152 out of range"},
      {2097152, "0000000009 00000 n ", "malformed PDF: xref entry 2097152 out of range"},
      {-1, "0000000000 65535 f ", "malformed PDF: xref entry -1 out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(openError(update(c.id, c.row)), c.want) << c.id << c.row;
}

TEST(PdfResolve, NullsForMissingEntriesAndFailuresForWrongObjects) {
  PdfBuilder b;
  b.add(kCatalog);
  b.add(kPages);
  b.add("8 0 R");
  b.add("(x)");
  std::string doc = b.build();
  auto r = NewReader(doc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(object(**r, 4, 1).IsNull());
  EXPECT_TRUE(object(**r, 99).IsNull());
  EXPECT_EQ(object(**r, 4).RawString(), "x");
  try {
    object(**r, 3);
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "unexpected value type pdf.objptr in resolve");
  }
  // An entry that points at another object.
  std::string moved = doc;
  size_t at = moved.find(fmt::format("{:010d} 00000 n \n", b.offsets()[4]));
  moved.replace(at, 10, fmt::format("{:010d}", b.offsets()[3]));
  r = NewReader(moved);
  ASSERT_TRUE(r);
  try {
    object(**r, 4);
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "loading {4 0}: found {3 0}");
  }
}

TEST(PdfXrefStream, DecodesRowsWithThePngUpPredictor) {
  XrefStreamDoc d;
  d.objects = {kCatalog, kPages, "(in a stream-indexed file)"};
  d.predictor = 12;
  auto r = NewReader(d.build());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(object(**r, 3).RawString(), "in a stream-indexed file");
  EXPECT_EQ(object(**r, 1).Key("Pages").Key("Type").Name(), "Pages");
  EXPECT_EQ((*r)->Trailer().ptr(), (ObjPtr{4, 0}));

  struct Case {
    int predictor;
    std::string extra;
    int64_t size;
    std::string want;
  };
  const Case cases[] = {
      {10, "", -1, "malformed PDF: pred"},
      {15, "", -1, "malformed PDF: pred"},
      {99, "", -1, "malformed PDF: error reading xref stream: malformed PNG-Up encoding"},
      {0, "", 2097153, "malformed PDF: xref stream Size 2097153 out of range"},
      {0, "/Index [2097150 5]", -1, "malformed PDF: xref entry 2097152 out of range"},
      {0, "/Index [0 1 2]", -1, "malformed PDF: invalid Index array [0 1 2]"},
  };
  for (const Case& c : cases) {
    XrefStreamDoc e = d;
    e.predictor = c.predictor;
    e.extra = c.extra;
    e.size = c.size;
    EXPECT_EQ(openError(e.build()), c.want) << c.predictor << c.extra;
  }
}

TEST(PdfXrefStream, WArrayRules) {
  XrefStreamDoc d;
  d.objects = {kCatalog, kPages};
  std::string doc = d.build();
  auto withW = [&](const std::string& w) {
    std::string s = doc;
    s.replace(s.find("/W [1 2 1]"), 10, "/W " + w);
    return s;
  };
  EXPECT_EQ(openError(withW("[1 2 1 0 0 0 0 0 0]")),
            "malformed PDF: invalid W array [1 2 1 0 0 0 0 0 0]");
  EXPECT_EQ(openError(withW("[1 2 9]")), "malformed PDF: invalid W array [1 2 9]");
  EXPECT_EQ(openError(withW("[1 2]")), "malformed PDF: invalid W array [1 2]");
  EXPECT_EQ(openError(withW("5")), "malformed PDF: xref stream missing W array");
}

TEST(PdfObjectStream, FindsObjectsThroughExtendsUpToTheLimit) {
  // Streams 3.. extend one another; object `wanted` sits in the last one, and
  // the table says it is in the first.
  auto build = [](int chain) {
    std::vector<std::string> objs{kCatalog, kPages};
    uint32_t wanted = static_cast<uint32_t>(3 + chain);
    for (int k = 0; k < chain; ++k) {
      bool last = k == chain - 1;
      std::string data = last ? fmt::format("{} 0 (found)", wanted) : "999 0 5";
      int first = static_cast<int>(data.find(' ', data.find(' ') + 1)) + 1;
      std::string ext = last ? "" : fmt::format("/Extends {} 0 R", 3 + k + 1);
      objs.push_back(
          PdfBuilder::stream(fmt::format("/Type /ObjStm /N 1 /First {} {}", first, ext), data));
    }
    return withXrefStream(objs, {{2, 3, 0}});
  };
  auto r = NewReader(build(17));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(object(**r, 3 + 17).RawString(), "found");
  r = NewReader(build(18));
  ASSERT_TRUE(r) << r.error().message();
  try {
    object(**r, 3 + 18);
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "object stream Extends chain too long");
  }
}

TEST(PdfStreams, FiltersAndTheirFailures) {
  std::string text = "Hello, filters";
  std::string z = zlibCompress(text);
  // ASCII85 of the compressed bytes, written by hand with the standard alphabet.
  auto a85 = [](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
      uint32_t v = 0;
      size_t n = std::min<size_t>(4, in.size() - i);
      for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0);
      char g[5];
      for (int k = 4; k >= 0; --k) {
        g[k] = static_cast<char>('!' + v % 85);
        v /= 85;
      }
      out.append(g, n + 1);
      if (i % 40 == 0) out += "\n";
    }
    return out + "~>";
  };
  PdfBuilder b;
  b.add(kCatalog);
  b.add(kPages);
  b.add(PdfBuilder::stream("/Filter /FlateDecode", z));
  b.add(PdfBuilder::stream("/Filter [/ASCII85Decode /FlateDecode]", a85(z)));
  b.add(PdfBuilder::stream("/Filter [/ASCII85Decode /FlateDecode] /DecodeParms << /Predictor 12 >>",
                           a85(z)));
  b.add("<< /Length 0 /Filter /LZWDecode >>\nstream\n\nendstream");
  b.add(PdfBuilder::stream("/Filter /LZWDecode", "xx"));
  b.add(PdfBuilder::stream("/Filter /ASCII85Decode /DecodeParms << >>", "87cURD]i,\"Ebo80~>"));
  b.add(PdfBuilder::stream("/Filter /FlateDecode", "not zlib"));
  b.add(PdfBuilder::stream("/Filter 5", "x"));
  b.add(PdfBuilder::stream("/Filter /FlateDecode", z.substr(0, z.size() - 6)));
  auto r = NewReader(b.build());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(streamData(object(**r, 3)), text);
  EXPECT_EQ(streamData(object(**r, 4)), text);
  EXPECT_EQ(streamData(object(**r, 5)), text)
      << "a single DecodeParms dictionary reaches no filter";
  EXPECT_EQ(streamData(object(**r, 6)), "");
  auto raised = [&](uint32_t id) {
    try {
      streamData(object(**r, id));
    } catch (const ParseError& e) {
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  EXPECT_EQ(raised(7), "unknown filter LZWDecode");
  EXPECT_EQ(raised(8), "not expected DecodeParms for ascii85");
  EXPECT_EQ(raised(9), "zlib: invalid header");
  EXPECT_EQ(raised(10), "unsupported filter 5");
  EXPECT_NE(streamData(object(**r, 11)).find("<error: "), std::string::npos);
  EXPECT_EQ(streamData(Value()), "<error: stream not present>");
}

TEST(PdfStreams, ObjectStreamLengthThatRefersIntoItselfStops) {
  // Object 3 is an object stream whose Length is object 4, which lives in object stream 3.
  auto doc =
      withXrefStream({kCatalog, kPages,
                      "<< /Type /ObjStm /N 1 /First 4 /Length 4 0 R >>\nstream\n4 0 10\nendstream"},
                     {{2, 3, 0}});
  auto r = NewReader(doc);
  ASSERT_TRUE(r) << r.error().message();
  try {
    object(**r, 4);
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "indirect references nested too deeply");
  }
}

TEST(PdfDecrypt, SetUpFailuresNameTheirCause) {
  auto enc = [](const std::string& dict, const std::string& trailer) {
    MemorySource s1(dict), s2(trailer);
    Buffer b1(s1, 0), b2(s2, 0);
    b1.allowEOF = b2.allowEOF = true;
    auto k = initEncrypt(*b1.readObject(), *b2.readObject(), "");
    return k ? std::string("<ok>") : k.error().message();
  };
  std::string ou = "/O <" + std::string(64, '0') + "> /U <" + std::string(64, '0') + ">";
  std::string id = "<< /ID [<00112233>] >>";
  struct Case {
    std::string dict, trailer, want;
  };
  const Case cases[] = {
      {"<< /Filter /Other >>", id, "unsupported PDF: encryption filter /Other"},
      {"<< /Filter /Standard /Length 41 >>", id, "malformed PDF: 41-bit encryption key"},
      {"<< /Filter /Standard /Length 32 >>", id, "malformed PDF: 32-bit encryption key"},
      {"<< /Filter /Standard /Length 136 >>", id, "malformed PDF: 136-bit encryption key"},
      {"<< /Filter /Standard /V 3 >>", id,
       "unsupported PDF: encryption version V=3; <</Filter /Standard /V 3>>"},
      {"<< /Filter /Standard /V 4 /CF << /StdCF << /CFM /V2 >> >> /StmF /StdCF /StrF /StdCF >>", id,
       "unsupported PDF: encryption version V=4; <</CF <</StdCF <</CFM /V2>>>> /Filter /Standard "
       "/StmF /StdCF /StrF /StdCF /V 4>>"},
      {"<< /Filter /Standard /V 2 /R 3 >>", "<< >>", "malformed PDF: missing ID in trailer"},
      {"<< /Filter /Standard /V 2 /R 5 >>", id, "unsupported PDF: encryption revision R=5"},
      {"<< /Filter /Standard /V 2 >>", id, "malformed PDF: encryption revision R=0"},
      {"<< /Filter /Standard /V 2 /R 3 /O (x) /U (y) >>", id,
       "malformed PDF: missing O= or U= encryption parameters"},
      {"<< /Filter /Standard /V 2 /R 3 " + ou + " >>", id, "encrypted PDF: invalid password"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.dict, c.trailer), c.want) << c.dict;
}

TEST(PdfDecrypt, ObjectKeysAndShortAesStrings) {
  std::string k5(5, 'k'), k16(16, 'k');
  EXPECT_EQ(cryptKey(k5, false, {3, 0}).size(), 10u);
  EXPECT_EQ(cryptKey(k16, false, {3, 0}).size(), 16u);
  EXPECT_THROW(decryptString(k16, true, {3, 0}, std::string(15, 'x')), ParseError);
  try {
    decryptString(k16, true, {3, 0}, std::string(15, 'x'));
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "Encrypted text shorter that AES block size");
  }
  // RC4 against a known vector: key "Key", plaintext "Plaintext".
  std::string pt = "Plaintext";
  Rc4("Key").apply(reinterpret_cast<uint8_t*>(pt.data()), pt.size());
  EXPECT_EQ(pt, "\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3");
}

// Documents encrypted by qpdf (see testdata/make_encrypted.sh).
TEST(PdfDecrypt, OpensWhatAnOutsideWriterEncrypted) {
  std::string plain = documentText(**NewReader(base::fileContents(PDF_TESTDATA "/plain.pdf")));
  ASSERT_NE(plain.find("Secret page text"), std::string::npos) << plain;
  for (const char* name : {"rc4-40.pdf", "rc4-128.pdf", "aes-128.pdf"}) {
    auto r = NewReader(base::fileContents(std::string(PDF_TESTDATA "/") + name));
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_TRUE((*r)->encrypted());
    EXPECT_EQ(documentText(**r), plain) << name;
  }
  std::string withUser = base::fileContents(PDF_TESTDATA "/aes-128-user.pdf");
  auto r = NewReader(withUser);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrWrongPassword()));
  std::vector<std::string> answers{"wrong", "s3cret", ""};
  size_t asked = 0;
  r = NewReaderEncrypted(withUser, [&] { return answers[asked++]; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(documentText(**r), plain);
  asked = 2;
  r = NewReaderEncrypted(withUser, [&] { return answers[asked++]; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encrypted PDF: invalid password");
}

}  // namespace
}  // namespace rizodiv::files::pdf
