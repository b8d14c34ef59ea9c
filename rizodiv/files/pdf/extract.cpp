#include "rizodiv/files/pdf/extract.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/utf8.h"
#include "rizodiv/files/pdf/crypt.h"
#include "rizodiv/files/pdf/font.h"
#include "rizodiv/files/pdf/interpret.h"
#include "rizodiv/files/pdf/reader.h"

namespace rizodiv::files::pdf {
namespace {

constexpr char kEncryptedCode[] = "unsupported_type";
constexpr char kEncryptedMsg[] = "The PDF is encrypted; the server reads it.";
constexpr char kSizesMsg[] = "The PDF declares sizes the computer will not allocate.";
constexpr int64_t kSinkHeadroom = 256;

// Raised inside a page when the sink would not take a text whole.
struct BudgetFull {};

const re2::RE2::Options& latin1() {
  static const re2::RE2::Options o = [] {
    re2::RE2::Options opt;
    opt.set_encoding(re2::RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    return opt;
  }();
  return o;
}

struct Patterns {
  re2::RE2 value{R"(^(?:[\x00\t\n\f\r ]|%[^\r\n]*)*(\[[^\]]{0,512}\]|[+-]?[0-9]+))", latin1()};
  re2::RE2 integer{R"([+-]?[0-9]+)", latin1()};
  // The cross-reference header "(?:^|[\r\n])xref[\r\n ]+([0-9]+)[\r\n ]+([0-9]+)"
  // from the keyword on, tried where the keyword starts the file or a line.
  re2::RE2 xrefAt{R"(xref[\r\n ]+([0-9]+)[\r\n ]+([0-9]+))", latin1()};
  std::map<std::string, int64_t, std::less<>> limits{{"Size", 0x200000},
                                                     {"N", 0x400000},
                                                     {"First", 0x1000000},
                                                     {"Columns", 0x100000},
                                                     {"Index", 0x200000}};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A signed decimal that fits 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

ChildReply refusal(std::string code, std::string msg) {
  ChildReply r;
  r.code = std::move(code);
  r.msg = std::move(msg);
  return r;
}

}  // namespace

const base::Error& pageBudgetFull() {
  static const base::Error e = base::Error::sentinel("pdf text budget full");
  return e;
}

std::string pdfUnescapeName(std::string_view name) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '#' && i + 2 < name.size() + 0 && hex(name[i + 1]) && hex(name[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

namespace {

// The bytes that end a name: white space, NUL and the delimiters, the solidus
// included.
struct NameEnds {
  bool at[256] = {};
  constexpr NameEnds() {
    for (unsigned char c : std::string_view("\x00\t\n\f\r /<>[](){}%", 16)) at[c] = true;
  }
};
constexpr NameEnds kNameEnds;

// A name of the limit table spelled with every letter escaped is three bytes a
// letter; a longer name is none of them.
constexpr size_t kLongestLimitName = 3 * 7;

// The limit of the number after a name, when the table has one for it.
const int64_t* limitOf(std::string_view name) {
  if (name.size() > kLongestLimitName) return nullptr;
  std::string plain(name);
  if (plain.find('#') != std::string::npos) plain = pdfUnescapeName(plain);
  const auto& limits = patterns().limits;
  auto it = limits.find(plain);
  return it == limits.end() ? nullptr : &it->second;
}

}  // namespace

// The name and cross-reference patterns are searched for by their first bytes
// (a solidus; the keyword "xref"), and the patterns tried only where those
// stand: an image or a font is megabytes of bytes in which a match may start
// anywhere, and finding the candidates so answers as the patterns' own search
// does at a fraction of its cost.
bool pdfNumbersAreSane(std::string_view bytes) {
  const Patterns& p = patterns();
  const size_t n = bytes.size();
  for (size_t at = bytes.find('/'); at != std::string_view::npos; at = bytes.find('/', at)) {
    size_t end = at + 1;
    while (end < n && !kNameEnds.at[static_cast<unsigned char>(bytes[end])]) ++end;
    const std::string_view name = bytes.substr(at + 1, end - at - 1);
    at = end;
    if (name.empty()) continue;
    const int64_t* limit = limitOf(name);
    if (limit == nullptr) continue;
    std::string_view after = bytes.substr(end, 4096);
    re2::StringPiece win(after.data(), after.size());
    re2::StringPiece cap[2];
    if (!p.value.Match(win, 0, win.size(), re2::RE2::ANCHOR_START, cap, 2)) continue;
    re2::StringPiece val = cap[1];
    re2::StringPiece num;
    size_t vp = 0;
    while (vp <= val.size() &&
           p.integer.Match(val, vp, val.size(), re2::RE2::UNANCHORED, &num, 1)) {
      vp = static_cast<size_t>(num.data() - val.data()) + num.size();
      auto v = parseInt(std::string_view(num.data(), num.size()));
      if (!v || *v > *limit) return false;
    }
  }
  // The keyword at the start of the file or of a line.
  re2::StringPiece text(bytes.data(), n);
  re2::StringPiece g[3];
  for (size_t at = bytes.find("xref"); at != std::string_view::npos;
       at = bytes.find("xref", at + 1)) {
    if (at > 0 && bytes[at - 1] != '\r' && bytes[at - 1] != '\n') continue;
    if (!p.xrefAt.Match(text, at, n, re2::RE2::ANCHOR_START, g, 3)) continue;
    for (int k = 1; k <= 2; ++k) {
      auto v = parseInt(std::string_view(g[k].data(), g[k].size()));
      if (!v || *v > 2097152) return false;
    }
  }
  return true;
}

namespace {

base::Status walk(const Value& node, int depth, int& visits,
                  const std::function<base::Status(const Value&)>& page) {
  if (++visits > kPageTreeMaxVisits || depth > kPageTreeMaxDepth) {
    return base::fail("page tree too large");
  }
  if (node.Key("Type").Name() == "Pages" || node.Key("Kids").Kind() == ValueKind::Array) {
    Value kids = node.Key("Kids");
    for (int64_t i = 0; i < kids.Len(); ++i) {
      if (auto st = walk(kids.Index(i), depth + 1, visits, page); !st) return st;
    }
    return {};
  }
  if (node.Kind() == ValueKind::Dict) return page(node);
  return {};
}

}  // namespace

base::Status walkPDFPages(const Value& root,
                          const std::function<base::Status(const Value&)>& page) {
  int visits = 0;
  return walk(root, 0, visits, page);
}

namespace {

// An affine map of the plane as PDF writes it, [a b c d e f]: a point (x, y)
// goes to (a x + c y + e, b x + d y + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Matrix of(const std::vector<Value>& v) {
    return {v[0].Float64(), v[1].Float64(), v[2].Float64(),
            v[3].Float64(), v[4].Float64(), v[5].Float64()};
  }
  static Matrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  // This map, then `n`.
  Matrix then(const Matrix& n) const {
    return {a * n.a + b * n.c, a * n.b + b * n.d, c * n.a + d * n.c,
            c * n.b + d * n.d, e * n.a + f * n.c + n.e, e * n.b + f * n.d + n.f};
  }
};

// The Latin ligatures U+FB00 to U+FB06 spelled as their letters, so that the text
// reads and searches as the words it shows ("ﬁle" is "file").
void expandLigatures(std::string& text) {
  static constexpr std::string_view kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  // U+FB00..U+FB06 are EF AC 80..86 in UTF-8.
  size_t at = text.find("\xEF\xAC");
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  size_t from = 0;
  for (; at != std::string::npos; at = text.find("\xEF\xAC", at + 2)) {
    if (at + 2 >= text.size()) break;
    const auto last = static_cast<unsigned char>(text[at + 2]);
    if (last < 0x80 || last > 0x86) continue;
    out.append(text, from, at - from);
    out.append(kLetters[last - 0x80]);
    from = at + 3;
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// A move along the line of text wider than this share of a space starts a new word.
constexpr double kWordGap = 0.3;
// So does a move back by more than this many ems: kerns between letters and
// the moves that put an accent over its letter are less.
constexpr double kBackGap = 1;
// Character spacing of this share of a space sets the glyphs of a string apart
// as words.
constexpr double kSpacedGlyphGap = 0.5;
// A move across the line of text more than this share of an em starts a new line.
constexpr double kLineGap = 0.5;

// A page's text in content order, with a space where the text position moves
// on by more than a fraction of a space and a line feed where the baseline
// changes, including the text of the forms the page draws.
class PageText {
 public:
  PageText(const Value& page, TextSink& sink, DocumentFonts* shared)
      : page_(page), sink_(sink), shared_(shared ? *shared : own_) {}

  void run() {
    Value contents = page_.Key("Contents");
    if (contents.IsNull()) return;
    interpret(contents, Page(page_).Resources(), "page", 0);
  }

 private:
  // The graphics and text state that "q" and "Q" save and restore.
  struct State {
    Matrix ctm;
    double Tc = 0, Tw = 0, Th = 1, Tl = 0, Tfs = 0, Trise = 0;
    const FontState* font = nullptr;
    EncodingPtr enc;  // the current decoder; none: bytes pass as they are
  };

  void emit(std::string_view text) {
    if (!sink_.put(text)) throw BudgetFull{};
  }

  const FontState& fontFor(const Value& fonts, const std::string& scope,
                           const std::string& name) {
    // A font reached by reference is the same font in every form that names it.
    const Object* raw = fonts.Kind() == ValueKind::Dict ? ownEntry(*fonts.object(), name) : nullptr;
    bool byRef = raw && raw->kind == ObjKind::kRef;
    std::map<std::string, FontState>& cache = byRef ? shared_ : fonts_;
    std::string key =
        byRef ? fmt::format("{} {} R", raw->ptr.id, raw->ptr.gen) : scope + "/" + name;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Font f(fonts.Key(name));
    EncodingPtr enc = f.getEncoder();
    FontState st{enc, f.Metrics(enc.get())};
    return cache.emplace(std::move(key), std::move(st)).first->second;
  }

  // Where a glyph drawn now would sit on the device, and the text line's
  // direction and em there.
  struct Place {
    double x, y, dx, dy, em, space;
  };
  std::optional<Place> place() const {
    Matrix m = tm_.then(g_.ctm);
    double len = std::hypot(m.a, m.b);
    if (len == 0 || g_.Tfs == 0) return std::nullopt;
    const FontMetrics& fm = g_.font ? g_.font->metrics : defaultMetrics_;
    double up = std::hypot(m.c, m.d);
    return Place{g_.Trise * m.c + m.e,
                 g_.Trise * m.d + m.f,
                 m.a / len,
                 m.b / len,
                 std::abs(g_.Tfs) * up,
                 std::abs(g_.Tfs * g_.Th) * fm.space * len};
  }

  // What goes between the text shown last and text shown at `at`.
  std::string_view separator(const Place& at) const {
    if (!last_) return "";
    const Place& p = *last_;
    if (at.dx * p.dx + at.dy * p.dy < 0.99) return "\n";
    double mx = at.x - p.x, my = at.y - p.y;
    double across = at.dx * my - at.dy * mx;
    if (std::abs(across) > kLineGap * std::max(at.em, p.em)) return "\n";
    double along = at.dx * mx + at.dy * my;
    // Measured by the wider of the two spaces, so that a subscript or a change of
    // font inside a word does not split it.
    if (along > kWordGap * std::max(at.space, p.space) || along < -kBackGap * at.em) return " ";
    return "";
  }

  void show(const Value& s) {
    const std::string& raw = s.object()->s;
    const FontMetrics& fm = g_.font ? g_.font->metrics : defaultMetrics_;
    const size_t step = static_cast<size_t>(std::max(fm.codeBytes, 1));
    // Character spacing of half a space or more: some writers set words apart
    // so, with no space character between them in the string (and kern back
    // over the gaps inside words). Each glyph is then placed on its own and ends
    // where its ink does, so that the gaps are seen.
    if (g_.Tc > 0 && g_.Tc >= kSpacedGlyphGap * fm.space * std::abs(g_.Tfs) && raw.size() > step) {
      for (size_t i = 0; i < raw.size(); i += step) {
        // A last partial code goes with the glyph before it, as in the whole string.
        const size_t n = raw.size() - i < 2 * step ? std::string_view::npos : step;
        showCodes(std::string_view(raw).substr(i, n), true);
        if (n == std::string_view::npos) break;
      }
      return;
    }
    showCodes(raw, false);
  }

  void showCodes(std::string_view raw, bool endAtInk) {
    std::optional<Place> at = place();
    std::string text =
        g_.enc ? base::toValidUtf8(g_.enc->Decode(raw), "\uFFFD") : std::string(raw);
    expandLigatures(text);
    if (!text.empty()) {
      std::string_view sep = at ? separator(*at) : "";
      bool blank = lastBlank_ || text.front() == ' ' || text.front() == '\n';
      if (!sep.empty() && !(blank && sep == " ")) emit(sep);
      emit(text);
      lastBlank_ = text.back() == ' ' || text.back() == '\n';
    }
    advance(raw);
    if (at) {
      const Matrix after = tm_;
      if (endAtInk) tm_ = Matrix::translation(-g_.Tc * g_.Th, 0).then(tm_);
      if (std::optional<Place> end = place()) last_ = end;
      tm_ = after;
    }
  }

  // Moves the text position over the glyphs of `raw`.
  void advance(std::string_view raw) {
    const FontMetrics& fm = g_.font ? g_.font->metrics : defaultMetrics_;
    double tx = 0;
    size_t step = static_cast<size_t>(fm.codeBytes);
    for (size_t i = 0; i + step <= raw.size(); i += step) {
      uint32_t code = 0;
      for (size_t k = 0; k < step; ++k) code = code << 8 | static_cast<uint8_t>(raw[i + k]);
      tx += fm.advance(code) * g_.Tfs + g_.Tc + (step == 1 && code == 32 ? g_.Tw : 0);
    }
    tm_ = Matrix::translation(tx * g_.Th, 0).then(tm_);
  }

  void nextLine(double tx, double ty) {
    tlm_ = Matrix::translation(tx, ty).then(tlm_);
    tm_ = tlm_;
  }

  void drawForm(const Value& form, const Value& resources, int depth) {
    if (depth + 1 > kPageTreeMaxDepth || ++forms_ > kPageTreeMaxVisits) return;
    State saved = g_;
    Matrix tm = tm_, tlm = tlm_;
    if (form.Key("Matrix").Len() == 6) {
      std::vector<Value> m;
      for (int64_t i = 0; i < 6; ++i) m.push_back(form.Key("Matrix").Index(i));
      g_.ctm = Matrix::of(m).then(g_.ctm);
    }
    Value own = form.Key("Resources");
    interpret(form, own.IsNull() ? resources : own, fmt::format("{} {} R", form.ptr().id, form.ptr().gen),
              depth + 1);
    g_ = std::move(saved);
    tm_ = tm;
    tlm_ = tlm;
  }

  void interpret(const Value& content, const Value& resources, const std::string& scope,
                 int depth) {
    size_t base = saved_.size();
    Value fonts = resources.Key("Font");
    Interpret(content, [&](Stack& stk, std::string_view op) {
      std::vector<Value> args = popArgs(stk);
      auto num = [&](size_t i) { return args[i].Float64(); };
      if (op == "Tj" || op == "'" || op == "\"") {
        if (op == "\"" && args.size() == 3) {
          g_.Tw = num(0);
          g_.Tc = num(1);
        }
        if (op != "Tj") nextLine(0, -g_.Tl);
        if (!args.empty() && args.back().Kind() == ValueKind::String) show(args.back());
      } else if (op == "TJ") {
        if (!args.empty() && args[0].Kind() == ValueKind::Array) {
          for (int64_t i = 0; i < args[0].Len(); ++i) {
            Value e = args[0].Index(i);
            if (e.Kind() == ValueKind::String) {
              show(e);
            } else {
              tm_ = Matrix::translation(-e.Float64() / 1000 * g_.Tfs * g_.Th, 0).then(tm_);
            }
          }
        }
      } else if (op == "Td" || op == "TD") {
        if (args.size() != 2) return;
        if (op == "TD") g_.Tl = -num(1);
        nextLine(num(0), num(1));
      } else if (op == "T*") {
        nextLine(0, -g_.Tl);
      } else if (op == "Tm") {
        if (args.size() != 6) return;
        tm_ = tlm_ = Matrix::of(args);
      } else if (op == "BT") {
        tm_ = tlm_ = Matrix();
      } else if (op == "Tf" && args.size() == 2) {
        // The decoder is made when the font is first selected, as before.
        const FontState& f = fontFor(fonts, scope, args[0].Name());
        g_.font = &f;
        g_.enc = f.enc;
        g_.Tfs = num(1);
      } else if (op == "Tc" || op == "Tw" || op == "Tz" || op == "TL" || op == "Ts") {
        if (args.size() != 1) return;
        double v = num(0);
        if (op == "Tc") g_.Tc = v;
        if (op == "Tw") g_.Tw = v;
        if (op == "Tz") g_.Th = v / 100;
        if (op == "TL") g_.Tl = v;
        if (op == "Ts") g_.Trise = v;
      } else if (op == "cm") {
        if (args.size() == 6) g_.ctm = Matrix::of(args).then(g_.ctm);
      } else if (op == "q") {
        saved_.push_back(g_);
      } else if (op == "Q") {
        // A form restores only what it saved itself.
        if (saved_.size() > base) {
          g_ = std::move(saved_.back());
          saved_.pop_back();
        }
      } else if (op == "Do" && args.size() == 1) {
        Value x = resources.Key("XObject").Key(args[0].Name());
        if (x.Kind() == ValueKind::Stream && x.Key("Subtype").Name() == "Form") {
          drawForm(x, resources, depth);
        }
      }
    });
    saved_.resize(std::min(saved_.size(), base));
  }

  Value page_;
  TextSink& sink_;
  // Fonts named directly in a resource dictionary, by scope and name.
  std::map<std::string, FontState> fonts_;
  DocumentFonts own_;
  DocumentFonts& shared_;
  const FontMetrics defaultMetrics_;
  State g_;
  std::vector<State> saved_;
  Matrix tm_, tlm_;
  std::optional<Place> last_;
  // The text shown last ended in white space.
  bool lastBlank_ = false;
  int forms_ = 0;
};

}  // namespace

base::Status pdfPageText(const Value& page, TextSink& sink, DocumentFonts* fonts) {
  if (page.IsNull()) return {};
  try {
    PageText(page, sink, fonts).run();
  } catch (const BudgetFull&) {
    return base::fail(pageBudgetFull());
  } catch (const std::exception&) {
    // A broken page keeps the text read before the fault.
  }
  return {};
}

ChildReply pdfChildExtract(std::string_view bytes, int64_t maxChars, int64_t pageLimit) {
  return pdfChildExtractTaking(std::string(bytes), maxChars, pageLimit);
}

ChildReply pdfChildExtractTaking(std::string bytes, int64_t maxChars, int64_t pageLimit) {
  try {
    if (bytes.find("/Encrypt") != std::string_view::npos) {
      return refusal(kEncryptedCode, kEncryptedMsg);
    }
    if (!pdfNumbersAreSane(bytes)) return refusal("too_large", kSizesMsg);
    auto r = NewReader(std::move(bytes));
    if (!r) {
      if (r.error().is(ErrWrongPassword()) ||
          r.error().message().find("encrypt") != std::string::npos) {
        return refusal(kEncryptedCode, kEncryptedMsg);
      }
      return refusal("unreadable", kUnreadableMsg);
    }
    const Reader& rd = **r;
    if (!rd.Trailer().Key("Encrypt").IsNull()) return refusal(kEncryptedCode, kEncryptedMsg);
    TextSink sink;
    sink.max = maxChars + kSinkHeadroom;
    int64_t pages = 0;
    bool more = false;
    DocumentFonts fonts;
    Value root = rd.Trailer().Key("Root").Key("Pages");
    base::Status st = walkPDFPages(root, [&](const Value& page) -> base::Status {
      if (pages < pageLimit) {
        ++pages;
        if (auto s = pdfPageText(page, sink, &fonts); !s) return s;
        if (!sink.put("\n\n")) return base::fail(pageBudgetFull());
        return {};
      }
      more = true;
      return base::fail(pageBudgetFull());
    });
    if (!st && !st.error().is(pageBudgetFull())) return refusal("unreadable", kUnreadableMsg);
    ChildReply out;
    out.text = std::move(sink.b);
    out.truncated = sink.full || more;
    out.pages = pages;
    return out;
  } catch (const std::exception&) {
    return refusal("unreadable", kUnreadableMsg);
  }
}

std::string encodeChildReply(const ChildReply& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.text.empty()) j["text"] = base::repairUtf8(r.text);
  if (r.truncated) j["truncated"] = true;
  if (r.pages != 0) j["pages"] = r.pages;
  if (!r.code.empty()) j["code"] = r.code;
  if (!r.msg.empty()) j["msg"] = r.msg;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace rizodiv::files::pdf
