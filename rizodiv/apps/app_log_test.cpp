#include "rizodiv/apps/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "testing/log_capture.h"

namespace rizodiv::apps {
namespace {

const std::string kToken = std::string(kRunTokenPrefix) + "AbCdEfGh12345678_-xy";

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0); }
  base::TempDir tmp;
  std::string logs = tmp.path() + "/logs";
};

TEST_F(AppLogTest, LinesAreAssembledRedactedAndCut) {
  appLog log(logs, "notes");
  log.addSecret("short");
  log.addSecret("s3cret-value");
  log.Write("abc\r\n");
  log.Write("token " + kToken.substr(0, 9));
  log.Write(kToken.substr(9) + " and s3cret-");
  log.Write("value; short; other " + std::string(kRunTokenPrefix) + "ZZZZZZZZZZZZZZZZ\n");
  log.Write(std::string(kRunTokenPrefix) + "tooShort15chars\n");
  EXPECT_EQ(log.tail(10), (std::vector<std::string>{
                              "abc",
                              "token [redacted] and [redacted]; short; other [redacted]",
                              std::string(kRunTokenPrefix) + "tooShort15chars",
                          }));
  EXPECT_EQ(base::fileContents(logs + "/app.log"),
            "abc\ntoken [redacted] and [redacted]; short; other [redacted]\n" +
                std::string(kRunTokenPrefix) + "tooShort15chars\n");

  // A whole line that is too long is cut and marked.
  log.Write(std::string(10000, 'x') + "\n");
  EXPECT_EQ(log.lastLine(), std::string(8192, 'x') + " \u2026");

  // Without its line break, a long run of words is cut where it may be.
  std::string text = std::string(8000, 'a') + " " + std::string(2000, 'b');
  log.Write(text);
  EXPECT_EQ(log.lastLine(), std::string(8000, 'a') + " ");
  log.flush();
  EXPECT_EQ(log.lastLine(), std::string(2000, 'b'));

  // Never inside a character.
  std::string wide;
  while (wide.size() < 9000) wide += "\u0103";
  log.Write(wide);
  const std::string cut = log.lastLine();
  EXPECT_LE(cut.size(), 8192u);
  EXPECT_EQ(cut.size() % 2, 0u);
  log.close();
}

TEST_F(AppLogTest, TheRingKeepsTheLast500Lines) {
  appLog log(logs, "notes");
  for (int i = 0; i < 600; ++i) log.Write("line " + std::to_string(i) + "\n");
  auto all = log.tail(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "line 100");
  EXPECT_TRUE(log.tail(0).empty());
}

TEST_F(AppLogTest, RotatesToTheOlderFileAtTheLimit) {
  {
    std::ofstream(logs + "/app.log.1") << "very old\n";
    std::ofstream(logs + "/app.log") << std::string(95, 'o') << "\n";
  }
  appLog log(logs, "notes", 100);
  log.Write("new line\n");
  EXPECT_EQ(base::fileContents(logs + "/app.log"), "new line\n");
  EXPECT_EQ(base::fileContents(logs + "/app.log.1"), std::string(95, 'o') + "\n");
}

TEST_F(AppLogTest, ALinkedLogKeepsLinesInMemoryOnly) {
  testing_peers::LogCapture program;
  std::ofstream(tmp.path() + "/elsewhere") << "";
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), (logs + "/app.log").c_str()), 0);
  appLog log(logs, "notes");
  log.Write("kept\n");
  EXPECT_EQ(log.tail(5), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(base::fileContents(tmp.path() + "/elsewhere"), "");
  EXPECT_TRUE(program.contains("apps: no log file for notes: the log file is not a plain file"));
}

TEST_F(AppLogTest, TailFileReadsTheLastWindowWithoutItsPartialFirstLine) {
  {
    std::ofstream out(logs + "/app.log");
    for (int i = 0; i < 40000; ++i) out << "line " << i << "\n";
    out << "\n\n";
  }
  auto lines = tailFile(logs + "/app.log", 100000);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "line 39999");
  EXPECT_TRUE(lines.front().starts_with("line ")) << lines.front();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  EXPECT_LE(bytes, 256u << 10);
  EXPECT_EQ(tailFile(logs + "/app.log", 2),
            (std::vector<std::string>{"line 39998", "line 39999"}));
  EXPECT_TRUE(tailFile(logs + "/missing", 5).empty());
}

TEST(RunTokenTest, Form) {
  const std::string p = kRunTokenPrefix;
  EXPECT_TRUE(isRunToken(p + std::string(16, 'a')));
  EXPECT_TRUE(isRunToken(p + std::string(256, '-')));
  EXPECT_FALSE(isRunToken(p + std::string(15, 'a')));
  EXPECT_FALSE(isRunToken(p + std::string(257, 'a')));
  EXPECT_FALSE(isRunToken(p + std::string(15, 'a') + "="));
  EXPECT_FALSE(isRunToken(std::string(19, 'a')));
}

}  // namespace
}  // namespace rizodiv::apps
