#include "rizodiv/files/patch_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/testing/file_contents.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace rizodiv::files {
namespace {

std::string wrap(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch\n"; }

TEST(PatchSplitLines, HonoursEveryTerminator) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\x1c"
       "b\x1d"
       "c\x1e"
       "d",
       {"a", "b", "c", "d"}},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9",
       {"a", "b", "c"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"\xc3\xa9\xe2\x80\xaa", {"\xc3\xa9\xe2\x80\xaa"}},  // U+202A is no terminator
  };
  for (const Case& c : cases) EXPECT_EQ(patchSplitLines(c.text), c.lines) << c.text;
}

TEST(ParseStructuredPatch, RefusesBadInputWithItsMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string tooBig = "*** Begin Patch\n*** Delete File: a\n" +
                             std::string(kPatchMaxBytes, '+') + "\n*** End Patch";
  const std::vector<Case> cases = {
      {tooBig, "patch exceeds size limit or is not UTF-8"},
      {wrap("*** Delete File: \xff\n"), "patch exceeds size limit or is not UTF-8"},
      {"*** Begin Patch\n", "expected *** Begin Patch and *** End Patch envelope"},
      {" *** Begin Patch\n*** Delete File: a\n*** End Patch\n",
       "expected *** Begin Patch and *** End Patch envelope"},
      {wrap("*** Delete File: a\n") + "\n", "expected *** Begin Patch and *** End Patch envelope"},
      {"*** Begin Patch\n*** Delete File: a\n*** End Patch ",
       "expected *** Begin Patch and *** End Patch envelope"},
      {wrap(""), "patch contains no operations"},
      {wrap("*** Delete File: a\nhello\n"), "invalid file directive at line 3"},
      {wrap("*** delete File: a\n"), "invalid file directive at line 2"},
      {wrap("*** End Patch\n*** Delete File: a\n"), "invalid file directive at line 2"},
      {wrap("*** Delete File: \n"), "invalid patch path"},
      {wrap(std::string("*** Delete File: a\0b\n", 21)), "invalid patch path"},
      {wrap("*** Add File: a\n+x\n\n"), "Add File lines must start with +"},
      {wrap("*** Add File: a\n x\n"), "Add File lines must start with +"},
      {wrap("*** Update File: a\n*** Move to: \n"), "empty move destination"},
      {wrap("*** Update File: a\n@@\n x\nbad\n"), "invalid hunk line 5"},
      {wrap("*** Update File: a\n@@\n x\n\n"), "invalid hunk line 5"},
      {wrap("*** Update File: a\n@@\n*** Delete File: b\n"), "empty update hunk"},
      {wrap("*** Update File: a\n@@\n*** End of File\n"), "empty update hunk"},
      {wrap("*** Update File: a\n"), "Update File requires a hunk or move"},
      {wrap("*** Update File: a\n@@\n x\n@@x\n"), "invalid file directive at line 5"},
      {wrap("*** Delete File: a\n*** End of File\n"), "invalid file directive at line 3"},
      {wrap("*** Update File: a\n*** Move to: b\n*** End of File\n"),
       "invalid file directive at line 4"},
  };
  for (const Case& c : cases) {
    auto ops = parseStructuredPatch(c.text);
    ASSERT_FALSE(ops.has_value()) << c.text.substr(0, 200);
    EXPECT_EQ(ops.error().message(), c.error) << c.text.substr(0, 200);
  }
}

