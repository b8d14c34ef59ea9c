#include "rizodiv/files/pdf/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>


#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/pdf/testing/pdf_builder.h"

namespace rizodiv::files::pdf {
namespace {

using testing::pagesPdf;
using testing::PdfBuilder;

// The PDF `bytes` handed to the child as an open file, as doc_extract does.
DocResult<pdfTextResult> pdfOf(const base::Context& ctx, std::string_view bytes, int64_t maxChars,
                               const std::string& executable) {
  base::UniqueFd fd(base::memoryFileWith(bytes));
  EXPECT_TRUE(fd.valid());
  return pdfTextWith(ctx, fd.get(), maxChars, executable);
}

TEST(PdfPrescan, RefusesDeclaredSizesPastTheLimits) {
  struct Case {
    std::string bytes;
    bool sane;
  };
  std::string longIndex = "/Index [" + std::string(520, ' ') + "3000000 1]";
  const Case cases[] = {
      {"<< /Size 2097152 >>", true},
      {"<< /Size 2097153 >>", false},
      {"<< /Si#7ae 2097153 >>", false},
      {"<< /Size -99999999 >>", true},
      {"<< /Size 99999999999999999999 >>", false},
      {"BT (/Size 99999999) Tj ET", false},
      {"<< /Index [0 5 3000000 1] >>", false},
      {longIndex, true},
      {"<< /Size 3000000 0 R >>", false},
      {"<< /Size\n% comment\n 2097153 >>", false},
      {"<< /Size /Name 9999999 >>", true},
      {"<< /Size " + std::string(4100, ' ') + "9999999 >>", true},
      {"<< /N 4194305 >>", false},
      {"<< /First 16777217 >>", false},
      {"<< /Columns 1048577 >>", false},
      {"<< /Columns 1048576 /N 4194304 /First 16777216 >>", true},
      {"<< /Sizes 99999999 >>", true},
      {"xref\n0 2097153\n", false},
      {"%PDF\nxref\n0 2097152\n", true},
      {"x xref 0 9999999", true},  // not at the start of a line
  };
  for (const Case& c : cases)
    EXPECT_EQ(pdfNumbersAreSane(c.bytes), c.sane) << c.bytes.substr(0, 60);
}

// The prescan as the four patterns say it, searched over every byte: what the
// prescan must answer, however it finds its candidates.
bool saneByPatterns(std::string_view bytes) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  static const re2::RE2 name(R"(/[^\x00\t\n\f\r /<>\[\](){}%]+)", o);
  static const re2::RE2 value(R"(^(?:[\x00\t\n\f\r ]|%[^\r\n]*)*(\[[^\]]{0,512}\]|[+-]?[0-9]+))",
                              o);
  static const re2::RE2 integer(R"([+-]?[0-9]+)", o);
  static const re2::RE2 xref(R"((?:^|[\r\n])xref[\r\n ]+([0-9]+)[\r\n ]+([0-9]+))", o);
  const std::map<std::string, int64_t> limits = {
      {"Size", 0x200000}, {"N", 0x400000}, {"First", 0x1000000}, {"Columns", 0x100000},
      {"Index", 0x200000}};
  auto tooBig = [](re2::StringPiece digits, int64_t limit) {
    std::string d(digits.data(), digits.size());
    if (!d.empty() && d[0] == '+') d.erase(0, 1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    return d.empty() || ec != std::errc() || end != d.data() + d.size() || v > limit;
  };
  re2::StringPiece text(bytes.data(), bytes.size()), m;
  for (size_t pos = 0;
       pos <= bytes.size() && name.Match(text, pos, bytes.size(), re2::RE2::UNANCHORED, &m, 1);) {
    pos = static_cast<size_t>(m.data() - bytes.data()) + m.size();
    auto lim = limits.find(pdfUnescapeName(std::string(m.data() + 1, m.size() - 1)));
    if (lim == limits.end()) continue;
    std::string_view after = bytes.substr(pos, 4096);
    re2::StringPiece win(after.data(), after.size()), cap[2], num;
    if (!value.Match(win, 0, win.size(), re2::RE2::ANCHOR_START, cap, 2)) continue;
    for (size_t vp = 0;
         vp <= cap[1].size() && integer.Match(cap[1], vp, cap[1].size(), re2::RE2::UNANCHORED, &num, 1);) {
      vp = static_cast<size_t>(num.data() - cap[1].data()) + num.size();
      if (tooBig(num, lim->second)) return false;
    }
  }
  re2::StringPiece g[3];
  for (size_t pos = 0;
       pos <= bytes.size() && xref.Match(text, pos, bytes.size(), re2::RE2::UNANCHORED, g, 3);) {
    pos = static_cast<size_t>(g[0].data() - bytes.data()) + std::max<size_t>(g[0].size(), 1);
    if (tooBig(g[1], 2097152) || tooBig(g[2], 2097152)) return false;
  }
  return true;
}

// Texts made of the pieces the patterns turn on, in random order, answer as the
// patterns searched over every byte answer.
TEST(PdfPrescan, AnswersAsThePatternsOverEveryByte) {
  const std::vector<std::string> pieces = {
      "/Size", "/Si#7ae", "/N", "/First", "/Columns", "/Index", "/Sizes", "/", "//", "/#",
      "xref", "\nxref", "\rxref", " ", "\n", "\r", "%", "[", "]", "<<", ">>", "(", ")",
      "0", "7", "2097153", "4194305", "99999999999999999999", "+", "-", "R", "#",
      std::string("\0", 1), "\xff\x80", "stream\n", "endstream", "/Size 2097153",
      "/N 4194305 ", "\nxref\n0 2097153", "/Index [1 3000000]"};
  std::mt19937 random(70);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    const bool want = saneByPatterns(text);
    refused += want ? 0 : 1;
    ASSERT_EQ(pdfNumbersAreSane(text), want)
        << nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Both answers came up often.
  EXPECT_GT(refused, 4000);
  EXPECT_LT(refused, 16000);
}

TEST(PdfPrescan, UnescapesNames) {
  EXPECT_EQ(pdfUnescapeName("a#20b"), "a b");
  EXPECT_EQ(pdfUnescapeName("#41#42"), "AB");
  EXPECT_EQ(pdfUnescapeName("a#2"), "a#2");
  EXPECT_EQ(pdfUnescapeName("a#zz"), "a#zz");
  EXPECT_EQ(pdfUnescapeName("a#"), "a#");
}

TEST(PdfSink, TakesWhatFitsAndThenNothing) {
  TextSink s;
  s.max = 3;
  EXPECT_FALSE(s.put("abcde"));
  EXPECT_EQ(s.b, "abc");
  EXPECT_TRUE(s.full);
  EXPECT_FALSE(s.put("x"));
  TextSink u;
  u.max = 2;
  EXPECT_TRUE(u.put("\u00E9\u00E9"));  // 4 bytes, 2 characters
  EXPECT_EQ(u.n, 2);
}

ChildReply extract(const std::string& doc, int64_t maxChars = 1000, int64_t pages = 200) {
  return pdfChildExtract(doc, maxChars, pages);
}

TEST(PdfChildExtract, PageTextRules) {
  struct Case {
    std::vector<std::string> pages;
    std::string font;
    std::string want;
  };
  const std::string plain = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string win = "<< /Type /Font /Encoding /WinAnsiEncoding >>";
  const Case cases[] = {
      {{"BT /F1 12 Tf (Hello) Tj (World) Tj ET"}, plain, "HelloWorld\n\n"},
      {{"BT /F1 12 Tf [(Hel) -2000 (lo) 5 (you)] TJ ET"}, plain, "Hel loyou\n\n"},
      {{"BT (caf\xE9) Tj /F1 9 Tf (caf\xE9) Tj ET"},
       win,
       "caf\xE9"
       "caf\u00E9\n\n"},
      {{"BT /F1 12 Tf 14 TL (a) Tj T* (b) ' 1 2 (c) \" ET"}, plain, "a\nb\nc\n\n"},
      {{"BT /F1 Tf (x) Tj ET"}, win, "x\n\n"},  // a Tf without two operands selects nothing
      {{"BT /F1 12 Tf (x) Tj (\\9) Tj (lost) Tj ET", "BT (next) Tj ET"},
       plain,
       "x\n\nnext\n\n"},
      {{"q 1 0 0 1 0 0 cm Q"}, plain, "\n\n"},
      {{"BT /F1 12 Tf 5 Tj ET"}, plain, "\n\n"},
      // Ligatures read as their letters, by name and by code.
      {{"BT /F1 12 Tf (pro\x01le \x02ow o\x03" "ce) Tj ET"},
       "<< /Type /Font /Encoding << /Differences [1 /fi /fl /ffi] >> >>",
       "profile flow office\n\n"},
  };
  for (const Case& c : cases) {
    ChildReply r = extract(pagesPdf(c.pages, c.font));
    EXPECT_EQ(r.code, "") << r.msg;
    EXPECT_EQ(r.text, c.want) << c.pages[0];
    EXPECT_EQ(r.pages, static_cast<int64_t>(c.pages.size()));
    EXPECT_FALSE(r.truncated);
  }
}

// A font whose every code from 32 to 126 is 500 units wide but the space, 250:
// at size 10 a letter takes 5 units and a word space 2.5.
const std::string kWideFont = [] {
  std::string w = "250";
  for (int c = 33; c <= 126; ++c) w += " 500";
  return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
         "/FirstChar 32 /LastChar 126 /Widths [" +
         w + "] >>";
}();

// Word and line breaks come from where the text is placed: a move on along the
// line wider than a share of a space gives one space, a new baseline a line feed.
TEST(PdfChildExtract, SpacesAndLineFeedsFollowPositions) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      // Kerns inside a word stay joined; the word gap of a TJ array is a space.
      {"BT /F1 10 Tf 72 700 Td [(An) -333 (intro) 30 (duc) -20 (tion)] TJ ET", "An introduction"},
      // Td along the line: past the end of the word, and exactly at it.
      {"BT /F1 10 Tf 72 700 Td (word) Tj 25 0 Td (next) Tj 20 0 Td (joined) Tj ET",
       "word nextjoined"},
      // A new baseline; a small raise stays on the line.
      {"BT /F1 10 Tf 72 700 Td (one) Tj 0 -12 Td (two) Tj 15 3 Td (sup) Tj ET", "one\ntwosup"},
      {"BT /F1 10 Tf 14 TL 72 700 Td (a) Tj T* (b) Tj (c) ' ET", "a\nb\nc"},
      // A word split over two text objects is one word.
      {"BT /F1 10 Tf 72 700 Td (Hel) Tj ET BT /F1 10 Tf 87 700 Td (lo) Tj ET", "Hello"},
      // One space, never two: the string brings its own.
      {"BT /F1 10 Tf 72 700 Td (a) Tj 10 0 Td ( b) Tj ET", "a b"},
      // Positions are compared on the device: text of a scaled page ends at 60.
      {"q 2 0 0 2 0 0 cm BT /F1 10 Tf 10 10 Td (ab) Tj 10 0 Td (cd) Tj ET Q "
       "BT /F1 10 Tf 60 20 Td (ef) Tj ET",
       "abcdef"},
      // Character spacing widens every glyph.
      {"BT /F1 10 Tf 1 Tc 72 700 Td (ab) Tj 12 0 Td (cd) Tj ET", "abcd"},
      // Spacing of a space or more sets the glyphs apart as words, unless kerned
      // back over; a writer that spaces words so ("invoked as a login").
      {"BT /F1 10 Tf 72 700 Td (invoke) Tj 30 0 Td 2.5 Tc [(da) 250 (sal)] TJ 0 Tc 32.5 0 Td "
       "(ogin) Tj ET",
       "invoked as a login"},
      {"BT /F1 10 Tf 5 Tc 72 700 Td (ab) Tj 20 0 Td (cd) Tj ET", "a b c d"},
  };
  for (const Case& c : cases) {
    ChildReply r = extract(pagesPdf({c.content}, kWideFont));
    EXPECT_EQ(r.text, c.want + "\n\n") << c.content;
  }
}

