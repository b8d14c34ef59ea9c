#include "rizodiv/permissions/key_content.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace rizodiv::permissions {
namespace {

// The kind of the rules that shield ~/.ssh and the key files named id_*.
constexpr char kKeysKind[] = "ssh_keys";

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemClose = "-----";
// SSH2's armor: four dashes and a space on each side.
constexpr std::string_view kSsh2Begin = "---- BEGIN ";
constexpr std::string_view kSsh2End = "---- END ";
constexpr std::string_view kSsh2Close = " ----";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";
constexpr std::string_view kPgpSecretKey = "PGP PRIVATE KEY BLOCK";
constexpr std::string_view kPuttyKey = "PuTTY-User-Key-File-";
// Where the first dash of kPuttyKey lies: the dash is what the scan stops at.
constexpr size_t kPuttyDash = 5;
// Labels are short; a longer run before the closing dashes is no label.
constexpr size_t kMaxLabel = 64;
// What may stand before a marker on its line (indentation, a comment's marks).
constexpr size_t kMaxLead = 16;

constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kSsh2Magic = "\x3f\x6f\xf9\xeb";
// The arcs of the PKCS#5 and PKCS#12 password-based encryptions, and of the
// PKCS#7 content types a PKCS#12 file's contents are.
constexpr std::string_view kPkcs5Oid = "\x2a\x86\x48\x86\xf7\x0d\x01\x05";
constexpr std::string_view kPkcs12PbeOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x01";
constexpr std::string_view kPkcs7Oid = "\x2a\x86\x48\x86\xf7\x0d\x01\x07";

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
// A private key's sequence holds a handful of elements (an RSA key ten at most).
constexpr size_t kMaxElements = 16;
// Enough of a material's start to hold every format's magic and header.
constexpr size_t kPeekBytes = 16;

// --- Base64, however it is wrapped ---

constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

bool base64Letter(char c) { return kSextets[static_cast<uint8_t>(c)] >= 0; }

// What may stand between the pieces of a key's base64: the line breaks and
// indentation of any wrapping, and the quotes of a key held in source or JSON.
bool wrapping(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
         c == '\'';
}

// A line break written out inside a string ("\n", "\r") is two characters long.
size_t escapedBreak(std::string_view t, size_t at) {
  return t[at] == '\\' && at + 1 < t.size() && (t[at + 1] == 'n' || t[at + 1] == 'r') ? 2 : 0;
}

// Decodes the base64 from `from` on into `out` (about `limit` bytes at most),
// across any wrapping, up to the first character that is neither base64 nor
// wrapping ("=" padding included); answers where it stopped. `mark`, when
// given, begins every line of the material (a comment's or a quotation's) and
// is passed over.
size_t decode(std::string_view t, size_t from, size_t limit, std::string& out,
              std::string_view mark = {}) {
  out.clear();
  uint32_t acc = 0;
  int held = 0;
  bool lineStart = false;
  size_t i = from;
  while (i < t.size() && out.size() < limit) {
    const char c = t[i];
    const int8_t v = kSextets[static_cast<uint8_t>(c)];
    if (v >= 0 && !(lineStart && !mark.empty())) {
      lineStart = false;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      if (++held == 4) {
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>(acc >> 8));
        out.push_back(static_cast<char>(acc));
        acc = 0;
        held = 0;
      }
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      lineStart = true;
      ++i;
    } else if (size_t n = escapedBreak(t, i)) {
      lineStart = true;
      i += n;
    } else if (wrapping(c)) {
      ++i;
    } else if (lineStart && !mark.empty() && t.compare(i, mark.size(), mark) == 0) {
      lineStart = false;
      i += mark.size();
    } else if (v >= 0) {
      lineStart = false;  // a line without the mark: its letters are read as they are
    } else {
      break;
    }
  }
  if (held == 2) out.push_back(static_cast<char>(acc >> 4));
  if (held == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return i;
}

// --- DER ---

struct element {
  uint8_t tag = 0;
  size_t at = 0, header = 0, length = 0;
  size_t content() const { return at + header; }
  size_t end() const { return at + header + length; }
};

// The element at `at`, which must end by `limit`.
bool readElement(std::string_view d, size_t at, size_t limit, element& e) {
  if (at + 2 > limit) return false;
  e.tag = static_cast<uint8_t>(d[at]);
  // Keys use no tag numbers of the long form.
  if ((e.tag & 0x1f) == 0x1f) return false;
  const auto first = static_cast<uint8_t>(d[at + 1]);
  e.at = at;
  if (first < 0x80) {
    e.header = 2;
    e.length = first;
  } else {
    const size_t bytes = first & 0x7f;
    if (bytes == 0 || bytes > 4 || at + 2 + bytes > limit) return false;
    e.header = 2 + bytes;
    e.length = 0;
    for (size_t k = 0; k < bytes; ++k) {
      e.length = (e.length << 8) | static_cast<uint8_t>(d[at + 2 + k]);
    }
  }
  return e.length <= limit - at - e.header;
}

// The elements of the constructed `outer`, which together fill it exactly;
// their count, or 0 when they do not fill it or are more than kMaxElements.
size_t elementsOf(std::string_view d, const element& outer,
                  std::array<element, kMaxElements>& out) {
  size_t n = 0;
  for (size_t at = outer.content(); at < outer.end(); at = out[n++].end()) {
    if (n == kMaxElements || !readElement(d, at, outer.end(), out[n])) return 0;
  }
  return n;
}

bool smallInteger(std::string_view d, const element& e, uint8_t value) {
  return e.tag == kInteger && e.length == 1 && static_cast<uint8_t>(d[e.content()]) == value;
}

// Whether the constructed `e` begins with an object identifier under `arc`.
bool firstOidUnder(std::string_view d, const element& e, std::string_view arc) {
  element oid;
  return readElement(d, e.content(), e.end(), oid) && oid.tag == kOid && oid.length >= arc.size() &&
         d.substr(oid.content(), arc.size()) == arc;
}

// A sequence at the start of `d` whose elements fill it: the structure every
// DER key has, enough under a private-key label.
bool derSequence(std::string_view d) {
  element outer;
  std::array<element, kMaxElements> e;
  return readElement(d, 0, d.size(), outer) && outer.tag == kSequence &&
         elementsOf(d, outer, e) >= 2;
}

// A private key in DER at `at`, with no label to vouch for it, so known by
// what its sequence holds: PKCS#1 (and DSA's like it), PKCS#8 plain or
// encrypted, SEC1, or PKCS#12.
bool derPrivateKey(std::string_view d, size_t at) {
  element outer;
  std::array<element, kMaxElements> e;
  if (!readElement(d, at, d.size(), outer) || outer.tag != kSequence) return false;
  const size_t n = elementsOf(d, outer, e);
  if (n < 2) return false;
  auto tagsFrom = [&](size_t from, std::initializer_list<uint8_t> tags) {
    return std::all_of(e.begin() + from, e.begin() + n, [&](const element& x) {
      return std::find(tags.begin(), tags.end(), x.tag) != tags.end();
    });
  };
  const bool v0 = smallInteger(d, e[0], 0), v1 = smallInteger(d, e[0], 1);
  // PKCS#1 and DSA: a version and the key's numbers (an RSA key of several
  // primes ends with a sequence of the others).
  if ((v0 || v1) && n >= 6 &&
      std::all_of(e.begin() + 1, e.begin() + n - 1,
                  [](const element& x) { return x.tag == kInteger; }) &&
      (e[n - 1].tag == kInteger || (v1 && e[n - 1].tag == kSequence))) {
    return true;
  }
  // PKCS#8: a version, the algorithm, the key, then attributes and the public key.
  if ((v0 || v1) && n >= 3 && e[1].tag == kSequence && firstOidUnder(d, e[1], "") &&
      e[2].tag == kOctetString && tagsFrom(3, {0xa0, 0xa1, 0x80, 0x81})) {
    return true;
  }
  // SEC1: version 1, the key, then the curve and the public key.
  if (v1 && e[1].tag == kOctetString && tagsFrom(2, {0xa0, 0xa1})) return true;
  // Encrypted PKCS#8: a password-based encryption and its output.
  if (n == 2 && e[0].tag == kSequence && e[1].tag == kOctetString &&
      (firstOidUnder(d, e[0], kPkcs5Oid) || firstOidUnder(d, e[0], kPkcs12PbeOid))) {
    return true;
  }
  // PKCS#12: version 3, its contents, and the check of its password.
  return smallInteger(d, e[0], 3) && n <= 3 && e[1].tag == kSequence &&
         firstOidUnder(d, e[1], kPkcs7Oid) && tagsFrom(2, {kSequence});
}

// --- The other formats' structures ---

bool opensshKey(std::string_view d) { return d.starts_with(kOpensshMagic); }

bool ssh2Key(std::string_view d) { return d.starts_with(kSsh2Magic); }

// A PGP secret-key packet (tag 5), of a version there is, whose length fits.
bool pgpSecretKey(std::string_view d) {
  if (d.size() < 3) return false;
  const auto b = static_cast<uint8_t>(d[0]);
  if (!(b & 0x80)) return false;
  size_t header = 0, length = 0;
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(d[i])); };
  if (b & 0x40) {
    if ((b & 0x3f) != 5) return false;
    const size_t l0 = byte(1);
    if (l0 < 192) {
      header = 2, length = l0;
    } else if (l0 < 224) {
      header = 3, length = ((l0 - 192) << 8) + byte(2) + 192;
    } else if (l0 == 255 && d.size() >= 6) {
      header = 6, length = (byte(2) << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
    } else {
      return false;
    }
  } else {
    if (((b >> 2) & 0x0f) != 5) return false;
    const size_t bytes = (b & 3) == 0 ? 1 : (b & 3) == 1 ? 2 : (b & 3) == 2 ? 4 : 0;
    if (bytes == 0 || d.size() < 1 + bytes) return false;
    header = 1 + bytes;
    for (size_t k = 1; k <= bytes; ++k) length = (length << 8) | byte(k);
  }
  if (header >= d.size() || length > d.size() - header) return false;
  const size_t version = byte(header);
  return version >= 3 && version <= 6;
}

