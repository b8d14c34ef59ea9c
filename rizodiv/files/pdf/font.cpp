#include "rizodiv/files/pdf/font.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "rizodiv/files/pdf/lexer.h"
#include "rizodiv/files/pdf/interpret.h"
#include "rizodiv/files/pdf/reader.h"

namespace rizodiv::files::pdf {
namespace {

constexpr char32_t kBad = U'\uFFFD';
// Parent chains, and descents through a page tree, that lead back on themselves
// end here; a real tree is a few levels deep.
constexpr int kMaxTreeSteps = 4096;

// The most of an embedded Type 1 program read for its encoding, which comes
// early in its clear-text part.
constexpr size_t kMaxFontHeader = 65536;

// The encoding a Type 1 font program declares in its clear-text part: the
// StandardEncoding, or "dup code /name put" entries up to the "def" that
// closes the array.
std::optional<ByteTable> type1Encoding(const Value& file) {
  SourcePtr src = file.Reader();
  std::string data = readAll(*src, kMaxFontHeader);
  size_t pos = data.find("/Encoding");
  if (pos == std::string::npos) return std::nullopt;
  size_t end = data.find("eexec", pos);
  std::string_view rest = std::string_view(data).substr(pos + 9, end == std::string::npos ? std::string_view::npos : end - pos - 9);
  auto next = [&]() -> std::string_view {
    size_t i = 0;
    while (i < rest.size() && isPdfSpace(static_cast<uint8_t>(rest[i]))) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) return {};
    size_t n = 1;
    if (rest[0] != '{' && rest[0] != '}' && rest[0] != '[' && rest[0] != ']') {
      while (n < rest.size() && !isPdfSpace(static_cast<uint8_t>(rest[n])) &&
             !isPdfDelim(static_cast<uint8_t>(rest[n])))
        ++n;
    }
    std::string_view tok = rest.substr(0, n);
    rest.remove_prefix(n);
    return tok;
  };
  std::string_view tok = next();
  if (tok == "StandardEncoding") return standardEncoding();
  ByteTable t{};
  bool any = false;
  for (; !tok.empty() && tok != "def"; tok = next()) {
    if (tok != "dup") continue;
    std::string_view code = next();
    std::string_view name = next();
    if (next() != "put" || name.size() < 2 || name[0] != '/') continue;
    int c = -1;
    std::from_chars(code.data(), code.data() + code.size(), c);
    if (c < 0 || c > 255) continue;
    t[static_cast<size_t>(c)] = glyphNameRune(name.substr(1));
    any = true;
  }
  if (!any) return std::nullopt;
  return t;
}

// The name of a font with its subset tag ("ABCDEF+") taken off.
std::string_view untagged(std::string_view name) {
  if (size_t plus = name.find('+'); plus != std::string_view::npos) name.remove_prefix(plus + 1);
  return name;
}

bool isStandardLatin(std::string_view name) {
  for (std::string_view family : {"Times-", "Helvetica", "Courier"}) {
    if (name.starts_with(family)) return true;
  }
  return false;
}

uint32_t beUint(std::string_view b) {
  uint32_t x = 0;
  for (char c : b) x = x << 8 | static_cast<uint8_t>(c);
  return x;
}

// `top` where it names a glyph, else `under`.
ByteTable over(const ByteTable& top, const ByteTable& under) {
  ByteTable t = under;
  for (size_t i = 0; i < t.size(); ++i) {
    if (top[i] != 0) t[i] = top[i];
  }
  return t;
}

}  // namespace

char32_t DictEncoder::rune(uint8_t b) const {
  if (memo_[b] != 0) return memo_[b];
  char32_t cp = base_ && (*base_)[b] != 0 ? (*base_)[b] : b;
  int64_t code = -1;
  int64_t n = v_.Len();
  for (int64_t i = 0; i < n; ++i) {
    Value e = v_.Index(i);
    if (e.Kind() == ValueKind::Integer) {
      code = e.Int64();
    } else if (e.Kind() == ValueKind::Name) {
      if (code == b) {
        if (char32_t r = glyphNameRune(e.Name())) {
          cp = r;
          break;
        }
      }
      ++code;
    }
  }
  if (cp != 0) memo_[b] = cp;
  return cp;
}

std::string DictEncoder::Decode(std::string_view raw) const {
  std::string out;
  for (char ch : raw) base::appendRune(out, rune(static_cast<uint8_t>(ch)));
  return out;
}