// A document of one page showing `content` with font /F1 (kWideFont) and the
// forms /X1, /X2, ... given as {stream dictionary entries, content}; every form
// may name itself and the others through "/XObject 3 0 R".
std::string formsPdf(const std::string& content,
                     const std::vector<std::pair<std::string, std::string>>& forms) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
  std::string names;
  for (size_t i = 0; i < forms.size(); ++i) names += fmt::format("/X{} {} 0 R ", i + 1, 7 + i);
  b.add("<< " + names + ">>");
  b.add("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> /XObject 3 0 R >> "
        "/Contents 6 0 R >>");
  b.add(kWideFont);
  b.add(PdfBuilder::stream("", content));
  for (const auto& [dict, data] : forms) {
    b.add(PdfBuilder::stream("/Type /XObject /Subtype /Form /BBox [0 0 600 800] " + dict, data));
  }
  return b.build();
}

TEST(PdfChildExtract, FormsArePartOfThePage) {
  const std::string own = "/Resources << /Font << /F9 5 0 R >> /XObject 3 0 R >>";
  struct Case {
    std::string content;
    std::vector<std::pair<std::string, std::string>> forms;
    std::string want;
  };
  const Case cases[] = {
      {"q 1 0 0 1 100 100 cm /X1 Do Q BT /F1 10 Tf 72 600 Td (page) Tj ET",
       {{own, "BT /F9 10 Tf 0 0 Td (in form) Tj ET"}},
       "in form\npage"},
      // Without resources of its own a form uses the page's.
      {"/X1 Do", {{"", "BT /F1 10 Tf (inherited) Tj ET"}}, "inherited"},
      // The form's matrix places its text: right after the page's word, or a gap on.
      {"BT /F1 10 Tf 72 700 Td (left) Tj ET /X1 Do /X2 Do",
       {{"/Matrix [1 0 0 1 92 700]", "BT /F1 10 Tf (right) Tj ET"},
        {"/Matrix [1 0 0 1 130 700]", "BT /F1 10 Tf (far) Tj ET"}},
       "leftright far"},
      // Forms within forms; an image or a missing name draws no text.
      {"/X1 Do /X9 Do /X3 Do",
       {{own, "BT /F9 10 Tf 72 700 Td (outer) Tj ET /X2 Do"},
        {own, "BT /F9 10 Tf 72 680 Td (inner) Tj ET"},
        {"/Subtype /Image", ""}},
       "outer\ninner"},
  };
  for (const Case& c : cases) {
    ChildReply r = extract(formsPdf(c.content, c.forms));
    EXPECT_EQ(r.code, "") << r.msg;
    EXPECT_EQ(r.text, c.want + "\n\n") << c.content;
  }
}

