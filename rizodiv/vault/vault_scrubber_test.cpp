#include "rizodiv/vault/vault_scrubber.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"

namespace rizodiv::vault {
namespace {

const std::string kOddKey = "sk_Live/9+Kis é<&>'x";

// Echoes of `secret` as another implementation writes them: Python's own
// quoting, HTML escaping, JSON and base64, and the base64 of a basic
// credential and of the key inside longer texts.
std::vector<std::string> pythonEchoes(const std::string& secret) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", R"(
import base64, html, json, sys, urllib.parse as up
s = sys.stdin.buffer.read()
t = s.decode()
b64 = lambda b: base64.b64encode(b).decode()
u64 = lambda b: base64.urlsafe_b64encode(b).decode()
out = [t, t.upper(), t.swapcase(), up.quote(t, safe=""), up.quote_plus(t),
       up.quote(up.quote(t, safe=""), safe=""), up.quote_plus(up.quote_plus(t)),
       html.escape(t), json.dumps(t)[1:-1], json.dumps(t)[1:-1].replace("/", "\\/"),
       b64(s), b64(s).rstrip("="), u64(s), u64(s).rstrip("="), up.quote(b64(s), safe=""),
       b64(b"user:" + s), b64(b"x" + s + b"yz"), b64(b"xy" + s), u64(b"prefix-" + s + b"-suffix")]
print(json.dumps(out))
)"};
  o.stdinMode = base::StdioMode::kPipe;
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, secret, 1 << 20, 1 << 16, std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status.exited && r->status.code == 0) << (r ? r->err : "");
  if (!r) return {};
  return base::parseJson(r->out).value().get<std::vector<std::string>>();
}

// `piece` for planting in a random text: one time in `cutStartOneIn` without
// its start, one in four without its end, with random letters upper-cased.
std::string plantedPiece(std::string f, std::mt19937& rng, unsigned cutStartOneIn) {
  const size_t from = rng() % cutStartOneIn == 0 ? rng() % f.size() : 0;
  f = f.substr(from, rng() % 4 == 0 ? rng() % (f.size() - from + 1) : std::string::npos);
  for (char& c : f) {
    if (rng() % 3 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return f;
}

TEST(VaultScrubberTest, EveryEchoAnotherImplementationWritesIsReplaced) {
  vaultScrubber s("", {kOddKey, "user:" + kOddKey});
  const auto echoes = pythonEchoes(kOddKey);
  ASSERT_EQ(echoes.size(), 19u);
  for (const auto& echo : echoes) {
    const std::string text = "before " + echo + " after";
    auto [out, count] = s.Bytes(text);
    EXPECT_GE(count, 1) << echo;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << echo;
    EXPECT_EQ(out.find(echo), std::string::npos) << echo;
    EXPECT_TRUE(out.starts_with("before ")) << out;
  }
}

TEST(VaultScrubberTest, CaseFoldingCoversTheTextsOwnBytes) {
  const vaultScrubber plain("", {"skikey123"});
  // Only 'A'..'Z' fold: their neighbours '@' and '[' are not '`' and '{'.
  const vaultScrubber edges("", {"k`e{y`1{2`3{"});
  const struct {
    const vaultScrubber& s;
    std::string text;
    std::string want;
  } cases[] = {
      {plain, "a SKIKEY123 b", "a [redacted] b"},
      {plain, "a \u017fk\u0131key123 b", "a [redacted] b"},           // long s, dotless i
      {plain, "a s\u212Aikey123 b", "a [redacted] b"},                 // Kelvin sign
      {plain, "\xff" "skikey123\xfe", "\xff[redacted]\xfe"},           // undecodable neighbours
      {plain, "skikey12", "skikey12"},
      {edges, "ab K`E{Y`1{2`3{ cd", "ab [redacted] cd"},
      {edges, "ab K`E[Y`1[2`3[ cd", "ab K`E[Y`1[2`3[ cd"},
      {edges, "ab K@E{Y@1{2@3{ cd", "ab K@E{Y@1{2@3{ cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Bytes(c.text).first, c.want) << c.text;
}

TEST(VaultScrubberTest, ShortSecretsOverlapsAndTouchingEchoes) {
  EXPECT_TRUE(vaultScrubber("", {"abcde"}).forms().empty());
  EXPECT_EQ(vaultScrubber("", {"abcde"}).Bytes("xabcdex").second, 0);
  vaultScrubber six("", {"abcdef"});
  EXPECT_EQ(six.Bytes("xabcdefx"), (std::pair<std::string, int>{"x[redacted]x", 1}));

  vaultScrubber a("", {"aaaaaa"});
  EXPECT_EQ(a.Bytes("aaaaaaaa"), (std::pair<std::string, int>{"[redacted]", 1}));
  EXPECT_EQ(six.Bytes("abcdefabcdef"), (std::pair<std::string, int>{"[redacted][redacted]", 2}));
  EXPECT_EQ(six.Bytes(""), (std::pair<std::string, int>{"", 0}));
}

TEST(VaultScrubberTest, UndecodableBytesMatchOnlyWholeCharacters) {
  // 0xFF is never UTF-8 and folds to two bytes; a binary key of such bytes once
  // matched half-way into a character and its replacement ran off the text.
  vaultScrubber s("", {std::string(8, '\xff')});
  EXPECT_EQ(s.Bytes(std::string(9, '\xff')), (std::pair<std::string, int>{"[redacted]", 1}));
  EXPECT_EQ(s.Bytes(std::string(9, '\xff') + "\xa9"),
            (std::pair<std::string, int>{"[redacted]\xa9", 1}));
  EXPECT_EQ(s.Bytes("a" + std::string(8, '\xff') + "\xc3" "b"),
            (std::pair<std::string, int>{"a[redacted]\xc3" "b", 1}));
  vaultStreamScrubber st(s);
  std::string out = st.Feed(std::string(5, '\xff'));
  out += st.Feed(std::string(5, '\xff'));
  out += st.Flush();
  EXPECT_EQ(out, "[redacted]");
}

TEST(VaultScrubberTest, HeadersLeaveOutEmptyOnesAndScrubNamesToo) {
  vaultScrubber s("", {"secret-token-1"});
  auto [out, count] = s.Headers({{"X-Echo", {"Bearer secret-token-1", "b"}},
                                 {"X-secret-token-1", {"v"}},
                                 {"X-Empty", {}}});
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"X-Echo", "Bearer [redacted], b"},
                                                     {"X-[redacted]", "v"}}));
  EXPECT_EQ(count, 2);
}