std::string addOffset(std::string dst, uint32_t d) {
  for (size_t i = dst.size(); i > 0 && d != 0; --i) {
    uint32_t s = static_cast<uint8_t>(dst[i - 1]) + (d % 256);
    dst[i - 1] = static_cast<char>(s % 256);
    d = d / 256 + s / 256;
  }
  return dst;
}

std::string Cmap::Decode(std::string_view raw) const {
  std::string out;
  while (!raw.empty()) {
    std::string_view code;
    for (size_t n = 1; n <= 4 && n <= raw.size() && code.empty(); ++n) {
      std::string_view c = raw.substr(0, n);
      for (const ByteRange& r : space[n - 1]) {
        if (r.low <= c && c <= r.high) {
          code = c;
          break;
        }
      }
    }
    if (code.empty()) {
      base::appendRune(out, kBad);
      raw.remove_prefix(1);
      continue;
    }
    raw.remove_prefix(code.size());
    if (!indexed_) {
      for (size_t i = 0; i < bfchar.size(); ++i) firstChar_.emplace(bfchar[i].orig, i);
      indexed_ = true;
    }
    if (auto it = firstChar_.find(std::string(code)); it != firstChar_.end()) {
      out += utf16Decode(bfchar[it->second].repl);
      continue;
    }
    bool done = false;
    for (const BfRange& r : bfrange) {
      if (r.lo.size() != code.size() || !(r.lo <= code && code <= r.hi)) continue;
      if (r.dst.Kind() == ValueKind::String) {
        std::string d = r.dst.RawString();
        if (code == r.lo) {
          out += utf16Decode(d);
        } else {
          out += utf16Decode(addOffset(std::move(d), beUint(code) - beUint(r.lo)));
        }
      } else if (r.dst.Kind() == ValueKind::Array) {
        uint8_t idx = static_cast<uint8_t>(static_cast<uint8_t>(code.back()) -
                                           static_cast<uint8_t>(r.lo.back()));
        Value e = r.dst.Index(idx);
        if (e.Kind() == ValueKind::String) {
          out += utf16Decode(e.RawString());
        } else {
          base::appendRune(out, kBad);
        }
      } else {
        base::appendRune(out, kBad);
      }
      done = true;
      break;
    }
    if (!done) base::appendRune(out, kBad);
  }
  return out;
}

std::shared_ptr<Cmap> readCmap(const Value& toUnicode) {
  auto m = std::make_shared<Cmap>();
  int64_t pending = -1;
  bool ok = true;
  auto sizeCheck = [&] {
    if (m->bfchar.size() + m->bfrange.size() > kMaxCmapEntries) raise("CMap too large");
  };
  auto beginBlock = [&](Stack& stk) {
    Value c = stk.Pop();
    int64_t n = c.Kind() == ValueKind::Integer ? c.Int64() : 0;
    if (n > kMaxCmapBlock) raise("CMap block count out of range");
    pending = n < 0 ? -1 : n;
  };
  auto newDict = [] { return Value(nullptr, {}, Object::dictionary(std::make_shared<Dict>())); };
  Interpret(toUnicode, [&](Stack& stk, std::string_view op) {
    if (!ok) return;
    if (op == "findresource") {
      stk.Pop();
      stk.Pop();
      stk.Push(newDict());
    } else if (op == "begincmap") {
      stk.Push(newDict());
    } else if (op == "endcmap") {
      stk.Pop();
    } else if (op == "defineresource") {
      stk.Pop();
      Value v = stk.Pop();
      stk.Pop();
      stk.Push(v);
    } else if (op == "begincodespacerange" || op == "beginbfchar" || op == "beginbfrange") {
      beginBlock(stk);
    } else if (op == "endcodespacerange") {
      if (pending < 0) {
        ok = false;
        return;
      }
      sizeCheck();
      for (int64_t i = 0; i < pending; ++i) {
        std::string hi = stk.Pop().RawString();
        std::string lo = stk.Pop().RawString();
        if (lo.empty() || lo.size() != hi.size()) {
          ok = false;
          break;
        }
        if (lo.size() > 4) raise("CMap codespace range longer than four bytes");
        m->space[lo.size() - 1].push_back({lo, hi});
      }
      pending = -1;
    } else if (op == "endbfchar") {
      if (pending < 0) raise("missing beginbfchar");
      sizeCheck();
      for (int64_t i = 0; i < pending; ++i) {
        std::string repl = stk.Pop().RawString();
        std::string orig = stk.Pop().RawString();
        m->bfchar.push_back({orig, repl});
      }
    } else if (op == "endbfrange") {
      if (pending < 0) raise("missing beginbfrange");
      sizeCheck();
      for (int64_t i = 0; i < pending; ++i) {
        Value dst = stk.Pop();
        std::string hi = stk.Pop().RawString();
        std::string lo = stk.Pop().RawString();
        m->bfrange.push_back({lo, hi, dst});
      }
    }
  });
  if (!ok) return nullptr;
  return m;
}