TEST(PdfChildExtract, FormsThatDrawThemselvesStopAtTheLimits) {
  // Each run of the form draws it twice more: the depth limit alone would let
  // 2^32 runs through, the count of forms per page stops them.
  ChildReply r = extract(
      formsPdf("/X1 Do", {{"/Resources << /Font << /F1 5 0 R >> /XObject 3 0 R >>",
                           "BT /F1 10 Tf (x) Tj ET /X1 Do /X1 Do"}}),
      1000000);
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.text, std::string(kPageTreeMaxVisits, 'x') + "\n\n");
  // Drawn once per level, it stops at the depth limit.
  r = extract(formsPdf("/X1 Do", {{"/Resources << /Font << /F1 5 0 R >> /XObject 3 0 R >>",
                                   "BT /F1 10 Tf (x) Tj ET /X1 Do"}}));
  EXPECT_EQ(r.text, std::string(kPageTreeMaxDepth, 'x') + "\n\n");
}

TEST(PdfChildExtract, PageLimitAndBudget) {
  std::vector<std::string> many(201, "BT (p) Tj ET");
  ChildReply r = extract(pagesPdf(many));
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.pages, 200);
  many.pop_back();
  r = extract(pagesPdf(many));
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.pages, 200);

  r = extract(pagesPdf({"BT (" + std::string(300, 'a') + ") Tj ET", "BT (b) Tj ET"}), 10);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(r.text, std::string(266, 'a'));
}

