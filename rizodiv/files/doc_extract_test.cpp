#include "rizodiv/files/doc_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/private_file.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/regular_file.h"
#include "testing/app_fixture.h"

namespace rizodiv::files {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

void putBytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The text of `bytes` as a document named `path`, read from an open file.
DocResult<docText> extractBytes(const base::Context& ctx, std::string_view path,
                                std::string_view bytes, int64_t maxChars) {
  base::UniqueFd fd(base::memoryFileWith(bytes));
  EXPECT_TRUE(fd.valid());
  return extractDocumentText(ctx, path, fd.get(), maxChars);
}

TEST(DocSinkTest, TakesWhatFitsThenRefusesEverything) {
  docSink sink(3);
  EXPECT_FALSE(sink.put("abcde"));
  EXPECT_EQ(sink.b, "abc");
  EXPECT_EQ(sink.n, 3);
  EXPECT_TRUE(sink.full);
  EXPECT_FALSE(sink.put("f"));
  EXPECT_FALSE(sink.put(""));
  EXPECT_EQ(sink.b, "abc");
}

TEST(DocSinkTest, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    int64_t max;
    std::string kept;
    int64_t n;
    bool whole;
  };
  const Case cases[] = {
      {"\u00e9\u6f22x", 2, "\u00e9\u6f22", 2, false},  // cut after two characters
      {"\u00e9\u6f22", 2, "\u00e9\u6f22", 2, true},    // 5 bytes, but only 2 characters
      {"a\xff\xfe"
       "b",
       3, "a\xff\xfe", 3, false},  // each stray byte is one character
      {"", 0, "", 0, true},
  };
  for (const Case& c : cases) {
    docSink sink(c.max);
    EXPECT_EQ(sink.put(c.text), c.whole) << c.text;
    EXPECT_EQ(sink.b, c.kept) << c.text;
    EXPECT_EQ(sink.n, c.n) << c.text;
    EXPECT_EQ(sink.full, !c.whole) << c.text;
  }
}

TEST(DocSinkTest, CountsAWideCharacterAnywhereInAPiece) {
  // Short pieces are counted apart from long ones, and once the buffer has room
  // they are taken another way: one two-byte character at every place of pieces
  // of every short length, as the first piece and after one.
  for (const std::string before : {"", "x"}) {
    const auto n0 = static_cast<int64_t>(before.size());
    for (size_t len = 2; len <= 20; ++len) {
      for (size_t at = 0; at + 2 <= len; ++at) {
        const std::string piece = std::string(at, 'a') + "\u00e9" + std::string(len - at - 2, 'b');
        docSink sink(1000);
        EXPECT_TRUE(sink.put(before));
        EXPECT_TRUE(sink.put(piece));
        EXPECT_EQ(sink.b, before + piece);
        EXPECT_EQ(sink.n, n0 + static_cast<int64_t>(len - 1))
            << "length " << len << ", at " << at << ", after " << n0;
      }
      docSink ascii(1000);
      EXPECT_TRUE(ascii.put(before));
      EXPECT_TRUE(ascii.put(std::string(len, 'a')));
      EXPECT_EQ(ascii.n, n0 + static_cast<int64_t>(len));
    }
  }
}

TEST(DocSinkTest, AShortPieceAfterOthersStillStopsAtTheLimit) {
  struct Case {
    int64_t max;
    std::vector<std::string> pieces;
    std::string kept;
    int64_t n;
    bool full;
  };
  const Case cases[] = {
      {5, {"ab", "cde"}, "abcde", 5, false},                // fills it exactly
      {5, {"ab", "cdef"}, "abcde", 5, true},                // one too many
      {5, {"ab", "cde", "f"}, "abcde", 5, true},            // nothing after it is full
      {4, {"a", "\u00e9\u6f22x"}, "a\u00e9\u6f22x", 4, false},  // 6 bytes, 3 characters
      {3, {"a", "\u00e9\u6f22x"}, "a\u00e9\u6f22", 3, true},
      {3, {"ab", "", "c", "d"}, "abc", 3, true},
  };
  for (const Case& c : cases) {
    docSink sink(c.max);
    for (const std::string& piece : c.pieces) sink.put(piece);
    EXPECT_EQ(sink.b, c.kept) << c.max << " " << c.kept;
    EXPECT_EQ(sink.n, c.n) << c.max << " " << c.kept;
    EXPECT_EQ(sink.full, c.full) << c.max << " " << c.kept;
  }
}