TEST(VaultScrubberTest, QueryParameterValuesAreBlanked) {
  vaultScrubber s("api key", {"the-long-key-1"});
  const struct {
    std::string text;
    std::string want;
    int count;
  } cases[] = {
      {"GET /x?api+key=abc&b=1", "GET /x?api+key=[redacted]&b=1", 1},
      {"u?a=1&api+key=abc def", "u?a=1&api+key=[redacted] def", 1},
      {"u?api+key=the-long-key-1&z", "u?api+key=[redacted]&z", 1},  // replaced first, no second count
      {"u?api+key=the-long-key-1more", "u?api+key=[redacted]", 2},
      {"u?api+key=&x", "u?api+key=&x", 0},
      {"u?api+key=", "u?api+key=", 0},
      {"u?api+key=a;b?c#frag", "u?api+key=[redacted]#frag", 1},
      {"api+key=abc", "api+key=abc", 0},
      {"u?API+KEY=abc", "u?API+KEY=abc", 0},
  };
  for (const auto& c : cases) {
    auto [out, count] = s.Bytes(c.text);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

// Feeds `text` in the chunks the cut points make, then flushes.
std::pair<std::string, int> streamed(const vaultScrubber& s, const std::string& text,
                                     std::vector<size_t> cuts) {
  vaultStreamScrubber st(s);
  std::string out;
  size_t at = 0;
  cuts.push_back(text.size());
  for (size_t cut : cuts) {
    out += st.Feed(std::string_view(text).substr(at, cut - at));
    at = cut;
  }
  out += st.Flush();
  return {out, st.replaced()};
}

TEST(VaultStreamScrubberTest, ChunksSplitAnywhereGiveTheWholeTextsResult) {
  vaultScrubber s("token", {kOddKey, "user:" + kOddKey});
  std::string text = "{\"echo\": \"";
  for (const auto& e : pythonEchoes(kOddKey)) text += e + " | ";
  text += "\"} GET /v?token=" + kOddKey + "&x=\u00e9\u20ac end";
  const auto whole = s.Bytes(text);
  ASSERT_GT(whole.second, 10);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    ASSERT_EQ(streamed(s, text, {cut}), whole) << cut;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<size_t> cuts;
    for (int k = 0; k < 6; ++k) cuts.push_back(rng() % (text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(streamed(s, text, cuts), whole) << round;
  }
}

TEST(VaultStreamScrubberTest, NothingOfAKeyLeavesBeforeItsEndArrives) {
  vaultScrubber s("", {"abcdefghij"});
  vaultStreamScrubber st(s);
  EXPECT_EQ(st.Feed("hello abcde"), "hello ");
  EXPECT_EQ(st.Feed("fghij world"), "[redacted] world");
  EXPECT_EQ(st.Flush(), "");
  EXPECT_EQ(st.replaced(), 1);

  // A chunk ending inside a multi-byte character keeps back just those bytes.
  vaultStreamScrubber mb(s);
  EXPECT_EQ(mb.Feed("zz\xe2\x82"), "zz");
  EXPECT_EQ(mb.Feed("\xac!"), "\xe2\x82\xac!");
}

// The plain-ASCII shortcuts agree with a direct search and with the full path:
// every match of every form found and joined where matches overlap, and the
// same flattened text whether or not a non-ASCII character forces the full
// path through the escapes.
TEST(VaultScrubberTest, AsciiShortcutsAgreeWithTheFullPath) {
  const std::vector<std::string> keys = {"Sk-Live/4f+9A b&c<d>", "user:Sk-Live/4f+9A b&c<d>",
                                         "zzzzzzzz"};
  vaultScrubber s("", keys);
  std::vector<std::string> folded;
  for (const auto& form : s.forms()) {
    if (std::any_of(form.begin(), form.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      continue;
    std::string f = form;
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    folded.push_back(f);
  }
  auto direct = [&](const std::string& text) {
    std::string t = text;
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<vaultSpan> all;
    for (const auto& f : folded) {
      for (size_t at = t.find(f); at != std::string::npos; at = t.find(f, at + 1)) all.push_back({at, at + f.size()});
    }
    std::sort(all.begin(), all.end(), [](const vaultSpan& a, const vaultSpan& b) { return a.start < b.start; });
    std::vector<vaultSpan> merged;
    for (const auto& x : all) {
      if (!merged.empty() && x.start < merged.back().end) merged.back().end = std::max(merged.back().end, x.end);
      else merged.push_back(x);
    }
    return merged;
  };
  const std::string filler = "xXzZ%&\\;#=aA09 u{}";
  const std::vector<std::string> escapes = {"%41", "%2541", "&#65;", "&#x41;", "&lbrace;", "\\u0041", "\\u00e9"};
  std::mt19937 rng(11);
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(rng() % 6);
    for (int p = 0; p < parts; ++p) {
      switch (rng() % 4) {
        case 0: {  // a form, whole or cut, in random letter case
          text += plantedPiece(s.forms()[rng() % s.forms().size()], rng, 3);
          break;
        }
        case 1: text += escapes[rng() % escapes.size()]; break;
        default:
          for (size_t n = rng() % 8; n > 0; --n) text.push_back(filler[rng() % filler.size()]);
      }
    }
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      continue;
    const auto got = s.spans(text);
    ASSERT_EQ(got, direct(text)) << text;
    // The same text with a non-ASCII tail goes the character-by-character way.
    ASSERT_EQ(s.spans(text + " \u00e9"), got) << text;
    ASSERT_EQ(vaultFlatten(text), vaultFlatten(text + " \u00e9")) << text;
    matched += !got.empty();
  }
  EXPECT_GT(matched, 500);
}

TEST(VaultScrubberTest, FlattenKeepsTheLettersAndDigitsOfEveryASCIIByteAtEveryAlignment) {
  // Every ASCII byte with nothing to decode, then runs of letters and digits
  // ending next to the bytes that border their ranges.
  std::string bytes;
  for (int c = 1; c < 0x80; ++c) {
    if (c != '%' && c != '&' && c != '\\') bytes.push_back(static_cast<char>(c));
  }
  bytes += "ABCDEFG@abcdefg`abcdefg{ABCDEFG[0123456/0123456:ABCDefgh01234567";
  for (size_t shift = 0; shift < 16; ++shift) {
    const std::string text = std::string(shift, 'Q') + bytes.substr(shift) + bytes.substr(0, shift);
    std::string want;
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c))) want.push_back(static_cast<char>(std::tolower(c)));
    }
    EXPECT_EQ(vaultFlatten(text), want) << shift;
  }
}