TEST(PdfChildExtract, RefusalsAndPageTreeShapes) {
  const std::string enc = "unsupported_type";
  EXPECT_EQ(extract("%PDF-1.4\n% /Encrypt in a comment\n").code, enc);
  EXPECT_EQ(extract(pagesPdf({"BT (/Encrypt) Tj ET"})).code, enc);
  EXPECT_EQ(extract(pagesPdf({"BT (/Size 99999999) Tj ET"})).code, "too_large");
  EXPECT_EQ(extract("not a pdf").code, "unreadable");
  EXPECT_EQ(extract("not a pdf").msg, "The PDF could not be read on this computer.");

  // Page 4 has no Contents; page tree kids that lead back to the root.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R >>");
  ChildReply r = extract(b.build());
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(r.text, "\n\n");
  b.set(2, "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 >>");
  EXPECT_EQ(extract(b.build()).code, "unreadable");
  // A document without pages gives an empty reply.
  b.set(1, "<< /Type /Catalog >>");
  r = extract(b.build());
  EXPECT_EQ(encodeChildReply(r), "{}\n");
}

TEST(PdfChildExtract, ReplyIsValidUtf8Json) {
  ChildReply r;
  r.text =
      "a\xFF"
      "b";
  r.truncated = true;
  r.pages = 2;
  EXPECT_EQ(encodeChildReply(r), "{\"text\":\"a\uFFFDb\",\"truncated\":true,\"pages\":2}\n");
  ChildReply refused;
  refused.code = "too_large";
  refused.msg = "m";
  EXPECT_EQ(encodeChildReply(refused), "{\"code\":\"too_large\",\"msg\":\"m\"}\n");
}

