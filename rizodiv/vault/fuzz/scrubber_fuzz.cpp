// libFuzzer target: the key scrubber over arbitrary text. The input's first
// byte sets the key's length and a query parameter, the next bytes are the key,
// the rest is the answer, which is also cut into chunks at points the input
// chooses. A stream must give the same bytes and count as the whole text, and
// a key that is valid text must never survive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "rizodiv/vault/vault_scrubber.h"

using namespace rizodiv::vault;

namespace {

// `text` with every marker replaced by a byte no valid UTF-8 text contains.
std::string withoutMarkers(std::string_view text) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t hit = text.find(kRedacted, at);
    if (hit == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, hit - at));
    out.push_back('\xff');
    at = hit + kRedacted.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t keyLen = 6 + (static_cast<uint8_t>(in[0]) % 24);
  const bool withParam = (static_cast<uint8_t>(in[0]) & 0x80) != 0;
  in.remove_prefix(1);
  if (in.size() < keyLen) return 0;
  const std::string key(in.substr(0, keyLen));
  const std::string text(in.substr(keyLen));
  vaultScrubber s(withParam ? "api_key" : "", {key, "user:" + key});
  const auto whole = s.Bytes(text);
  // The carry check must answer as a plain search of the flattened text does.
  const std::string flat = vaultFlatten(text);
  bool carries = false;
  for (const std::string& secret : {key, "user:" + key}) {
    const std::string needle = vaultFlatten(secret);
    if (needle.size() >= 12 && needle.find_first_not_of("0123456789") != std::string::npos &&
        flat.find(needle) != std::string::npos) {
      carries = true;
    }
  }
  if (s.Carries(text) != carries) std::abort();
  // A key of six characters or more that is text never comes through (the
  // bytes of one that is not may reappear across character boundaries, where
  // no form can match; shorter keys have no forms). The marker itself is left
  // out of that check: a key may end in "[" or begin with "redacted]", and the
  // text around a marker can then spell it without anything having leaked.
  if (base::isValidUtf8(key) && base::countRunes(key) >= 6 &&
      withoutMarkers(whole.first).find(key) != std::string::npos) {
    std::abort();
  }
  // Cut points from the text's own bytes, so every run explores other splits.
  vaultStreamScrubber st(s);
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < text.size() && at < text.size(); ++i) {
    const size_t step = 1 + static_cast<uint8_t>(text[i]) % 7;
    const size_t cut = std::min(text.size(), at + step);
    out += st.Feed(std::string_view(text).substr(at, cut - at));
    at = cut;
  }
  out += st.Feed(std::string_view(text).substr(at));
  out += st.Flush();
  if (out != whole.first || st.replaced() != whole.second) std::abort();
  return 0;
}