std::vector<double> Font::Widths() const {
  std::vector<double> out;
  Value w = V.Key("Widths");
  for (int64_t i = 0; i < w.Len(); ++i) out.push_back(w.Index(i).Float64());
  return out;
}

double Font::Width(int64_t code) const {
  int64_t first = FirstChar();
  if (code < first || code > LastChar()) return 0;
  return V.Key("Widths").Index(code - first).Float64();
}

EncodingPtr Font::Encoder() {
  if (!enc_) enc_ = getEncoder();
  return enc_;
}

EncodingPtr Font::getEncoder() const {
  Value enc = V.Key("Encoding");
  switch (enc.Kind()) {
    case ValueKind::Name: {
      std::string n = enc.Name();
      if (n == "Identity-H") return charmapEncoding();
      if (n == "UniGB-UCS2-H") return std::make_shared<Ucs2Encoder>();
      if (n == "WinAnsiEncoding") return std::make_shared<ByteEncoder>(winAnsiEncoding());
      if (n == "MacRomanEncoding") return std::make_shared<ByteEncoder>(macRomanEncoding());
      if (n == "StandardEncoding") {
        ByteTable none;
        none.fill(kBad);
        return std::make_shared<TableEncoder>(over(standardEncoding(), none));
      }
      return std::make_shared<NopEncoder>();
    }
    case ValueKind::Dict: {
      // The codes the Differences leave out: the base encoding the dictionary
      // names, else the font's own.
      std::string base = enc.Key("BaseEncoding").Name();
      std::optional<ByteTable> table;
      if (base == "WinAnsiEncoding") {
        table = winAnsiEncoding();
      } else if (base == "MacRomanEncoding") {
        table = macRomanEncoding();
      } else if (base == "StandardEncoding") {
        table = standardEncoding();
      } else {
        table = builtinEncoding();
      }
      return std::make_shared<DictEncoder>(enc.Key("Differences"), std::move(table));
    }
    case ValueKind::Null:
      if (V.Key("ToUnicode").Kind() != ValueKind::Stream) {
        if (auto own = builtinEncoding()) {
          return std::make_shared<TableEncoder>(over(*own, pdfDocEncoding()));
        }
      }
      return charmapEncoding();
    default:
      return std::make_shared<NopEncoder>();
  }
}

std::optional<ByteTable> Font::builtinEncoding() const {
  std::string subtype = V.Key("Subtype").Name();
  if (subtype == "Type0" || subtype == "Type3") return std::nullopt;
  Value file = V.Key("FontDescriptor").Key("FontFile");
  if (file.Kind() == ValueKind::Stream) {
    if (auto t = type1Encoding(file)) return t;
  }
  std::string base = BaseFont();
  std::string_view name = untagged(base);
  if (name == "Symbol") return symbolEncoding();
  if (name == "ZapfDingbats") return zapfDingbatsEncoding();
  if (isStandardLatin(name)) return standardEncoding();
  return std::nullopt;
}

double FontMetrics::advance(uint32_t code) const {
  if (codeBytes == 1) {
    int64_t i = static_cast<int64_t>(code) - first;
    if (i >= 0 && i < static_cast<int64_t>(widths.size())) return widths[static_cast<size_t>(i)] * scale;
    return missingWidth * scale;
  }
  if (auto it = cidWidths.find(code); it != cidWidths.end()) return it->second * scale;
  for (const CidRange& r : cidRanges) {
    if (code >= r.lo && code <= r.hi) return r.w * scale;
  }
  return missingWidth * scale;
}