// The two executables a PDF child is started from: the small PDF executable the
// program finds beside itself, and the program's own child mode where it does not.
const char* const kChildExecutables[] = {PDF_CHILD_EXE, PDF_TEST_CHILD};

// The child run as the parent runs it: the PDF `in` given as its descriptor 3.
base::CaptureResult runChild(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& in) {
  base::UniqueFd pdf(base::memoryFileWith(in));
  base::SpawnOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extraFds = {pdf.get()};
  auto r = base::runCapture(o, "", 1 << 20, 1 << 16, std::chrono::seconds(30));
  EXPECT_TRUE(r);
  return *r;
}

TEST(PdfChildProcess, ArgumentsAndInputLimits) {
  const std::string flag = "--doc-extract-pdf-child";
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{flag, "0", "200"}, 2},   {{flag, "", "200"}, 2}, {{flag, "10", "-1"}, 2},
      {{flag, "10x", "5"}, 2},   {{flag, "100"}, 2},     {{flag, "1", "2", "3"}, 2},
      {{flag, "100", "200"}, 0},
  };
  for (const std::string exe : kChildExecutables) {
    for (const Case& c : cases) {
      EXPECT_EQ(runChild(exe, c.args, "").status.code, c.code)
          << exe << " " << fmt::format("{}", fmt::join(c.args, " "));
    }
    EXPECT_EQ(runChild(exe, {}, "").status.code, 2) << exe;
    auto big = runChild(exe, {flag, "100", "200"}, std::string(10485761, ' '));
    EXPECT_EQ(big.status.code, 3) << exe;
    // Exactly the limit is read.
    auto limit = runChild(exe, {flag, "100", "200"}, std::string(10485760, ' '));
    EXPECT_EQ(limit.status.code, 0) << exe;
    EXPECT_EQ(limit.out.substr(0, 9), "{\"code\":\"") << exe;
    auto ok = runChild(exe, {flag, "100", "200"}, pagesPdf({"BT (child) Tj ET"}));
    EXPECT_EQ(ok.status.code, 0) << exe;
    EXPECT_EQ(ok.out, "{\"text\":\"child\\n\\n\",\"pages\":1}\n") << exe;
  }
}

