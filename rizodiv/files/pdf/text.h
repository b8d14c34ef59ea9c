// Text decodings of PDF bytes: the three single-byte tables, UTF-16BE and the
// glyph-name table font encodings look names up in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rizodiv::files::pdf {

using ByteTable = std::array<char32_t, 256>;

// Codes a table leaves undefined map to U+FFFD.
const ByteTable& pdfDocEncoding();
const ByteTable& winAnsiEncoding();
const ByteTable& macRomanEncoding();

// Tables of the glyph a code names, as code points; 0 where the encoding names
// no glyph for the code. StandardEncoding is the built-in encoding of the
// standard Latin fonts, the other two those of the Symbol and ZapfDingbats fonts.
const ByteTable& standardEncoding();
const ByteTable& symbolEncoding();
const ByteTable& zapfDingbatsEncoding();
// A table from glyph names by code: `names` are the names of codes `first`,
// `first` + 1, ... separated by spaces ("-" for a code without a glyph).
void nameCodes(ByteTable& t, int first, std::string_view names);

// The code point of a glyph name of the Adobe Glyph List, 0 when the list has no such name.
char32_t glyphNameRune(std::string_view name);
// How many names the table holds.
size_t glyphNameCount();

// Big-endian UTF-16 units to UTF-8; unpaired surrogates become U+FFFD. Raises a
// ParseError for an odd byte count.
std::string utf16Decode(std::string_view b);

// Each byte through the table, as UTF-8.
std::string decodeByteTable(const ByteTable& t, std::string_view b);

}  // namespace rizodiv::files::pdf
