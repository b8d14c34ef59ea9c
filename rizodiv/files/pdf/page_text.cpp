#include "rizodiv/files/pdf/page_text.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/utf8.h"
#include "rizodiv/files/pdf/interpret.h"
#include "rizodiv/files/pdf/reader.h"

namespace rizodiv::files::pdf {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

constexpr Matrix kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

Matrix mul(const Matrix& a, const Matrix& b) {
  Matrix c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    }
  }
  return c;
}

Matrix translate(double x, double y) { return Matrix{{{1, 0, 0}, {0, 1, 0}, {x, y, 1}}}; }

Matrix sixOperands(const std::vector<Value>& a) {
  return Matrix{{{a[0].Float64(), a[1].Float64(), 0},
                 {a[2].Float64(), a[3].Float64(), 0},
                 {a[4].Float64(), a[5].Float64(), 1}}};
}

struct GState {
  double Tc = 0, Tw = 0, Th = 1, Tl = 0, Tfs = 0, Trise = 0;
  int64_t Tmode = 0;
  Font Tf;
  Matrix Tm{}, Tlm{}, Trm{}, CTM = kIdentity;
};

bool noContents(const Page& p) { return p.V.IsNull() || p.V.Key("Contents").IsNull(); }

// Ends a page-text operation's failure: the message becomes the error.
template <class T, class F>
base::Result<T> recoverTo(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

// The operands of "Tj", "'" and "\"": the string to show, or the failure.
const Value& shownString(const std::vector<Value>& args, std::string_view op) {
  if (op == "Tj" && args.size() == 1) return args[0];
  if (op == "'" && args.size() == 1) return args[0];
  if (op == "\"" && args.size() == 3) return args[2];
  raise(std::string("bad ") + std::string(op) + " operator");
}

}  // namespace

Content pageContent(const Page& p) {
  Content out;
  if (noContents(p)) return out;
  GState g;
  std::vector<GState> saved;
  EncodingPtr enc = std::make_shared<NopEncoder>();
  auto show = [&](const std::string& s) {
    std::string decoded = enc->Decode(s);
    std::string font = g.Tf.BaseFont();
    if (auto plus = font.find('+'); plus != std::string::npos) font.erase(0, plus + 1);
    std::string_view rest = decoded;
    for (size_t k = 0; !rest.empty(); ++k) {
      base::DecodedRune d = base::decodeRune(rest);
      double w0 = k < s.size() ? g.Tf.Width(static_cast<uint8_t>(s[k])) : 0;
      Matrix trm =
          mul(mul(Matrix{{{g.Tfs * g.Th, 0, 0}, {0, g.Tfs, 0}, {0, g.Trise, 1}}}, g.Tm), g.CTM);
      out.Text.push_back({font, trm[0][0], trm[2][0], trm[2][1], w0 / 1000 * trm[0][0],
                          std::string(rest.substr(0, d.size))});
      g.Tm = mul(translate((w0 / 1000 * g.Tfs + g.Tc) * g.Th, 0), g.Tm);
      rest.remove_prefix(d.size);
    }
  };
  auto one = [](const std::vector<Value>& a, const char* msg) {
    if (a.size() != 1) raise(msg);
    return a[0].Float64();
  };
  Interpret(p.V.Key("Contents"), [&](Stack& stk, std::string_view op) {
    std::vector<Value> a = popArgs(stk);
    if (op == "cm") {
      if (a.size() != 6) raise("bad cm");
      g.CTM = mul(sixOperands(a), g.CTM);
    } else if (op == "re") {
      if (a.size() != 4) raise("bad re");
      double x = a[0].Float64(), y = a[1].Float64(), w = a[2].Float64(), h = a[3].Float64();
      out.Rect.push_back({{x, y}, {x + w, y + h}});
    } else if (op == "q") {
      saved.push_back(g);
    } else if (op == "Q") {
      if (saved.empty()) raise("bad Q");
      g = saved.back();
      saved.pop_back();
    } else if (op == "BT") {
      g.Tm = g.Tlm = kIdentity;
    } else if (op == "T*") {
      g.Tlm = mul(translate(0, -g.Tl), g.Tlm);
      g.Tm = g.Tlm;
    } else if (op == "Td" || op == "TD") {
      if (a.size() != 2) raise("bad Td");
      if (op == "TD") g.Tl = -a[1].Float64();
      g.Tlm = mul(translate(a[0].Float64(), a[1].Float64()), g.Tlm);
      g.Tm = g.Tlm;
    } else if (op == "TL") {
      g.Tl = one(a, "bad TL");
    } else if (op == "Tc") {
      g.Tc = one(a, "bad g.Tc");
    } else if (op == "Tw") {
      g.Tw = one(a, "bad g.Tw");
    } else if (op == "Ts") {
      g.Trise = one(a, "bad Ts");
    } else if (op == "Tz") {
      g.Th = one(a, "bad Tz") / 100;
    } else if (op == "Tr") {
      if (a.size() != 1) raise("bad Tr");
      g.Tmode = a[0].Int64();
    } else if (op == "Tf") {
      if (a.size() != 2) raise("bad Tf");
      g.Tf = p.Font(a[0].Name());
      enc = g.Tf.Encoder();
      g.Tfs = a[1].Float64();
    } else if (op == "Tm") {
      if (a.size() != 6) raise("bad g.Tm");
      g.Tm = g.Tlm = sixOperands(a);
    } else if (op == "Tj") {
      if (a.size() != 1) raise("bad Tj operator");
      show(a[0].RawString());
    } else if (op == "'" || op == "\"") {
      if (op == "'" && a.size() != 1) raise("bad ' operator");
      if (op == "\"" && a.size() != 3) raise("bad \" operator");
      if (op == "\"") {
        g.Tw = a[0].Float64();
        g.Tc = a[1].Float64();
      }
      g.Tlm = mul(translate(0, -g.Tl), g.Tlm);
      g.Tm = g.Tlm;
      show(a.back().RawString());
    } else if (op == "TJ") {
      if (a.empty()) raise("bad TJ operator");
      const Value& arr = a[0];
      for (int64_t i = 0; i < arr.Len(); ++i) {
        Value e = arr.Index(i);
        if (e.Kind() == ValueKind::String) {
          show(e.RawString());
        } else {
          g.Tm = mul(translate(-e.Float64() / 1000 * g.Tfs * g.Th, 0), g.Tm);
        }
      }
      show("\n");
    }
  });
  return out;
}

