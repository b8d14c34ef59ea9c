#include "rizodiv/files/pdf/child.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/private_file.h"
#include "base/process.h"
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
      {{"BT /F1 12 Tf (Hello) Tj (World) Tj ET"}, plain, "\nHelloWorld\n\n"},
      {{"BT /F1 12 Tf [(Hel) -2000 (lo) 5 (you)] TJ ET"}, plain, "\nHelloyou\n\n"},
      {{"BT (caf\xE9) Tj /F1 9 Tf (caf\xE9) Tj ET"},
       win,
       "\ncaf\xE9"
       "caf\u00E9\n\n"},
      {{"BT (a) Tj T* (b) ' 1 2 (c) \" ET"}, plain, "\na\nbc\n\n"},
      {{"BT /F1 Tf (x) Tj ET"}, win, "\nx\n\n"},  // a Tf without two operands selects nothing
      {{"BT /F1 12 Tf (x) Tj (\\9) Tj (lost) Tj ET", "BT (next) Tj ET"},
       plain,
       "\nx\n\n\nnext\n\n"},
      {{"q 1 0 0 1 0 0 cm Q"}, plain, "\n\n"},
      {{"BT /F1 12 Tf 5 Tj ET"}, plain, "\n\n\n"},
  };
  for (const Case& c : cases) {
    ChildReply r = extract(pagesPdf(c.pages, c.font));
    EXPECT_EQ(r.code, "") << r.msg;
    EXPECT_EQ(r.text, c.want) << c.pages[0];
    EXPECT_EQ(r.pages, static_cast<int64_t>(c.pages.size()));
    EXPECT_FALSE(r.truncated);
  }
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
  EXPECT_EQ(r.text, "\n" + std::string(265, 'a'));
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

// The child run as the parent runs it: the PDF `in` given as its descriptor 3.
base::CaptureResult runChild(const std::vector<std::string>& args, const std::string& in) {
  base::UniqueFd pdf(base::memoryFileWith(in));
  base::SpawnOptions o;
  o.argv = {PDF_TEST_CHILD};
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
  for (const Case& c : cases) {
    EXPECT_EQ(runChild(c.args, "").status.code, c.code)
        << fmt::format("{}", fmt::join(c.args, " "));
  }
  auto big = runChild({flag, "100", "200"}, std::string(10485761, ' '));
  EXPECT_EQ(big.status.code, 3);
  auto ok = runChild({flag, "100", "200"}, pagesPdf({"BT (child) Tj ET"}));
  EXPECT_EQ(ok.status.code, 0);
  EXPECT_EQ(ok.out, "{\"text\":\"\\nchild\\n\\n\",\"pages\":1}\n");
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
  auto r = pdfOf(*base::background(), pagesPdf({"BT (Hello) Tj ET", "BT (World) Tj ET"}), 100,
                 PDF_TEST_CHILD);
  ASSERT_TRUE(r) << r.error().code << r.error().msg;
  EXPECT_EQ(r->text, "\nHello\n\n\nWorld\n\n");
  EXPECT_FALSE(r->truncated);
  auto e = pdfOf(*base::background(), "%PDF-1.7\n/Encrypt", 100, PDF_TEST_CHILD);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(),
            (docExtractError{"unsupported_type", "The PDF is encrypted; the server reads it."}));
}

TEST_F(PdfParent, WatchdogEndsAChildWhoseHeapGrowsPastTheLimit) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocators are not what the watchdog measures";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' allocators are not what the watchdog measures";
#endif
#endif
  // A content array of four million numbers parses into far more than 256 MiB
  // of objects; nothing in the prescan sees it.
  std::string content = "[";
  content.reserve(8400000);
  for (int i = 0; i < 4194000; ++i) content += "0 ";
  content += "] TJ";
  auto r = pdfOf(*base::background(), pagesPdf({content}), 100, PDF_TEST_CHILD);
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
