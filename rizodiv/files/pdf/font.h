// Pages, fonts and the decoders that turn shown strings into text: the
// single-byte tables, Differences, UTF-16 and ToUnicode CMaps.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rizodiv/files/pdf/object.h"
#include "rizodiv/files/pdf/text.h"

namespace rizodiv::files::pdf {

inline constexpr int64_t kMaxCmapBlock = 65536;
inline constexpr size_t kMaxCmapEntries = 262144;

class TextEncoding {
 public:
  virtual ~TextEncoding() = default;
  // UTF-8 text; may raise ParseError (an odd UTF-16 byte count).
  virtual std::string Decode(std::string_view raw) const = 0;
};
using EncodingPtr = std::shared_ptr<const TextEncoding>;

class NopEncoder : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override { return std::string(raw); }
};

class ByteEncoder : public TextEncoding {
 public:
  explicit ByteEncoder(const ByteTable& t) : table_(t) {}
  std::string Decode(std::string_view raw) const override { return decodeByteTable(table_, raw); }

 private:
  const ByteTable& table_;
};

// The same table, owned: a font's built-in encoding laid over PDFDocEncoding.
class TableEncoder : public TextEncoding {
 public:
  explicit TableEncoder(const ByteTable& t) : table_(t) {}
  std::string Decode(std::string_view raw) const override { return decodeByteTable(table_, raw); }

 private:
  ByteTable table_;
};

class DictEncoder : public TextEncoding {
 public:
  // `base` gives the codes the Differences leave out where it has an entry
  // (not 0); without one such a code stands for itself.
  explicit DictEncoder(Value differences, std::optional<ByteTable> base = std::nullopt)
      : v_(std::move(differences)), base_(std::move(base)) {}
  std::string Decode(std::string_view raw) const override;

 private:
  char32_t rune(uint8_t b) const;

  Value v_;
  std::optional<ByteTable> base_;
  // The Differences walk gives the same answer for a byte every time, so each
  // byte's answer is kept once found (0: not yet).
  mutable std::array<char32_t, 256> memo_{};
};

class Ucs2Encoder : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override { return utf16Decode(raw); }
};

class Cmap : public TextEncoding {
 public:
  struct ByteRange {
    std::string low, high;
  };
  struct BfChar {
    std::string orig, repl;
  };
  struct BfRange {
    std::string lo, hi;
    Value dst;
  };
  std::string Decode(std::string_view raw) const override;

  std::vector<ByteRange> space[4];
  std::vector<BfChar> bfchar;
  std::vector<BfRange> bfrange;

 private:
  // For each code, the position of the first bfchar entry for it: the same
  // answer as the scan in stored order, without the scan.
  mutable std::unordered_map<std::string, size_t> firstChar_;
  mutable bool indexed_ = false;
};

// Adds `d` to the big-endian number the bytes spell; a carry out of the first byte is dropped.
std::string addOffset(std::string dst, uint32_t d);

// The CMap of a ToUnicode stream, or none when it is rejected. Raises on the
// CMap's own failures and the interpreter's.
std::shared_ptr<Cmap> readCmap(const Value& toUnicode);

// What the placing of shown text needs of a font: how many bytes make one code
// and how far each code moves the text position, in text space units at a font
// size of 1.
struct FontMetrics {
  int codeBytes = 1;
  // Glyph space to text space (1/1000, or a Type 3 font's matrix).
  double scale = 0.001;
  // A code the font gives no width: in glyph space units.
  double missingWidth = 0;
  // The width of a word space, in text space at size 1.
  double space = 0.25;
  // Simple fonts: the widths of codes `first`, `first` + 1, ...
  int64_t first = 0;
  std::vector<double> widths;
  // Composite fonts: widths by CID, single and in ranges.
  std::unordered_map<uint32_t, double> cidWidths;
  struct CidRange {
    uint32_t lo, hi;
    double w;
  };
  std::vector<CidRange> cidRanges;

  // How far `code` moves the text position at size 1, before spacing.
  double advance(uint32_t code) const;
};

class Font {
 public:
  Font() = default;
  explicit Font(Value v) : V(std::move(v)) {}

  std::string BaseFont() const { return V.Key("BaseFont").Name(); }
  int64_t FirstChar() const { return V.Key("FirstChar").Int64(); }
  int64_t LastChar() const { return V.Key("LastChar").Int64(); }
  std::vector<double> Widths() const;
  double Width(int64_t code) const;
  // The decoder chosen once for this object.
  EncodingPtr Encoder();
  // A decoder chosen afresh.
  EncodingPtr getEncoder() const;
  EncodingPtr charmapEncoding() const;
  // The encoding that a simple font uses when its dictionary names none: the one
  // its embedded Type 1 program declares, or that of a standard font its name
  // gives. None when neither is known.
  std::optional<ByteTable> builtinEncoding() const;
  // Read from the font dictionary each time it is asked for. The width of code
  // 32 is taken for the space only when `enc` (when given) decodes it as one.
  FontMetrics Metrics(const TextEncoding* enc = nullptr) const;

  Value V;

 private:
  EncodingPtr enc_;
};

class Page {
 public:
  Page() = default;
  explicit Page(Value v) : V(std::move(v)) {}

  Value findInherited(std::string_view key) const;
  Value Resources() const { return findInherited("Resources"); }
  std::vector<std::string> Fonts() const;
  pdf::Font Font(std::string_view name) const;
  std::map<std::string, pdf::Font> fontCache() const;

  Value V;
};

class Reader;
// The n-th page counting from 1; a Page with a null V when there is none.
Page pageOf(const Reader& r, int64_t n);
int64_t NumPage(const Reader& r);

// The decoder's text with each byte that starts no valid UTF-8 sequence made U+FFFD.
std::string decodeText(const TextEncoding& enc, std::string_view raw);

}  // namespace rizodiv::files::pdf
