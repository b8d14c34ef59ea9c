#include "rizodiv/i18n.h"

#include <mutex>
#include <utility>

#include "base/embedded.h"
#include "base/json.h"

namespace rizodiv {
namespace {

constexpr char kEnglish[] = "en";
constexpr char kTablePrefix[] = "frontend/dist/i18n/";
constexpr char kTableSuffix[] = ".json";
// This build runs on Linux: the tables' "@linux" variants are the ones it reads.
constexpr char kPlatformVariant[] = "@linux";
constexpr size_t kMaxCodeLength = 8;

std::optional<std::string> embeddedSource(std::string_view path) {
  auto data = base::embeddedFile(path);
  if (!data) return std::nullopt;
  return std::string(*data);
}

struct I18nCache {
  // The i18n lock: guards `source` and `tables`. Cached tables are never changed,
  // so callers read them without it.
  std::mutex mu;
  I18nSource source = embeddedSource;
  // Null remembers that a language has no table.
  std::map<std::string, std::shared_ptr<const I18nTable>, std::less<>> tables;
};

I18nCache& cache() {
  static I18nCache c;
  return c;
}

bool validCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeLength) return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A JSON object whose values are all texts; anything else is no table.
std::shared_ptr<const I18nTable> parseTable(std::string_view bytes) {
  auto parsed = base::parseJsonObject(bytes);
  if (!parsed) return nullptr;
  auto table = std::make_shared<I18nTable>();
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return nullptr;
    table->insert_or_assign(key, value.get<std::string>());
  }
  return table;
}

}  // namespace

std::shared_ptr<const I18nTable> i18nTable(std::string_view lang) {
  if (!validCode(lang)) return nullptr;
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (auto it = c.tables.find(lang); it != c.tables.end()) return it->second;
  std::shared_ptr<const I18nTable> table;
  std::string path = std::string(kTablePrefix) + std::string(lang) + kTableSuffix;
  if (auto bytes = c.source(path)) table = parseTable(*bytes);
  c.tables.emplace(std::string(lang), table);
  return table;
}

std::optional<std::string> i18nLookup(std::string_view lang, std::string_view key) {
  auto table = i18nTable(lang);
  if (!table) return std::nullopt;
  if (auto it = table->find(std::string(key) + kPlatformVariant); it != table->end()) {
    return it->second;
  }
  if (auto it = table->find(key); it != table->end()) return it->second;
  return std::nullopt;
}

std::string uiString(std::string_view lang, std::string_view key,
                     const I18nPlaceholders& placeholders) {
  auto text = i18nLookup(lang, key);
  if (!text && lang != kEnglish) text = i18nLookup(kEnglish, key);
  return i18nSubstitute(text ? *text : key, placeholders);
}

std::string i18nSubstitute(std::string_view text, const I18nPlaceholders& placeholders) {
  if (placeholders.empty() || text.find('{') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    size_t close = text.find('}', open + 1);
    if (close != std::string_view::npos) {
      auto it = placeholders.find(text.substr(open + 1, close - open - 1));
      if (it != placeholders.end()) {
        out += it->second;
        pos = close + 1;
        continue;
      }
    }
    // Not a known placeholder: keep the brace and look again from the next
    // character, so "{{name}" still fills the inner placeholder.
    out += '{';
    pos = open + 1;
  }
  out.append(text, pos);
  return out;
}

void setI18nSourceForTest(I18nSource source) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.source = source ? std::move(source) : I18nSource(embeddedSource);
  c.tables.clear();
}

}  // namespace rizodiv
