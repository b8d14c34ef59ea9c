#include "rizodiv/i18n.h"

#include <gtest/gtest.h>

#include <mutex>

namespace rizodiv {
namespace {

const std::map<std::string, std::string> kTables = {
    {"frontend/dist/i18n/en.json", R"json({
      "app.title": "Nimbrook Rizodiv",
      "settings.signed_in_to": "Signed in to {server}",
      "rizodiv.hud.hotkey": "Ctrl+Alt+Shift+F12 or Esc x3 stops",
      "rizodiv.hud.hotkey@windows": "Windows: Ctrl+Alt+Shift+F12 or Esc x3 stops",
      "rizodiv.hud.hotkey@linux": "Linux: Ctrl+Alt+Shift+F12 or Esc x3 stops",
      "only.english": "English only",
      "only.windows@windows": "never read here"
    })json"},
    {"frontend/dist/i18n/ro.json", R"json({
      "rizodiv.hud.hotkey": "Ctrl+Alt+Shift+F12 sau Esc ×3",
      "rizodiv.hud.hotkey@windows": "Ctrl+Alt+Shift+F12 sau Esc ×3 oprește",
      "rizodiv.hud.hotkey@linux": "Ctrl+Alt+Shift+F12 sau Esc ×3 oprește (Linux)",
      "settings.signed_in_to": "Conectat la {server}"
    })json"},
    {"frontend/dist/i18n/bad.json", R"({"a": "text", "b": 3})"},
    {"frontend/dist/i18n/broken.json", R"({"a": )"},
};

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setI18nSourceForTest([this](std::string_view path) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      reads.emplace_back(path);
      auto it = kTables.find(std::string(path));
      if (it == kTables.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { setI18nSourceForTest(nullptr); }

  size_t readsOf(const std::string& code) {
    std::lock_guard lock(mu);
    return std::count(reads.begin(), reads.end(), "frontend/dist/i18n/" + code + ".json");
  }
  size_t totalReads() {
    std::lock_guard lock(mu);
    return reads.size();
  }

  std::mutex mu;  // guards reads
  std::vector<std::string> reads;
};

TEST_F(I18nTest, UiStringFallsBackFromLanguageToEnglishToKey) {
  struct Case {
    std::string lang, key, want;
  };
  const Case cases[] = {
      // The Linux variant wins over the Windows one and the bare key.
      {"ro", "rizodiv.hud.hotkey", "Ctrl+Alt+Shift+F12 sau Esc ×3 oprește (Linux)"},
      {"en", "rizodiv.hud.hotkey", "Linux: Ctrl+Alt+Shift+F12 or Esc x3 stops"},
      // The bare key serves when there is no variant.
      {"ro", "settings.signed_in_to", "Conectat la {server}"},
      {"ro", "only.english", "English only"},
      {"ro", "no.such.key", "no.such.key"},
      {"xx", "app.title", "Nimbrook Rizodiv"},
      // A Windows-only variant is never read on this platform.
      {"en", "only.windows", "only.windows"},
      // Codes that may not name a table.
      {"ro.x", "only.english", "English only"},
      {"../en", "app.title", "Nimbrook Rizodiv"},
      {"ro/x", "no.such.key", "no.such.key"},
      {"abcdefghi", "app.title", "Nimbrook Rizodiv"},
      {"", "app.title", "Nimbrook Rizodiv"},
      // Tables that are not an object of texts count as missing.
      {"bad", "app.title", "Nimbrook Rizodiv"},
      {"broken", "app.title", "Nimbrook Rizodiv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.key);
    EXPECT_EQ(uiString(c.lang, c.key), c.want);
  }
}

TEST_F(I18nTest, InvalidCodesReadNothing) {
  for (const char* code : {"ro.x", "../en", "ro/x", "abcdefghi", "", "ro x", "ro\n"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(i18nTable(code), nullptr);
    EXPECT_FALSE(i18nLookup(code, "app.title").has_value());
  }
  EXPECT_EQ(totalReads(), 0u);
  // Eight letters, "-" and "_" are a valid code and are looked for.
  EXPECT_EQ(i18nTable("ab-c_dEF"), nullptr);
  EXPECT_EQ(readsOf("ab-c_dEF"), 1u);
}

TEST_F(I18nTest, TablesAndMissingTablesAreReadOnce) {
  auto first = i18nTable("ro");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->at("settings.signed_in_to"), "Conectat la {server}");
  EXPECT_EQ(i18nTable("ro"), first);
  EXPECT_EQ(uiString("ro", "rizodiv.hud.hotkey"), "Ctrl+Alt+Shift+F12 sau Esc ×3 oprește (Linux)");
  EXPECT_EQ(readsOf("ro"), 1u);

  EXPECT_EQ(i18nTable("fr"), nullptr);
  EXPECT_EQ(uiString("fr", "app.title"), "Nimbrook Rizodiv");
  EXPECT_EQ(uiString("fr", "only.english"), "English only");
  EXPECT_EQ(readsOf("fr"), 1u);
  EXPECT_EQ(readsOf("en"), 1u);
}

TEST_F(I18nTest, UiStringFillsPlaceholders) {
  EXPECT_EQ(uiString("en", "settings.signed_in_to", {{"server", "https://nimbrook.ai"}}),
            "Signed in to https://nimbrook.ai");
  EXPECT_EQ(uiString("ro", "settings.signed_in_to", {{"server", "x"}}), "Conectat la x");
  EXPECT_EQ(uiString("en", "settings.signed_in_to", {{"user", "Ana"}}), "Signed in to {server}");
  EXPECT_EQ(uiString("en", "settings.signed_in_to"), "Signed in to {server}");
}

TEST(I18nSubstituteTest, OnePassLeftToRight) {
  struct Case {
    const char* name;
    std::string text;
    I18nPlaceholders values;
    std::string want;
  };
  const Case cases[] = {
      // Replacing name by name would fill the "{b}" that the value of "a"
      // brought in; one pass never looks into inserted text.
      {"value holds another placeholder", "{a}{b}", {{"a", "{b}"}, {"b", "X"}}, "{b}X"},
      {"value holds its own placeholder", "{a} and {a}", {{"a", "{a}"}}, "{a} and {a}"},
      {"unknown keeps braces", "Hi {name}, {missing}", {{"name", "Ana"}}, "Hi Ana, {missing}"},
      {"doubled brace", "{{server}}", {{"server", "host"}}, "{host}"},
      {"brace inside an unknown name", "{x {server}}", {{"server", "h"}}, "{x h}"},
      {"unclosed", "Signed in to {server", {{"server", "h"}}, "Signed in to {server"},
      {"empty name", "{}", {{"server", "h"}}, "{}"},
      {"empty map", "{server}", {}, "{server}"},
      {"no brace", "plain", {{"a", "b"}}, "plain"},
      {"empty value", "[{a}]", {{"a", ""}}, "[]"},
      {"multibyte around", "é{a}ș", {{"a", "×"}}, "é×ș"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(i18nSubstitute(c.text, c.values), c.want);
  }
}

}  // namespace
}  // namespace rizodiv