FontMetrics Font::Metrics(const TextEncoding* enc) const {
  FontMetrics m;
  std::string subtype = V.Key("Subtype").Name();
  if (subtype == "Type0") {
    // Two-byte codes read as CIDs, as the Identity encodings have them.
    m.codeBytes = 2;
    Value cid = V.Key("DescendantFonts").Index(0);
    Value dw = cid.Key("DW");
    m.missingWidth = dw.IsNull() ? 1000 : dw.Float64();
    Value w = cid.Key("W");
    int64_t n = w.Len();
    for (int64_t i = 0; i < n;) {
      Value a = w.Index(i);
      Value b = w.Index(i + 1);
      if (a.Kind() != ValueKind::Integer) break;
      auto lo = static_cast<uint32_t>(a.Int64());
      if (b.Kind() == ValueKind::Array) {
        for (int64_t k = 0; k < b.Len(); ++k) m.cidWidths.emplace(lo + static_cast<uint32_t>(k), b.Index(k).Float64());
        i += 2;
      } else {
        Value c = w.Index(i + 2);
        if (b.Kind() != ValueKind::Integer) break;
        m.cidRanges.push_back({lo, static_cast<uint32_t>(b.Int64()), c.Float64()});
        i += 3;
      }
    }
    m.space = 0.25;
    return m;
  }
  if (subtype == "Type3") {
    Value fm = V.Key("FontMatrix");
    if (fm.Len() >= 4) m.scale = std::abs(fm.Index(0).Float64());
  }
  m.first = FirstChar();
  m.widths = Widths();
  bool courier = untagged(BaseFont()).starts_with("Courier");
  m.missingWidth = V.Key("FontDescriptor").Key("MissingWidth").Float64();
  // A standard font may come without widths: half an em is near the mean of
  // their letters, and Courier's are all 600.
  if (m.missingWidth <= 0) m.missingWidth = m.widths.empty() ? (courier ? 600 : 500) : 0;
  // Code 32 is a space only where the encoding says so and its width is one a
  // space can have (a symbol font's code 32 is some wider glyph).
  double sp = m.advance(' ');
  if (sp > 0.6) sp = 0;
  if (enc) {
    try {
      if (enc->Decode(" ") != " ") sp = 0;
    } catch (const ParseError&) {
      sp = 0;
    }
  }
  m.space = sp > 0 ? sp : (courier ? 0.6 : 0.25);
  return m;
}

EncodingPtr Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() == ValueKind::Stream) {
    if (auto m = readCmap(tu)) return m;
    return std::make_shared<NopEncoder>();
  }
  return std::make_shared<ByteEncoder>(pdfDocEncoding());
}

Value Page::findInherited(std::string_view key) const {
  Value v = V;
  for (int step = 0; step < kMaxTreeSteps && !v.IsNull(); ++step) {
    Value r = v.Key(key);
    if (!r.IsNull()) return r;
    v = v.Key("Parent");
  }
  return Value();
}

std::vector<std::string> Page::Fonts() const {
  auto keys = Resources().Key("Font").Keys();
  return keys ? *keys : std::vector<std::string>{};
}

pdf::Font Page::Font(std::string_view name) const {
  return pdf::Font(Resources().Key("Font").Key(name));
}

std::map<std::string, pdf::Font> Page::fontCache() const {
  std::map<std::string, pdf::Font> out;
  for (const std::string& n : Fonts()) out.emplace(n, Font(n));
  return out;
}

Page pageOf(const Reader& r, int64_t n) {
  int64_t i = n - 1;
  Value node = r.Trailer().Key("Root").Key("Pages");
  // Kids are counted across the whole lookup too: a tree whose every kid is a
  // distinct object passes no more of them than a document can hold objects,
  // however flat it is.
  int descents = 0;
  int64_t visits = 0;
  while (node.Key("Type").Name() == "Pages") {
    if (++descents > kMaxTreeSteps) return Page();
    if (node.Key("Count").Int64() < i) return Page();
    Value kids = node.Key("Kids");
    bool descended = false;
    for (int64_t k = 0; k < kids.Len(); ++k) {
      if (++visits > kMaxXrefEntries) return Page();
      Value kid = kids.Index(k);
      std::string type = kid.Key("Type").Name();
      if (type == "Pages") {
        int64_t c = kid.Key("Count").Int64();
        if (i < c) {
          node = kid;
          descended = true;
          break;
        }
        i -= c;
      } else if (type == "Page") {
        if (i == 0) return Page(kid);
        --i;
      }
    }
    if (!descended) return Page();
  }
  return Page();
}

int64_t NumPage(const Reader& r) {
  return r.Trailer().Key("Root").Key("Pages").Key("Count").Int64();
}

std::string decodeText(const TextEncoding& enc, std::string_view raw) {
  return base::repairUtf8(enc.Decode(raw));
}

}  // namespace rizodiv::files::pdf