// Once it holds its input the child is confined: it waits for the document
// with no way to open a file, make a socket or start a program, and still reads
// the document it was given.
TEST(PdfChildProcess, IsConfinedOnceItHoldsItsInput) {
  for (const std::string exe : kChildExecutables) {
    SCOPED_TRACE(exe);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    base::UniqueFd readEnd(in[0]), writeEnd(in[1]);
    base::SpawnOptions o;
    o.argv = {exe, "--doc-extract-pdf-child", "100", "200"};
    o.stdoutMode = base::StdioMode::kPipe;
    o.extraFds = {readEnd.get()};
    auto child = base::Process::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    readEnd.reset();
    const std::string status = "/proc/" + std::to_string(child->pid()) + "/status";
    auto field = [&](const std::string& name) {
      std::ifstream f(status);
      for (std::string line; std::getline(f, line);) {
        if (line.starts_with(name + ":"))
          return std::string(base::trimSpace(line.substr(name.size() + 1)));
      }
      return std::string();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (field("Seccomp") != "2" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(field("Seccomp"), "2");
    EXPECT_EQ(field("NoNewPrivs"), "1");
    ASSERT_TRUE(base::writeAll(writeEnd.get(), pagesPdf({"BT (confined) Tj ET"})));
    writeEnd.reset();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdoutFd().get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    EXPECT_EQ(out, "{\"text\":\"confined\\n\\n\",\"pages\":1}\n");
    EXPECT_EQ(child->wait().code, 0);
  }
}

class PdfParent : public ::testing::Test {
 protected:
  // A stand-in child written as a shell script.
  std::string script(const std::string& body) {
    std::string path = dir_.join("child" + std::to_string(n_++) + ".sh");
    std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  base::TempDir dir_;
  int n_ = 0;
};

TEST_F(PdfParent, RealChildReturnsTheText) {
  for (const std::string exe : kChildExecutables) {
    auto r = pdfOf(*base::background(), pagesPdf({"BT (Hello) Tj ET", "BT (World) Tj ET"}), 100,
                   exe);
    ASSERT_TRUE(r) << exe << ": " << r.error().code << r.error().msg;
    EXPECT_EQ(r->text, "Hello\n\nWorld\n\n");
    EXPECT_FALSE(r->truncated);
    auto e = pdfOf(*base::background(), "%PDF-1.7\n/Encrypt", 100, exe);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(),
              (docExtractError{"unsupported_type", "The PDF is encrypted; the server reads it."}));
  }
}

TEST_F(PdfParent, TheSmallExecutableIsTakenFromBesideTheProgram) {
  const std::string program = dir_.join("program");
  EXPECT_EQ(pdfChildExecutable(program), program);
  std::filesystem::copy_file(PDF_CHILD_EXE, dir_.join("nimbrook-pdf-text"));
  EXPECT_EQ(pdfChildExecutable(program), dir_.join("nimbrook-pdf-text"));
}

TEST_F(PdfParent, WatchdogEndsAChildWhoseHeapGrowsPastTheLimit) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocators are not what the watchdog measures";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' allocators are not what the watchdog measures";
#endif
#endif
  // A content array of four million empty arrays parses into far more than
  // 256 MiB of objects; nothing in the prescan sees it. (Not numbers: small ones
  // share one object each, and larger ones would not fit the input limit.)
  std::string content = "[";
  content.reserve(8400000);
  for (int i = 0; i < 4194000; ++i) content += "[]";
  content += "] TJ";
  // On the small executable only: the program's child mode runs the same
  // compiled watchdog, and each run takes seconds.
  auto r = pdfOf(*base::background(), pagesPdf({content}), 100, PDF_CHILD_EXE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (docExtractError{"too_large", "The PDF is too complex to read on this computer."}));
}

TEST_F(PdfParent, MapsEveryEndingOfTheChild) {
  struct Case {
    std::string body;
    int64_t maxChars;
    std::string code, msg, text;
  };
  const Case cases[] = {
      {"exit 75", 10, "too_large", "The PDF is too complex to read on this computer.", ""},
      {"exit 76", 10, "too_large", "The PDF is too complex to read on this computer.", ""},
      {"exit 3", 10, "unreadable", "The PDF could not be read on this computer.", ""},
      {"kill -9 $$", 10, "unreadable", "The PDF could not be read on this computer.", ""},
      {"printf '{\"text\":' ; exit 0", 10, "unreadable",
       "The PDF could not be read on this computer.", ""},
      {"printf '{\"text\":\"ok\",\"truncated\":true}\\n'; exit 9", 10, "", "", "ok"},
      {"printf '{\"code\":\"too_large\",\"msg\":\"m\"}\\n'; exit 75", 10, "too_large", "m", ""},
      {"head -c 65597 /dev/zero | tr '\\0' a", 10, "unreadable",
       "The PDF produced more text than the computer will hold.", ""},
      {"printf '{\"text\":\"%s\"}' $(head -c 65580 /dev/zero | tr '\\0' a)", 10, "", "",
       std::string(65580, 'a')},
      // An empty environment (the shell adds only its own defaults), the temporary
      // folder as working folder, and the fixed command line.
      {fmt::format(
           "[ -z \"$HOME$LANG$TMPDIR$USER\" ] && [ \"$(pwd)\" = '{}' ] && "
           "[ \"$1 $2 $3\" = '--doc-extract-pdf-child 10 200' ] && printf '{{\"text\":\"env\"}}'",
           std::filesystem::temp_directory_path().string()),
       10, "", "", "env"},
  };
  for (const Case& c : cases) {
    auto r = pdfOf(*base::background(), "%PDF", c.maxChars, script(c.body));
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().msg;
      EXPECT_EQ(r->text, c.text) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), (docExtractError{c.code, c.msg})) << c.body;
    }
  }
}

TEST_F(PdfParent, CommandDeadlineEndsTheChild) {
  auto ctx =
      base::withTimeout(base::background(), std::chrono::milliseconds(300), base::Clock::real());
  auto start = std::chrono::steady_clock::now();
  auto r = pdfOf(*ctx.context, "%PDF", 10, script("exec sleep 30"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (docExtractError{"timeout", "The PDF took too long to read on this computer."}));
  // A command that ends (its connection closed) ends the child as well.
  auto cancelable = base::withCancel(base::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelable.cancel();
  });
  start = std::chrono::steady_clock::now();
  r = pdfOf(*cancelable.context, "%PDF", 10, script("exec sleep 30"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timeout");
  // A context already past its deadline starts nothing.
  r = pdfOf(*ctx.context, "%PDF", 10, script("printf '{}'"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timeout");
}

}  // namespace
}  // namespace rizodiv::files::pdf
