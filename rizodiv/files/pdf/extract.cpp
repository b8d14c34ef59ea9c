#include "rizodiv/files/pdf/extract.h"

#include <re2/re2.h>

#include <charconv>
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
constexpr char kUnreadableMsg[] = "The PDF could not be read on this computer.";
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
  re2::RE2 name{R"(/[^\x00\t\n\f\r /<>\[\](){}%]+)", latin1()};
  re2::RE2 value{R"(^(?:[\x00\t\n\f\r ]|%[^\r\n]*)*(\[[^\]]{0,512}\]|[+-]?[0-9]+))", latin1()};
  re2::RE2 integer{R"([+-]?[0-9]+)", latin1()};
  re2::RE2 xrefHeader{R"((?:^|[\r\n])xref[\r\n ]+([0-9]+)[\r\n ]+([0-9]+))", latin1()};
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

bool pdfNumbersAreSane(std::string_view bytes) {
  const Patterns& p = patterns();
  re2::StringPiece text(bytes.data(), bytes.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= bytes.size() &&
         p.name.Match(text, pos, bytes.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t end = static_cast<size_t>(m.data() - bytes.data()) + m.size();
    pos = end;
    std::string name(m.data() + 1, m.size() - 1);
    if (name.find('#') != std::string::npos) name = pdfUnescapeName(name);
    auto lim = p.limits.find(name);
    if (lim == p.limits.end()) continue;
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
      if (!v || *v > lim->second) return false;
    }
  }
  pos = 0;
  re2::StringPiece g[3];
  while (pos <= bytes.size() &&
         p.xrefHeader.Match(text, pos, bytes.size(), re2::RE2::UNANCHORED, g, 3)) {
    pos = static_cast<size_t>(g[0].data() - bytes.data()) + std::max<size_t>(g[0].size(), 1);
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

base::Status pdfPageText(const Value& page, TextSink& sink) {
  if (page.IsNull()) return {};
  try {
    Value contents = page.Key("Contents");
    if (contents.IsNull()) return {};
    Page pg(page);
    // Each font of the page is looked up once and keeps its own decoder.
    std::map<std::string, Font> cache;
    EncodingPtr cur;
    auto emit = [&](std::string_view text) {
      if (!sink.put(text)) throw BudgetFull{};
    };
    auto decodeEmit = [&](const Value& s) {
      if (cur) {
        emit(base::toValidUtf8(cur->Decode(s.object()->s), "\uFFFD"));
      } else {
        emit(s.object()->s);
      }
    };
    Interpret(contents, [&](Stack& stk, std::string_view op) {
      std::vector<Value> args = popArgs(stk);
      if (op == "BT" || op == "T*") {
        emit("\n");
      } else if (op == "Tj" || op == "'" || op == "\"") {
        if (!args.empty() && args.back().Kind() == ValueKind::String) decodeEmit(args.back());
      } else if (op == "TJ") {
        if (!args.empty() && args[0].Kind() == ValueKind::Array) {
          for (int64_t i = 0; i < args[0].Len(); ++i) {
            Value e = args[0].Index(i);
            if (e.Kind() == ValueKind::String) decodeEmit(e);
          }
        }
      } else if (op == "Tf" && args.size() == 2) {
        std::string name = args[0].Name();
        auto it = cache.find(name);
        if (it == cache.end()) it = cache.emplace(name, pg.Font(name)).first;
        cur = it->second.Encoder();
      }
    });
  } catch (const BudgetFull&) {
    return base::fail(pageBudgetFull());
  } catch (const std::exception&) {
    // A broken page keeps the text read before the fault.
  }
  return {};
}

ChildReply pdfChildExtract(std::string_view bytes, int64_t maxChars, int64_t pageLimit) {
  try {
    if (bytes.find("/Encrypt") != std::string_view::npos) {
      return refusal(kEncryptedCode, kEncryptedMsg);
    }
    if (!pdfNumbersAreSane(bytes)) return refusal("too_large", kSizesMsg);
    auto r = NewReader(std::string(bytes));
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
    Value root = rd.Trailer().Key("Root").Key("Pages");
    base::Status st = walkPDFPages(root, [&](const Value& page) -> base::Status {
      if (pages < pageLimit) {
        ++pages;
        if (auto s = pdfPageText(page, sink); !s) return s;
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
