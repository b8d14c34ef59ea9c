#include "rizodiv/files/markup_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "rizodiv/files/office_test_archive.h"

namespace rizodiv::files {
namespace {

using testing::StringSource;

std::string rep(size_t n, char c = 'x') { return std::string(n, c); }

bool passes(const std::string& markup, size_t chunk) {
  StringSource src(markup, chunk);
  markupGuard guard(src);
  return guard.finish(false).has_value();
}

TEST(MarkupGuardTest, BoundsEveryConstruct) {
  struct Case {
    const char* what;
    std::string markup;
    bool ok;
  };
  const Case cases[] = {
      {"tag of 65,536 bytes", "<" + rep(65534, 'a') + ">", true},
      {"tag of 65,537 bytes", "<" + rep(65535, 'a') + ">", false},
      {"end tag too long", "</" + rep(65540, 'a') + ">", false},
      {"text run before a tag", rep(2097151) + "<a/>", true},
      {"text run one longer", rep(2097152) + "<a/>", false},
      {"text run at the end", "<a>" + rep(2097152), true},
      {"text node of 3 MiB", "<t>" + rep(3 << 20) + "</t>", false},
      {"comment of 65,000 bytes", "<!--" + rep(65000) + "-->", true},
      {"comment of 70,000 bytes", "<!--" + rep(70000) + "-->", false},
      {"CDATA of 1 MiB", "<![CDATA[" + rep(1 << 20) + "]]>", true},
      {"CDATA past 2 MiB", "<![CDATA[" + rep(2097153) + "]]>", false},
      {"quoted > keeps the tag open", "<a b=\">" + rep(70000) + "\">", false},
      {"other quote inside quotes", "<a b=\"'>\" c='\">'>" + rep(70000) + "<b/>", true},
      {"tag ends after its quotes", "<a b=\"x\">" + rep(70000) + "</a>", true},
      {"long instruction", "<?pi " + rep(70000) + "?>", false},
      {"instruction ends at ?>", "<?xml version=\"1.0\"?>" + rep(70000), true},
      {"long document type", "<!DOCTYPE " + rep(70000) + ">", false},
      {"comment ends only at -->", "<!-- > -> " + rep(70000) + "-->", false},
      {"a stray < starts the text count anew", rep(2000000) + "< " + rep(2000000) + "<a/>", true},
      {"text after a stray < still counts", "< " + rep(2097151), false},
      {"bang closed at once", "<!>" + rep(70000), true},
  };
  // The same answer whichever way the reads cut the markup.
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{4096}}) {
      EXPECT_EQ(passes(c.markup, chunk), c.ok) << c.what << ", reads of " << chunk;
    }
  }
}

TEST(MarkupGuardTest, QuotesDecideWhereATagEndsWhereverTheyFall) {
  // A tag's quotes and ">" at every place within and across the blocks the
  // bytes are compared in: a ">" inside quotes never ends the tag, one after
  // them always does.
  for (size_t pad = 0; pad <= 20; ++pad) {
    for (size_t inside : {size_t{0}, size_t{1}, size_t{14}, size_t{15}, size_t{16}, size_t{17}}) {
      const std::string head = "<a" + std::string(pad, ' ') + " b=\"" + rep(inside);
      const std::string open = head + ">" + rep(70000, 'y') + "\"/>";
      const std::string closed = head + "\">" + rep(70000, 'y') + "<c/>";
      const std::string other = head + "'>" + rep(70000, 'y') + "\"/>";
      for (size_t chunk : {size_t{7}, size_t{4096}}) {
        EXPECT_FALSE(passes(open, chunk)) << "quoted >, pad " << pad << ", inside " << inside;
        EXPECT_TRUE(passes(closed, chunk)) << "> after quotes, pad " << pad << ", inside " << inside;
        EXPECT_FALSE(passes(other, chunk)) << "other quote, pad " << pad << ", inside " << inside;
      }
    }
  }
}

TEST(MarkupGuardTest, ConstructsSpanReads) {
  const std::string comment = "<!--" + rep(70000) + "-->";
  StringSource tiny(comment, 7);
  markupGuard guard(tiny);
  auto done = guard.finish(false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "too_large");

  // "]]" and ">" in different reads still end the CDATA section.
  StringSource unused("");
  markupGuard split(unused);
  EXPECT_TRUE(split.scan("<![CDATA[").has_value());
  EXPECT_TRUE(split.scan("ab]").has_value());
  EXPECT_TRUE(split.scan("]").has_value());
  EXPECT_TRUE(split.scan(">").has_value());
  EXPECT_TRUE(split.scan(rep(2000000)).has_value());
}

TEST(MarkupGuardTest, KeepsItsFirstFailureAndHandsBackNoBytes) {
  StringSource src("<!--" + rep(70000) + "--><a/>", 100000);
  markupGuard guard(src);
  char buf[100000];
  auto first = guard.read(buf, sizeof buf);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().is(kMarkupTooLarge));
  auto again = guard.read(buf, sizeof buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(kMarkupTooLarge));
}

TEST(MarkupGuardTest, FinishIgnoresAMarkupFailureOnlyWhenTruncated) {
  const std::string huge = "<t>" + rep(3 << 20) + "</t>";
  StringSource a(huge);
  markupGuard truncated(a);
  EXPECT_TRUE(truncated.finish(true).has_value());

  StringSource b(huge);
  markupGuard whole(b);
  auto refused = whole.finish(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "too_large");
  EXPECT_EQ(refused.error().msg, "The file has a tag or text run too large to read.");
}

class FailingSource final : public byteSource {
 public:
  explicit FailingSource(base::Error err) : err_(std::move(err)) {}
  base::Result<size_t> read(char*, size_t) override { return base::fail(err_); }

 private:
  base::Error err_;
};

TEST(MarkupGuardTest, FinishMapsSourceFailures) {
  FailingSource tooBig(kOfficePartTooLarge);
  markupGuard a(tooBig);
  auto big = a.finish(true);  // a size failure counts even when truncated
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, "too_large");

  FailingSource broken(base::Error("invalid compressed data"));
  markupGuard b(broken);
  auto bad = b.finish(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "unreadable");
  EXPECT_EQ(bad.error().msg, "The file could not be read to its end.");
}

}  // namespace
}  // namespace rizodiv::files