TEST(ParseStructuredPatch, ReadsEverySectionKind) {
  const std::string text =
      "*** Begin Patch\r\n"
      "*** Add File: dir/new.txt\r\n"
      "+a\r\n"
      "+*** x\r\n"
      "*** Add File: empty\r\n"
      "*** Update File:  spaced \r\n"
      "*** Move to: b/c\r\n"
      "@@ def f():\r\n"
      " ctx\r\n"
      "-old\r\n"
      "+new\r\n"
      "@@ \r\n"
      "+tail\r\n"
      "*** End of File\r\n"
      "*** Update File: moved\r\n"
      "*** Move to: elsewhere\r\n"
      "*** Delete File: gone\r\n"
      "*** End Patch\r\n";
  auto ops = parseStructuredPatch(text);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ASSERT_EQ(ops->size(), 5u);
  EXPECT_EQ((*ops)[0].kind, "add");
  EXPECT_EQ((*ops)[0].path, "dir/new.txt");
  EXPECT_EQ((*ops)[0].content, "a\n*** x\n");
  EXPECT_EQ((*ops)[1].content, "");
  const patchOperation& up = (*ops)[2];
  EXPECT_EQ(up.kind, "update");
  EXPECT_EQ(up.path, " spaced ");
  EXPECT_EQ(up.destination, "b/c");
  ASSERT_EQ(up.hunks.size(), 2u);
  EXPECT_EQ(up.hunks[0].anchor, "def f():");
  EXPECT_EQ(up.hunks[0].lines, (std::vector<std::string>{" ctx", "-old", "+new"}));
  EXPECT_FALSE(up.hunks[0].eof);
  EXPECT_EQ(up.hunks[1].anchor, "");
  EXPECT_TRUE(up.hunks[1].eof);
  EXPECT_EQ((*ops)[3].destination, "elsewhere");
  EXPECT_TRUE((*ops)[3].hunks.empty());
  EXPECT_EQ((*ops)[4].kind, "delete");
  EXPECT_EQ((*ops)[4].path, "gone");
}

TEST(ParseStructuredPatch, AcceptsAtMostTheOperationLimit) {
  std::string body;
  for (size_t i = 0; i < kPatchMaxOperations; ++i)
    body += "*** Delete File: f" + std::to_string(i) + "\n";
  auto ok = parseStructuredPatch(wrap(body));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kPatchMaxOperations);
  auto tooMany = parseStructuredPatch(wrap(body + "*** Delete File: last\n"));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message(), "too many file operations");
}

patchHunk hunk(std::vector<std::string> lines, std::string anchor = {}, bool eof = false) {
  return patchHunk{std::move(anchor), std::move(lines), eof};
}

TEST(ApplyPatchHunks, PlacesHunksExactlyOrRefuses) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<patchHunk> hunks;
    std::string result;  // empty together with `error` set means failure
    std::string error;
  };
  const std::string ambiguous = "hunk context missing or ambiguous; supply more context";
  const std::vector<Case> cases = {
      {"ambiguous context", "a\nb\na\n", {hunk({" a", "+x"})}, "", ambiguous},
      {"anchor disambiguates", "a\nb\na\n", {hunk({" a", "+x"}, "b")}, "a\nb\na\nx\n", ""},
      {"anchor repeated",
       "b\na\nb\na\n",
       {hunk({" a", "+x"}, "b")},
       "",
       "section context missing or ambiguous"},
      {"anchor missing", "a\n", {hunk({"+x"}, "zzz")}, "", "section context missing or ambiguous"},
      {"eof picks the last match",
       "x\ny\nx\ny\n",
       {hunk({" x", "-y", "+z"}, "", true)},
       "x\ny\nx\nz\n",
       ""},
      {"eof pure addition appends", "a\nb\n", {hunk({"+c"}, "", true)}, "a\nb\nc\n", ""},
      {"pure addition at start", "a\n", {hunk({"+c"})}, "c\na\n", ""},
      {"reverse order fails", "a\nb\nc\n", {hunk({"-c"}), hunk({"-a"})}, "", ambiguous},
      {"in order", "a\nb\nc\n", {hunk({"-a"}), hunk({"-c"})}, "b\n", ""},
      {"no tolerance of white space", "a \n", {hunk({"-a"})}, "", ambiguous},
      {"crlf source keeps crlf everywhere",
       "a\r\nb\nc\r\n",
       {hunk({" b", "+x"})},
       "a\r\nb\r\nx\r\nc\r\n",
       ""},
      {"no final terminator stays", "a\nb", {hunk({"-b", "+c"})}, "a\nc", ""},
      {"empty source gets no terminator", "", {hunk({"+a", "+b"})}, "a\nb", ""},
      {"removing every line leaves empty text", "a\nb\n", {hunk({"-a", "-b"})}, "", ""},
      {"not utf8", "\xff\n", {}, "", "patch source must be UTF-8 text"},
      {"no hunks keeps lf text", "a\nb\n", {}, "a\nb\n", ""},
      {"no hunks normalises crlf", "a\r\nb\nc", {}, "a\r\nb\r\nc", ""},
      {"odd terminators become lf", "a\vb\xe2\x80\xa8", {}, "a\nb", ""},
      {"old lines must fit", "a\n", {hunk({" a", " b"})}, "", ambiguous},
  };
  for (const Case& c : cases) {
    auto out = applyPatchHunks(c.source, c.hunks);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(*out, c.result) << c.name;
    }
  }
}