TEST(DocSinkTest, ALargeBufferKeepsAllItsTextPastWhatWasReserved) {
  docSink sink(int64_t{1} << 40);
  sink.reserveFor(2 << 20);
  std::string want;
  for (size_t i = 0; want.size() < (3u << 20); ++i) {
    const std::string piece(1 + (i * 7919) % 5000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(sink.put(piece));
    want += piece;
  }
  EXPECT_EQ(sink.b, want);
  EXPECT_EQ(sink.n, static_cast<int64_t>(want.size()));
}

TEST(DocTidyTest, CollapsesBlankLinesAndSpacesAndTrims) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\n\n\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a   b  c d", "a b c d"},
      {"\n\n\n  a\n\n", "a"},
      {"a\t\t b\r\nc", "a\t\t b\r\nc"},
      {"\u00a0\u3000x\t\r\n", "x"},
      {" \n \n \n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(docTidy(in), want) << in;
}

TEST(LooksLikeTextTest, OnlyTheFirst8192BytesAreTested) {
  std::string early(9000, 'a');
  early[8191] = '\0';
  std::string late(9000, 'a');
  late[8192] = '\0';
  EXPECT_FALSE(looksLikeText(early));
  EXPECT_TRUE(looksLikeText(late));
  EXPECT_TRUE(looksLikeText(""));
}

TEST(ExtractDocumentTextTest, ChoosesByExtension) {
  const std::string text = "plain words";
  const std::string binary = std::string("PK\0\x03", 4) + "rest";
  struct Case {
    std::string path;
    std::string bytes;
    std::string code;  // empty: success as text
  };
  const Case cases[] = {
      {"/s/notes.TXT", text, ""},
      {"/s/report.html", text, "unsupported_type"},
      {"/s/page.HTM", text, "unsupported_type"},
      {"/s/archive.tar.gz", binary, "unsupported_type"},
      {"/s/archive.tar.gz", text, ""},
      {"/s/Makefile", text, ""},
      {"/s/.profile", text, ""},
      {"/s/data.bin", binary, "unsupported_type"},
      {"/s/data.json", binary, ""},
      {"/s/v1.2/README", binary, "unsupported_type"},
      {"C:\\s.d\\README", text, ""},
  };
  auto ctx = base::background();
  for (const Case& c : cases) {
    auto got = extractBytes(*ctx, c.path, c.bytes, 100);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().msg;
      EXPECT_EQ(got->format, "text") << c.path;
      EXPECT_EQ(got->text, docTidy(c.bytes)) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().code, c.code) << c.path;
    }
  }
  auto html = extractBytes(*ctx, "x.html", text, 100);
  EXPECT_EQ(html.error().msg, "HTML text is read by the server, not on this computer.");
  auto bin = extractBytes(*ctx, "x.bin", binary, 100);
  EXPECT_EQ(bin.error().msg, "This file type has no text extractor on this computer.");
}

TEST(ExtractDocumentTextTest, ZeroBytesOfATextTypeStayInTheText) {
  auto got = extractBytes(*base::background(), "data.json", std::string("{\0}", 3), 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, std::string("{\0}", 3));
  EXPECT_EQ(got->chars, 3);
}

TEST(ExtractDocumentTextTest, EachInvalidRunBecomesOneReplacementCharacter) {
  auto got = extractBytes(*base::background(), "a.txt",
                          "a\xff\xfe\xfd"
                          "b\xc3",
                          100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text,
            "a\uFFFD"
            "b\uFFFD");
  EXPECT_EQ(got->chars, 4);
}