// How many bytes the DER sequence or PGP packet at the start of `d` says it
// takes, header included (at least its header); 0 for neither.
size_t declaredSize(std::string_view d) {
  if (d.size() < 2) return 0;
  auto byte = [&](size_t i) { return i < d.size() ? static_cast<uint8_t>(d[i]) : size_t{0}; };
  if (byte(0) == kSequence) {
    if (byte(1) < 0x80) return 2 + byte(1);
    const size_t bytes = byte(1) & 0x7f;
    if (bytes == 0 || bytes > 4) return 0;
    size_t length = 0;
    for (size_t k = 0; k < bytes; ++k) length = (length << 8) | byte(2 + k);
    return 2 + bytes + length;
  }
  if (!(byte(0) & 0x80)) return 0;
  if (byte(0) & 0x40) {
    if (byte(1) < 192) return 3 + byte(1);
    if (byte(1) < 224) return 4 + ((byte(1) - 192) << 8) + byte(2) + 192;
    return 7 + ((byte(2) << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5));
  }
  const size_t bytes = (byte(0) & 3) == 0 ? 1 : (byte(0) & 3) == 1 ? 2 : 4;
  size_t length = 0;
  for (size_t k = 1; k <= bytes; ++k) length = (length << 8) | byte(k);
  return 2 + bytes + length;
}