TEST(VaultScrubberTest, CarriesSeesTheKeysLettersAndDigitsThroughEveryLayer) {
  vaultScrubber s("", {"Ab-12_cd/EF34gh"});
  const struct {
    std::string text;
    bool carries;
  } cases[] = {
      {"", false},
      {"ab12cdef34gh", true},
      {"A b 1 2 c d E F 3 4 g h", true},
      {"a%2562%2531%2532cdef34gh", true},          // percent-encoded twice
      {"&#65;&#x62;12cd&#69;F34gh", true},          // HTML references
      {"\\u0041\\u0062-12cdef34gh", true},         // \u escapes
      {"ab12cdef34g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Carries(c.text), c.carries) << c.text;
  EXPECT_FALSE(vaultScrubber("", {"123456789012345"}).Carries("123456789012345"));
  EXPECT_FALSE(vaultScrubber("", {"ab-cd-ef-1"}).Carries("abcdef1"));

  const struct {
    std::string in;
    std::string want;
  } refs[] = {
      {"&#0;", "\uFFFD"}, {"&#x110000;", "\uFFFD"}, {"&#xD800;", "\uFFFD"}, {"&#1;", ""},
      {"&#65", "A"},       {"&#x7b;x&rcub;", "{x}"},  {"&nosuch;", "&nosuch;"}, {"100%", "100%"},
      {"%4", "%4"},        {"%2541", "A"},            {"\\ud800", "\uFFFD"},
  };
  for (const auto& r : refs) EXPECT_EQ(vaultUnlayer(r.in), r.want) << r.in;
}

// Long plain texts are settled without flattening, by reading them only where
// the needle's rarest letter or digit stands; a letter reached only through an
// escape or a non-ASCII character still sends the text to the full check.
TEST(VaultScrubberTest, CarriesFindsTheKeyWhereverItsFirstLetterComesFrom) {
  vaultScrubber s("", {"Kx9-long-secret-77"});
  const std::string filler(20000, 'x');
  const struct {
    std::string text;
    bool carries;
  } cases[] = {
      {filler, false},
      {filler + "kx9longsecret77", true},
      {filler + "KX9-LONG-SECRET-77" + filler, true},
      {filler + "\\u004bx9longsecret77", true},  // the K as a JSON escape
      {filler + "%4Bx9longsecret77", true},
      {filler + "&#75;x9longsecret77", true},
      {filler + "\\u212Ax9longsecret77", true},  // the Kelvin sign, as a JSON escape
      {filler + "\u212Ax9longsecret77", true},   // and as itself
      {filler + "kx9longsecret7" + filler, false},
      {filler + "Kx9 long secret 7-7", true},
      {"\u212A" + filler + "x9longsecret77", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.Carries(c.text), c.carries) << c.text.substr(filler.size() / 2);
}

// Lowering touches 'A'..'Z' alone, in the sixteen-byte steps and in the bytes
// after them: the bytes beside that range ('@', '[', '`', '{') stay apart.
TEST(VaultScrubberTest, FoldingLowersOnlyCapitalLettersAtEveryAlignment) {
  vaultScrubber s("", {"Ab@[Cd`{Ef-9"});
  const struct {
    std::string echo;
    bool found;
  } cases[] = {
      {"AB@[CD`{EF-9", true},  {"ab@[cd`{ef-9", true},  {"ab`[cd`{ef-9", false},
      {"ab@{cd`{ef-9", false}, {"ab@[cd@{ef-9", false}, {"ab@[cd`[ef-9", false},
  };
  for (const auto& c : cases) {
    for (size_t shift = 0; shift <= 28; ++shift) {
      const std::string text = std::string(shift, '.') + c.echo + std::string(28 - shift, '.');
      const auto found = s.spans(text);
      if (c.found) {
        EXPECT_EQ(found, (std::vector<vaultSpan>{{shift, shift + c.echo.size()}}))
            << c.echo << shift;
      } else {
        EXPECT_TRUE(found.empty()) << c.echo << shift;
      }
    }
  }
}

// The carry check reads plain texts only where a needle's rarest letter or
// digit stands; over random texts with keys and near-keys planted in every
// form, split by separators, in any letter case and behind escapes, it must
// answer as a plain search of the whole flattened text does.
TEST(VaultScrubberTest, CarriesAgreesWithASearchOfTheFlatText) {
  // Keys whose rarest character is a digit, a letter that also recurs in the
  // key, and a letter that is the key's first.
  const std::vector<std::string> keys = {"sk-live-4f9a8b7c6d5e", "Zigzag-Jazz-Quiz", "quiet-stones-rest"};
  vaultScrubber s("", keys);
  std::vector<std::string> needles;
  for (const auto& k : keys) needles.push_back(vaultFlatten(k));
  auto slow = [&](const std::string& text) {
    const std::string flat = vaultFlatten(text);
    return std::any_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return flat.find(n) != std::string::npos; });
  };
  std::vector<std::string> pieces = s.forms();
  for (const auto& k : keys) {
    for (const auto& n : needles) pieces.push_back(n);
    pieces.push_back(k.substr(1));                  // one character short
    pieces.push_back(k.substr(0, k.size() - 1));
    std::string spread;
    for (char c : k) (spread += c) += " -";         // split by separators
    pieces.push_back(spread);
    std::string changed = k;
    changed[changed.size() / 2] ^= 1;                // one character off
    pieces.push_back(changed);
  }
  const std::vector<std::string> escapes = {"%7A", "%257a", "&#122;", "&#x34;", "\\u007a", "\\u0034",
                                            "\u212A", "\u00e9", "%", "&", "\\"};
  const std::string filler = "the quick brown fox jumps over a lazy dog. 1 2 zq sk ";
  std::mt19937 rng(43);
  int carried = 0, clear = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const bool plain = rng() % 2 == 0;
    for (int p = 1 + static_cast<int>(rng() % 5); p > 0; --p) {
      switch (rng() % 5) {
        case 0:
        case 1: {
          text += plantedPiece(pieces[rng() % pieces.size()], rng, 4);
          break;
        }
        case 2:
          if (!plain) {
            text += escapes[rng() % escapes.size()];
            break;
          }
          [[fallthrough]];
        default:
          for (size_t n = rng() % 40; n > 0; --n) text.push_back(filler[rng() % filler.size()]);
      }
    }
    const bool want = slow(text);
    ASSERT_EQ(s.Carries(text), want) << text;
    (want ? carried : clear)++;
  }
  // The planting reaches both answers often.
  EXPECT_GT(carried, 400);
  EXPECT_GT(clear, 400);
}