TEST(ExtractDocumentTextTest, CutsAtMaxCharsAfterTidying) {
  auto ctx = base::background();
  const std::string exact = std::string(10, 'x') + "\u00e9";  // 11 characters, 12 bytes
  auto fits = extractBytes(*ctx, "a.txt", exact, 11);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->text, exact);
  EXPECT_FALSE(fits->truncated);
  EXPECT_EQ(fits->chars, 11);

  auto cut = extractBytes(*ctx, "a.txt", exact, 10);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->text, std::string(10, 'x'));
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->chars, 10);

  // Tidying would bring it under max_chars, but the sink filled first.
  const std::string spaced = "a" + std::string(300, ' ') + "b";
  auto full = extractBytes(*ctx, "a.txt", spaced, 10);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->text, "a");
  EXPECT_TRUE(full->truncated);

  // Within the headroom tidying shrinks it before the cut.
  const std::string fewer = "a" + std::string(200, ' ') + "b";
  auto tidy = extractBytes(*ctx, "a.txt", fewer, 10);
  ASSERT_TRUE(tidy.has_value());
  EXPECT_EQ(tidy->text, "a b");
  EXPECT_FALSE(tidy->truncated);
}

DocResult<pdfTextResult> fakePdf(const base::Context& ctx, int fd, int64_t) {
  const std::string pdf = readFileContents(ctx, fd).value_or("?");
  if (pdf == "refuse") return std::unexpected(docExtractError{"unreadable", "bad pdf"});
  return pdfTextResult{std::string(pdf) + "  text", pdf == "long"};
}

TEST(ExtractDocumentTextTest, PdfGoesThroughTheInstalledExtractor) {
  auto ctx = base::background();
  auto none = extractBytes(*ctx, "a.PDF", "%PDF", 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "unsupported_type");
  EXPECT_EQ(none.error().msg, "PDF text is read by the server, not on this computer.");

  setPdfTextExtractor(&fakePdf);
  auto ok = extractBytes(*ctx, "a.pdf", "short", 100);
  auto cut = extractBytes(*ctx, "a.pdf", "long", 100);
  auto refused = extractBytes(*ctx, "a.pdf", "refuse", 100);
  setPdfTextExtractor(nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "short text");
  EXPECT_EQ(ok->format, "pdf");
  EXPECT_FALSE(ok->truncated);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->truncated);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().msg, "bad pdf");
}

class DocExtractCommandTest : public testing_peers::AppFixture {
 protected:
  json run(const std::string& path, const json& cmd) {
    auto open = [&]() -> base::Result<base::UniqueFd> {
      base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + path, errno));
      return fd;
    };
    return runDocExtract(*app_, *base::background(), path, open, cmd);
  }
  base::TempDir dir_;
};

TEST_F(DocExtractCommandTest, MaxCharsRules) {
  const std::string path = dir_.join("long.txt");
  putBytes(path, std::string(400001, 'a'));
  const std::string bad = "doc_extract max_chars must be a positive number";
  struct Case {
    json value;
    int64_t chars;  // 0: refused
  };
  const Case cases[] = {
      {json(), 100000},      {json(2500), 2500}, {json(2500.0), 2500}, {json(1000000), 400000},
      {json(1e300), 400000}, {json(2500.5), 0},  {json("2500"), 0},    {json(true), 0},
      {json(0), 0},          {json(-3), 0},      {json(-3.0), 0},      {json::array({1}), 0},
  };
  for (const Case& c : cases) {
    json got = run(path, {{"action", "doc_extract"}, {"max_chars", c.value}});
    if (c.chars == 0) {
      EXPECT_EQ(got, json({{"error", bad}})) << c.value;
    } else {
      EXPECT_EQ(got["chars"], c.chars) << c.value;
      EXPECT_EQ(got["truncated"], true) << c.value;
    }
  }
  json absent = run(path, {{"action", "doc_extract"}});
  EXPECT_EQ(absent["chars"], 100000);
}