// --- Armor ---

// A PEM label of a private key: "PRIVATE KEY" alone or after a type ("RSA",
// "EC", "ENCRYPTED", "OPENSSH", "SSH2 ENCRYPTED"), or a PGP secret key block;
// upper-case letters, digits and spaces only.
bool privateLabel(std::string_view label) {
  if (!std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
      })) {
    return false;
  }
  return label == kPgpSecretKey || label == kPrivateKey ||
         (label.size() > kPrivateKey.size() && label.ends_with(kPrivateKey) &&
          label[label.size() - kPrivateKey.size() - 1] == ' ');
}

// A BEGIN or END line's marker at `at`: its label and where it ends.
struct marker {
  bool begin = false;
  std::string_view label;
  size_t end = 0;
};

bool readMarker(std::string_view t, size_t at, marker& m) {
  struct form {
    std::string_view open, close;
    bool begin;
  };
  static constexpr form kForms[] = {{kPemBegin, kPemClose, true},
                                    {kPemEnd, kPemClose, false},
                                    {kSsh2Begin, kSsh2Close, true},
                                    {kSsh2End, kSsh2Close, false}};
  for (const form& f : kForms) {
    if (t.compare(at, f.open.size(), f.open) != 0) continue;
    const size_t start = at + f.open.size();
    const size_t close = t.substr(start, kMaxLabel + f.close.size()).find(f.close);
    if (close == std::string_view::npos) return false;
    m = {f.begin, t.substr(start, close), start + close + f.close.size()};
    return true;
  }
  return false;
}