TEST(VaultScrubberHelpersTest, IncompleteRunesAndBase64Interiors) {
  const struct {
    std::string bytes;
    size_t want;
  } cases[] = {
      {"a\xe2\x82", 2}, {"a\xe2", 1}, {"\xf0\x9f\x98", 3}, {"\xe2\x82\xac", 0},
      {"abc", 0},       {"\xe0\x80", 0}, {"\xed\xa0", 0},  {"\xc0", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultIncompleteRune(c.bytes), c.want) << c.bytes.size();

  EXPECT_EQ(pyQuote("a b+c/"), "a%20b%2Bc%2F");
  EXPECT_EQ(pyJSONInner("a\"/\u00e9\U0001F600\x01"), "a\\\"/\\u00e9\\ud83d\\ude00\\u0001");
  EXPECT_EQ(b64Interior("abcdef", 0, false, false), "YWJjZGVm");
  EXPECT_EQ(b64Interior("abcdef", 1, false, true), "FiY2Rl");
  EXPECT_EQ(b64Interior("abcdef", 1, false, false), "FiY2RlZ");
}

// The forms come longest first, counted in characters rather than bytes (a
// secret of two-byte letters is shorter than its base64), equal lengths in byte
// order, each once.
TEST(VaultScrubberHelpersTest, SecretFormsComeLongestFirstInCharacters) {
  const auto forms = vaultSecretForms({"\u0103\u0103\u0103\u0103\u0103\u0103\u0103", "ab/cd+ef gh", "ab/cd+ef gh"});
  ASSERT_GT(forms.size(), 10u);
  EXPECT_NE(std::find(forms.begin(), forms.end(), "\u0103\u0103\u0103\u0103\u0103\u0103\u0103"), forms.end());
  for (size_t i = 1; i < forms.size(); ++i) {
    const size_t before = base::countRunes(forms[i - 1]), here = base::countRunes(forms[i]);
    EXPECT_TRUE(before > here || (before == here && forms[i - 1] < forms[i]))
        << forms[i - 1] << " before " << forms[i];
  }
}

}  // namespace
}  // namespace rizodiv::vault