base::Result<std::string> GetPlainText(const Page& p, FontMap* fonts) {
  return recoverTo<std::string>([&]() -> std::string {
    if (noContents(p)) return "";
    FontMap own;
    if (!fonts) {
      own = p.fontCache();
      fonts = &own;
    }
    EncodingPtr enc = std::make_shared<NopEncoder>();
    std::string out;
    Interpret(p.V.Key("Contents"), [&](Stack& stk, std::string_view op) {
      std::vector<Value> a = popArgs(stk);
      if (op == "BT" || op == "T*") {
        out += "\n";
      } else if (op == "Tf") {
        if (a.size() != 2) return;
        auto it = fonts->find(a[0].Name());
        enc = it != fonts->end() ? it->second.Encoder() : std::make_shared<NopEncoder>();
      } else if (op == "Tj" || op == "'" || op == "\"") {
        out += decodeText(*enc, shownString(a, op).RawString());
      } else if (op == "TJ") {
        if (a.empty()) raise("bad TJ operator");
        for (int64_t i = 0; i < a[0].Len(); ++i) {
          Value e = a[0].Index(i);
          if (e.Kind() == ValueKind::String) out += decodeText(*enc, e.RawString());
        }
      }
    });
    return out;
  });
}

base::Result<std::string> GetPlainText(const Reader& r) {
  FontMap fonts;
  std::string out;
  int64_t n = NumPage(r);
  for (int64_t i = 1; i <= n; ++i) {
    Page p = pageOf(r, i);
    auto cache = recoverTo<FontMap>([&] { return p.fontCache(); });
    if (!cache) return std::unexpected(cache.error());
    for (auto& [name, font] : *cache) fonts.emplace(name, font);
    auto text = GetPlainText(p, &fonts);
    if (!text) return std::unexpected(text.error());
    out += *text;
  }
  return out;
}

