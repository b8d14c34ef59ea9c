// Native texts: what the program shows outside the page (tray menu, notifications,
// the desktop indicator, refusal sentences), taken from the same string tables as
// the page's own texts, so both speak the language the person chose.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rizodiv {

// One language's table: text key to text.
using I18nTable = std::map<std::string, std::string, std::less<>>;
// Placeholder name (without braces) to the value put in its place.
using I18nPlaceholders = std::map<std::string, std::string, std::less<>>;

// The text of `key` in `lang`, else in English, else the key itself, with its
// placeholders filled from `placeholders`.
std::string uiString(std::string_view lang, std::string_view key,
                     const I18nPlaceholders& placeholders = {});

// The text of `key` in `lang`'s table, preferring this platform's variant of the
// key ("<key>@linux"); nullopt when the language has no table or the table lacks
// the key.
std::optional<std::string> i18nLookup(std::string_view lang, std::string_view key);

// The table of `lang`, read once and kept for the life of the process (a language
// without a table is remembered as such). Null for a code that is not 1 to 8 of
// A-Z, a-z, "-" and "_", which is refused without reading anything.
std::shared_ptr<const I18nTable> i18nTable(std::string_view lang);

// `text` with each "{name}" whose name is in `placeholders` replaced by its
// value, in one pass from left to right: an inserted value is never searched for
// further placeholders. Unknown placeholders keep their braces.
std::string i18nSubstitute(std::string_view text, const I18nPlaceholders& placeholders);

// Where table bytes come from: the embedded file at `path`, or nullopt.
using I18nSource = std::function<std::optional<std::string>(std::string_view path)>;
// Replaces the source of table bytes (an empty function restores the embedded
// files) and forgets every cached table.
void setI18nSourceForTest(I18nSource source);

}  // namespace rizodiv