TEST_F(DocExtractCommandTest, SuccessReplyOfAnEmptyFile) {
  const std::string path = dir_.join("empty.md");
  putBytes(path, "");
  EXPECT_EQ(run(path, json::object()), json({{"ok", true},
                                             {"text", ""},
                                             {"chars", 0},
                                             {"truncated", false},
                                             {"format", "text"},
                                             {"size", 0}}));
}

TEST_F(DocExtractCommandTest, ReadFailures) {
  const std::string big = dir_.join("big.txt");
  ASSERT_EQ(::truncate(big.c_str(), 0), -1);
  putBytes(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 10485761), 0);
  EXPECT_EQ(
      run(big, json::object()),
      json({{"ok", false},
            {"code", "too_large"},
            {"error", "The file is larger than the computer will read for text extraction."}}));

  json missing = run(dir_.join("missing.txt"), json::object());
  EXPECT_EQ(missing.size(), 1u) << missing;
  EXPECT_TRUE(missing.contains("error"));

  EXPECT_EQ(run(dir_.path(), json::object()),
            json({{"error", "Only regular files may be read or written"}}));
}

TEST_F(DocExtractCommandTest, AThirdExtractionWaitsForASlotUntilTheDeadline) {
  extractionSlots& slots = docExtractSlots();
  auto bg = base::background();
  ASSERT_TRUE(slots.acquire(*bg));
  ASSERT_TRUE(slots.acquire(*bg));
  const std::string path = dir_.join("a.txt");
  putBytes(path, "hello");

  const size_t before = clock_.pendingTimers();
  auto reply = std::async(std::launch::async, [&] { return run(path, json::object()); });
  ASSERT_TRUE(clock_.waitForTimers(before + 1, 10s));
  clock_.advance(19s);
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(
      reply.get(),
      json({{"ok", false},
            {"code", "timeout"},
            {"error", "The computer is already extracting text from other files; try again."}}));
  slots.release();
  slots.release();
}

std::promise<void>* pdfStarted = nullptr;
DocResult<pdfTextResult> waitingPdf(const base::Context& ctx, int, int64_t) {
  pdfStarted->set_value();
  ctx.wait();
  return std::unexpected(
      docExtractError{"timeout", "The PDF took too long to read on this computer."});
}

TEST_F(DocExtractCommandTest, ASlotTakenLateLeavesOnlyTheRestOfTheDeadline) {
  extractionSlots& slots = docExtractSlots();
  auto bg = base::background();
  ASSERT_TRUE(slots.acquire(*bg));
  ASSERT_TRUE(slots.acquire(*bg));
  const std::string path = dir_.join("a.pdf");
  putBytes(path, "%PDF-1.4");
  std::promise<void> started;
  pdfStarted = &started;
  setPdfTextExtractor(&waitingPdf);

  const size_t before = clock_.pendingTimers();
  auto reply = std::async(std::launch::async, [&] { return run(path, json::object()); });
  ASSERT_TRUE(clock_.waitForTimers(before + 1, 10s));
  clock_.advance(19s);
  slots.release();
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(reply.get()["code"], "timeout");
  setPdfTextExtractor(nullptr);

  // Both slots are free again: the command gave its own back.
  slots.release();
  ASSERT_TRUE(slots.acquire(*bg));
  ASSERT_TRUE(slots.acquire(*bg));
  slots.release();
  slots.release();
}

TEST_F(DocExtractCommandTest, EveryWayOutGivesTheSlotBack) {
  const std::string text = dir_.join("a.txt");
  putBytes(text, "hello");
  const std::string html = dir_.join("a.html");
  putBytes(html, "<p>");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run(text, json::object())["ok"], true);
    EXPECT_EQ(run(html, json::object())["code"], "unsupported_type");
    EXPECT_TRUE(run(dir_.join("none"), json::object()).contains("error"));
  }
  // With a slot leaked, the next command would wait on the manual clock forever.
  EXPECT_EQ(run(text, json::object())["text"], "hello");
}

}  // namespace
}  // namespace rizodiv::files