void walkTextBlocks(const Page& p, const TextBlockWalker& walker) {
  if (noContents(p)) return;
  FontMap fonts = p.fontCache();
  EncodingPtr enc = std::make_shared<NopEncoder>();
  double x = 0, y = 0;
  Interpret(p.V.Key("Contents"), [&](Stack& stk, std::string_view op) {
    std::vector<Value> a = popArgs(stk);
    if (op == "Tf") {
      if (a.size() != 2) return;
      auto it = fonts.find(a[0].Name());
      enc = it != fonts.end() ? it->second.Encoder() : std::make_shared<NopEncoder>();
    } else if (op == "Tm") {
      if (a.size() < 6) raise("bad Tm");
      x = a[4].Float64();
      y = a[5].Float64();
    } else if (op == "Td") {
      walker(*enc, x, y, "");
    } else if (op == "Tj" || op == "'" || op == "\"") {
      walker(*enc, x, y, shownString(a, op).RawString());
    } else if (op == "TJ") {
      if (a.empty()) raise("bad TJ operator");
      for (int64_t i = 0; i < a[0].Len(); ++i) {
        Value e = a[0].Index(i);
        if (e.Kind() == ValueKind::String) walker(*enc, x, y, e.RawString());
      }
    }
  });
}

base::Result<Rows> GetTextByRow(const Page& p) {
  return recoverTo<Rows>([&] {
    Rows rows;
    walkTextBlocks(p, [&](const TextEncoding& enc, double x, double y, const std::string& raw) {
      int64_t pos = static_cast<int64_t>(std::trunc(y));
      auto it =
          std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r->Position == pos; });
      if (it == rows.end()) {
        rows.push_back(std::make_shared<Row>(Row{pos, {}}));
        it = rows.end() - 1;
      }
      (*it)->Content.push_back({"", 0, x, y, 0, decodeText(enc, raw)});
    });
    for (auto& r : rows) {
      std::sort(r->Content.begin(), r->Content.end(), [](const pdf::Text& a, const pdf::Text& b) {
        return a.X != b.X ? a.X < b.X : a.Y > b.Y;
      });
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a->Position > b->Position; });
    return rows;
  });
}

base::Result<Columns> GetTextByColumn(const Page& p) {
  return recoverTo<Columns>([&] {
    Columns cols;
    walkTextBlocks(p, [&](const TextEncoding& enc, double x, double y, const std::string& raw) {
      int64_t pos = static_cast<int64_t>(std::trunc(x));
      auto it =
          std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c->Position == pos; });
      if (it == cols.end()) {
        cols.push_back(std::make_shared<Column>(Column{pos, {}}));
        it = cols.end() - 1;
      }
      (*it)->Content.push_back({"", 0, x, y, 0, decodeText(enc, raw)});
    });
    for (auto& c : cols) {
      std::sort(c->Content.begin(), c->Content.end(), [](const pdf::Text& a, const pdf::Text& b) {
        return a.Y != b.Y ? a.Y > b.Y : a.X < b.X;
      });
    }
    std::sort(cols.begin(), cols.end(),
              [](const auto& a, const auto& b) { return a->Position < b->Position; });
    return cols;
  });
}

base::Result<std::vector<pdf::Text>> GetStyledTexts(const Reader& r) {
  std::vector<pdf::Text> out;
  int64_t n = NumPage(r);
  for (int64_t i = 1; i <= n; ++i) {
    Page p = pageOf(r, i);
    if (noContents(p)) continue;
    Content c = pageContent(p);
    std::optional<pdf::Text> run;
    for (const pdf::Text& t : c.Text) {
      if (run && run->Font == t.Font && std::abs(run->FontSize - t.FontSize) < 0.1 &&
          std::abs(run->Y - t.Y) < 5 && !run->S.empty()) {
        run->S += t.S;
        continue;
      }
      if (run) out.push_back(*run);
      run = t;
    }
    if (run && !run->S.empty()) out.push_back(*run);
  }
  return out;
}

namespace {

// Items reached twice (a First or Next leading back) are not built again, and
// the tree stops growing below a fixed depth.
constexpr int kMaxOutlineDepth = 64;

pdf::Outline buildOutline(const Value& v, int depth,
                          std::set<std::pair<uint32_t, uint16_t>>& seen) {
  pdf::Outline o;
  o.Title = v.Key("Title").Text();
  if (depth >= kMaxOutlineDepth) return o;
  for (Value c = v.Key("First"); c.Kind() == ValueKind::Dict; c = c.Key("Next")) {
    if (!seen.insert({c.ptr().id, c.ptr().gen}).second) break;
    o.Child.push_back(buildOutline(c, depth + 1, seen));
  }
  return o;
}

}  // namespace

pdf::Outline outlineOf(const Reader& r) {
  std::set<std::pair<uint32_t, uint16_t>> seen;
  return buildOutline(r.Trailer().Key("Root").Key("Outlines"), 0, seen);
}

}  // namespace rizodiv::files::pdf