// Random files and edits, compared through `diff -U3` and `git apply` against the
// same diff turned into the structured form.
// Converts the hunks of a unified diff of one file into an update section body.
std::string unifiedToStructured(const std::string& diff) {
  std::string out;
  std::istringstream in(diff);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
    if (line.rfind("@@", 0) == 0) {
      out += "@@\n";
      continue;
    }
    if (line.rfind("\\", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

TEST(ApplyPatchHunks, MatchesGitApplyOnRandomEdits) {
  std::mt19937 rng(20261214);
  base::TempDir dir;
  for (int round = 0; round < 40; ++round) {
    // Lines are unique so that diff's context always places a hunk once.
    int counter = 0;
    auto freshLine = [&] { return fmt::format("line {} {}", round, counter++); };
    std::vector<std::string> before;
    // An empty file gets no final terminator from an update (the format cannot say
    // one), so every source has at least one line.
    int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) before.push_back(freshLine());
    std::vector<std::string> after;
    for (const std::string& l : before) {
      switch (rng() % 6) {
        case 0:
          break;  // removed
        case 1:
          after.push_back(freshLine());
          break;  // replaced
        case 2:
          after.push_back(l);
          after.push_back(freshLine());
          break;  // insertion
        default:
          after.push_back(l);
      }
    }
    if (rng() % 2 == 0) after.push_back(freshLine());
    std::string beforeText, afterText;
    for (const auto& l : before) beforeText += l + "\n";
    for (const auto& l : after) afterText += l + "\n";
    if (beforeText == afterText) continue;

    base::writeFileContents(dir.join("f"), beforeText);
    base::writeFileContents(dir.join("f.new"), afterText);
    base::SpawnOptions diffOpts;
    diffOpts.argv = {"diff", "-U3", "--label", "a/f", "--label", "b/f", "f", "f.new"};
    diffOpts.workingDir = dir.path();
    auto diff = base::runCapture(diffOpts, "", 1 << 20, 1 << 16, std::chrono::seconds(20));
    ASSERT_TRUE(diff.has_value());
    ASSERT_EQ(diff->status.code, 1) << diff->err;

    std::string structured = "*** Begin Patch\n*** Update File: f\n" +
                             unifiedToStructured(diff->out) + "*** End Patch\n";
    auto ops = parseStructuredPatch(structured);
    ASSERT_TRUE(ops.has_value()) << ops.error().message() << "\n" << structured;
    auto ours = applyPatchHunks(beforeText, (*ops)[0].hunks);
    ASSERT_TRUE(ours.has_value()) << ours.error().message() << "\n" << structured;

    base::writeFileContents(dir.join("f.diff"), diff->out);
    base::SpawnOptions gitOpts;
    gitOpts.argv = {"git", "apply", "f.diff"};
    gitOpts.workingDir = dir.path();
    auto git = base::runCapture(gitOpts, "", 1 << 16, 1 << 16, std::chrono::seconds(20));
    ASSERT_TRUE(git.has_value());
    ASSERT_EQ(git->status.code, 0) << git->err;
    const std::string gitResult = base::fileContents(dir.join("f"));
    EXPECT_EQ(gitResult, afterText);
    EXPECT_EQ(*ours, gitResult) << structured;
  }
}

}  // namespace
}  // namespace rizodiv::files