// What stands before a marker at `at` on its line, when that is a line's lead:
// indentation, quotes, a comment's or a quotation's marks, no letter or digit,
// at most kMaxLead characters. None when the marker stands inside other text.
std::optional<std::string_view> lineLead(std::string_view t, size_t at) {
  for (size_t i = at;; --i) {
    if (i == 0) return t.substr(0, at);
    const char c = t[i - 1];
    if (c == '\n' || c == '\r' || (i >= 2 && t[i - 2] == '\\' && (c == 'n' || c == 'r'))) {
      return t.substr(i, at - i);
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || at - i >= kMaxLead) return std::nullopt;
  }
}

// The lead's marks that each line of the material repeats: the lead without
// the wrapping around it.
std::string_view markOf(std::string_view lead) {
  while (!lead.empty() && wrapping(lead.front())) lead.remove_prefix(1);
  while (!lead.empty() && wrapping(lead.back())) lead.remove_suffix(1);
  return lead;
}

// Where the line from `at` ends: at a line break (real or written out) or at
// a run of dashes that may open the next marker, so that no stretch of text is
// read for two markers.
size_t lineEnd(std::string_view t, size_t at) {
  for (size_t i = at; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\n' || c == '\r' || escapedBreak(t, i) > 0) return i;
    if (c == '-' && t.compare(i, 4, "----") == 0) return i;
  }
  return t.size();
}

// What the armor header lines after a BEGIN line say ("Name: value", a line
// ending in a backslash going on in the next), and where the material starts.
struct armor {
  size_t material = 0;
  bool encrypted = false;
  size_t block = 8;  // the cipher's block, from the length of its IV
};

armor readArmor(std::string_view t, size_t from, std::string_view mark) {
  armor a;
  bool procEncrypted = false, dekInfo = false, continued = false;
  size_t i = from;
  for (;;) {
    for (size_t was = std::string_view::npos; was != i;) {
      was = i;
      while (i < t.size() && (wrapping(t[i]) || escapedBreak(t, i) > 0)) {
        i += wrapping(t[i]) ? 1 : 2;
      }
      if (!mark.empty() && t.compare(i, mark.size(), mark) == 0) i += mark.size();
    }
    const size_t end = lineEnd(t, i);
    const std::string_view line = t.substr(i, end - i);
    if (i >= t.size() || (!continued && line.find(':') == std::string_view::npos)) break;
    if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos) {
      procEncrypted = true;
    }
    if (line.starts_with("DEK-Info:")) {
      dekInfo = true;
      const size_t comma = line.rfind(',');
      if (comma != std::string_view::npos) {
        std::string_view iv = line.substr(comma + 1);
        while (!iv.empty() && wrapping(iv.back())) iv.remove_suffix(1);
        if (iv.size() >= 16 && iv.size() % 2 == 0 && iv.size() <= 64) a.block = iv.size() / 2;
      }
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && wrapping(trimmed.back())) trimmed.remove_suffix(1);
    continued = trimmed.ends_with('\\');
    i = end;
    if (i < t.size() && t[i] == '-') break;
  }
  a.material = i;
  a.encrypted = procEncrypted && dekInfo;
  return a;
}

class keyScan {
 public:
  explicit keyScan(std::string_view text) : t_(text) {}

  bool found() {
    for (size_t at = nextCandidate(0); at < t_.size(); at = nextCandidate(at + 1)) {
      switch (t_[at]) {
        case '-': {
          // A run of dashes holds a marker only at its end: five dashes (SSH2's
          // four) before the word. The run is passed whole.
          size_t end = at;
          while (end < t_.size() && t_[end] == '-') ++end;
          if (puttyKey(at)) return true;
          for (size_t dashes : {size_t{5}, size_t{4}}) {
            if (end - at >= dashes && atMarker(end - dashes)) return true;
          }
          at = end - 1;
          break;
        }
        case 'M':
          if (at >= skipUntil_ && unlabelledBase64(at)) return true;
          break;
        default:
          if (rawDer(at)) return true;
      }
    }
    return false;
  }

 private:
  // Whether something judged may start at `i`, by its first two bytes: a run
  // of dashes (armor) or PuTTY's "-U", an "M" before a letter up to "P" or any
  // wrapping (base64 of a DER sequence), or the tags a DER key's version and
  // its encryption's identifier begin with.
  static bool candidate(uint8_t c, uint8_t next) {
    switch (c) {
      case '-':
        return next == '-' || next == 'U';
      case 'M':
        return (next >= 'A' && next <= 'P') || next <= ' ' || next == '"' || next == '\'' ||
               next == '\\';
      case kInteger:
        return next == 1;
      case kOid:
        return next == 9 || next == 10;
      default:
        return false;
    }
  }

  // The first candidate at or after `from`; sixteen bytes at a time where the
  // compiler offers vectors.
  size_t nextCandidate(size_t from) const {
    const size_t n = t_.size();
    const auto* p = reinterpret_cast<const uint8_t*>(t_.data());
    size_t i = from;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    using bytes16 = uint8_t __attribute__((vector_size(16)));
    for (; i + 17 <= n; i += 16) {
      bytes16 v, w;
      std::memcpy(&v, p + i, 16);
      // Most text holds none of the first bytes: one test of them decides.
      const auto first = (v == '-') | (v == 'M') | (v == kInteger) | (v == kOid);
      uint64_t lanes[2];
      std::memcpy(lanes, &first, 16);
      if ((lanes[0] | lanes[1]) == 0) continue;
      std::memcpy(&w, p + i + 1, 16);
      const auto wraps = (w <= ' ') | (w == '"') | (w == '\'') | (w == '\\');
      const auto hits = ((v == '-') & ((w == '-') | (w == 'U'))) |
                        ((v == 'M') & (((w >= 'A') & (w <= 'P')) | wraps)) |
                        ((v == kInteger) & (w == 1)) | ((v == kOid) & ((w == 9) | (w == 10)));
      std::memcpy(lanes, &hits, 16);
      if (lanes[0] != 0) return i + static_cast<size_t>(__builtin_ctzll(lanes[0])) / 8;
      if (lanes[1] != 0) return i + 8 + static_cast<size_t>(__builtin_ctzll(lanes[1])) / 8;
    }
#endif
    for (; i < n; ++i) {
      if (candidate(p[i], i + 1 < n ? p[i + 1] : 0)) return i;
    }
    return n;
  }

  // "PuTTY-User-Key-File-<version>:", the first line of its format, whose
  // first dash is at `at`.
  bool puttyKey(size_t at) const {
    if (at < kPuttyDash || t_.compare(at - kPuttyDash, kPuttyKey.size(), kPuttyKey) != 0) {
      return false;
    }
    const size_t version = at - kPuttyDash + kPuttyKey.size();
    return version + 1 < t_.size() && t_[version] >= '1' && t_[version] <= '9' &&
           t_[version + 1] == ':';
  }

  bool atMarker(size_t at) {
    marker m;
    if (!readMarker(t_, at, m)) return false;
    const std::optional<std::string_view> lead = lineLead(t_, at);
    if (!m.begin) {
      // The END of the block a private BEGIN line opened, with no marker
      // between: whatever stands inside, the block is a key.
      const bool closes = openBlock_ && lead && m.label == openLabel_;
      openBlock_ = false;
      return closes;
    }
    openBlock_ = lead && privateLabel(m.label);
    openLabel_ = m.label;
    if (!privateLabel(m.label)) return false;
    const std::string_view mark = lead ? markOf(*lead) : std::string_view();
    const armor a = readArmor(t_, m.end, mark);
    // What the material's first bytes say it holds is all that is decoded; an
    // encrypted PEM is judged by the length of all of it.
    size_t limit = a.encrypted ? t_.size() : kPeekBytes;
    decode(t_, a.material, limit, buf_, mark);
    if (const size_t declared = declaredSize(buf_); declared > limit) {
      decode(t_, a.material, declared, buf_, mark);
    }
    return derSequence(buf_) || opensshKey(buf_) || ssh2Key(buf_) || pgpSecretKey(buf_) ||
           (a.encrypted && !buf_.empty() && buf_.size() % a.block == 0);
  }

  // Base64 with no label around it, starting a word: a key in DER, known by
  // what its sequence holds.
  bool unlabelledBase64(size_t at) {
    if (at > 0 && base64Letter(t_[at - 1])) return false;
    // The sequence's header and its first element's tag, from the first
    // twelve letters, before anything is decoded in full.
    std::array<uint8_t, 9> head{};
    size_t got = 0;
    uint32_t acc = 0;
    int held = 0;
    for (size_t i = at; i < t_.size() && got < head.size();) {
      const int8_t v = kSextets[static_cast<uint8_t>(t_[i])];
      if (v < 0) {
        if (wrapping(t_[i])) {
          ++i;
        } else if (size_t n = escapedBreak(t_, i)) {
          i += n;
        } else {
          break;
        }
        continue;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
      if (++held == 4) {
        head[got++] = static_cast<uint8_t>(acc >> 16);
        head[got++] = static_cast<uint8_t>(acc >> 8);
        head[got++] = static_cast<uint8_t>(acc);
        acc = 0;
        held = 0;
      }
      ++i;
    }
    if (got < 3 || head[0] != kSequence) return false;
    const size_t header = head[1] < 0x80 ? 2 : 2 + (head[1] & 0x7f);
    if (header > 6 || header >= got || (head[header] != kInteger && head[header] != kSequence)) {
      return false;
    }
    // The base64 read here is not looked at again: a key does not start
    // inside another's material.
    // Only as much as the sequence says it holds is decoded.
    size_t length = head[1] < 0x80 ? head[1] : 0;
    for (size_t k = 2; k < header; ++k) length = (length << 8) | head[k];
    skipUntil_ = decode(t_, at, header + length, buf_);
    return derPrivateKey(buf_, 0);
  }

  // A key in DER among other bytes, found by its version (an INTEGER of one
  // byte) or its encryption's identifier, with its sequence's header before it.
  bool rawDer(size_t at) {
    if (t_[at] == kInteger) {
      if (at + 2 >= t_.size() || t_[at + 1] != 1) return false;
      const auto v = static_cast<uint8_t>(t_[at + 2]);
      if (v != 0 && v != 1 && v != 3) return false;
      for (size_t header = 2; header <= 6 && header <= at; ++header) {
        if (static_cast<uint8_t>(t_[at - header]) == kSequence && derPrivateKey(t_, at - header)) {
          return true;
        }
      }
      return false;
    }
    // An encrypted PKCS#8 key: SEQUENCE { SEQUENCE { OID ... } ... }.
    const std::string_view oid = t_.substr(at + 2);
    if (!oid.starts_with(kPkcs5Oid) && !oid.starts_with(kPkcs12PbeOid)) return false;
    for (size_t inner = 2; inner <= 6 && inner <= at; ++inner) {
      if (static_cast<uint8_t>(t_[at - inner]) != kSequence) continue;
      for (size_t outer = 2; outer <= 6 && outer + inner <= at; ++outer) {
        const size_t start = at - inner - outer;
        if (static_cast<uint8_t>(t_[start]) == kSequence && derPrivateKey(t_, start)) return true;
      }
    }
    return false;
  }

  std::string_view t_;
  // Decoded material, one buffer for the whole scan.
  std::string buf_;
  // Unlabelled base64 before this was already read as one piece.
  size_t skipUntil_ = 0;
  // A private BEGIN line on its own line, not followed by a marker yet.
  bool openBlock_ = false;
  std::string_view openLabel_;
};

}  // namespace

bool holdsPrivateKey(std::string_view content) { return keyScan(content).found(); }

std::string sensitiveContentKind(std::string_view content, const GrantTest& granted) {
  if (!holdsPrivateKey(content)) return {};
  if (granted && granted(kKeysKind)) return {};
  return kKeysKind;
}

}  // namespace rizodiv::permissions
