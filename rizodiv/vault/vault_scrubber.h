// Finds every form an echo of a key can take (the key itself, its percent,
// HTML, JSON and base64 encodings, in any letter case) and replaces each with
// "[redacted]", in whole texts and across the chunks of a stream.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::vault {

inline constexpr std::string_view kRedacted = "[redacted]";

struct vaultSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const vaultSpan&) const = default;
};

class vaultScrubber {
 public:
  // `paramName`: the query parameter that carried the key, or empty.
  vaultScrubber(std::string_view paramName, const std::vector<std::string>& secrets);
  // Every form is a copy of the key: each is overwritten before it is freed.
  ~vaultScrubber();
  vaultScrubber(const vaultScrubber&) = default;
  vaultScrubber(vaultScrubber&&) = default;
  vaultScrubber& operator=(const vaultScrubber&) = default;
  vaultScrubber& operator=(vaultScrubber&&) = default;

  // The text with every form replaced, and the number of replacements (plus
  // blanked parameter values that were not already "[redacted]").
  std::pair<std::string, int> Bytes(std::string_view text) const;
  // Each header's values joined with ", ", name and value scrubbed; headers
  // without values are left out.
  std::pair<std::map<std::string, std::string>, int> Headers(
      const std::map<std::string, std::vector<std::string>>& headers) const;

  // Whether `text`, flattened, still holds a secret of 12 or more letters and
  // digits (not digits only) in a shape no form covers.
  bool Carries(std::string_view text) const;

  // Sorted, disjoint byte ranges of every form in `text`.
  std::vector<vaultSpan> spans(std::string_view text) const;
  // How many trailing bytes of `buffer` must wait for the next chunk.
  size_t hold(std::string_view buffer) const;

  const std::vector<std::string>& forms() const { return forms_; }
  const std::string& param() const { return param_; }

 private:
  std::vector<std::string> forms_;
  std::vector<std::string> folded_;
  std::array<std::vector<std::string>, 256> byFirst_;
  std::array<bool, 256> alpha_{};
  size_t maxHold_ = 0;
  std::string param_;
  // Forms are looked for only where the text holds one of their first two bytes.
  std::vector<std::array<unsigned char, 2>> formPairs_;
  std::string formStarts_;  // each form's first byte, once
  std::array<size_t, 256> bucketBase_{};  // index of byFirst_[c]'s first form among all
  std::vector<std::string> needles_;
  // Per needle, the index of the letter or digit a plain text is searched for:
  // the one least common in ordinary text.
  std::vector<size_t> anchors_;
};

// Drops the value of the key's query parameter (after "?" or "&" and the
// parameter's escaped name and "="), writing "[redacted]" in its place, across
// chunk boundaries.
class vaultParamBlanker {
 public:
  explicit vaultParamBlanker(std::string needle) : needle_(std::move(needle)) {}
  // With `final` clear, bytes that may begin a parameter or character are kept
  // back for the next call.
  std::string feed(std::string_view bytes, bool final);
  // Blanked values that were not already "[redacted]", since the last take.
  int takeHits() {
    int h = hits_;
    hits_ = 0;
    return h;
  }

 private:
  std::string needle_;
  std::string pending_;
  bool inValue_ = false;
  std::string value_;
  int hits_ = 0;
};

// One streamed answer: forms split over two chunks are still replaced.
class vaultStreamScrubber {
 public:
  explicit vaultStreamScrubber(const vaultScrubber& scrubber);
  // The bytes of the stream so far that may be sent now (possibly none).
  std::string Feed(std::string_view chunk);
  // The rest, at the end of the stream.
  std::string Flush();
  // Replacements over the whole stream.
  int replaced() const { return replaced_; }

 private:
  std::string blank(std::string bytes, bool final);

  const vaultScrubber& scrubber_;
  std::string tail_;
  std::optional<vaultParamBlanker> blanker_;
  int replaced_ = 0;
};

// The key, and with `withUser` also "user:key", each in one allocation so no
// growing copy is left behind; the caller wipes them.
std::vector<std::string> vaultKeyForms(std::string_view key, std::string_view user, bool withUser);

// Helpers, exposed for their own tests.
std::vector<std::string> vaultSecretForms(const std::vector<std::string>& secrets);
std::string pyQuote(std::string_view text);
std::string pyJSONInner(std::string_view text);
std::string b64Interior(std::string_view secret, int k, bool urlAlphabet, bool shortForm);
char32_t vaultFoldRune(char32_t c);
// Percent-decoded twice, HTML references and \uXXXX escapes decoded once.
std::string vaultUnlayer(std::string_view text);
// vaultUnlayer, lower-cased, keeping only the ASCII letters and digits.
std::string vaultFlatten(std::string_view text);
// 0 to 3: the length of a valid but unfinished UTF-8 sequence ending `bytes`.
size_t vaultIncompleteRune(std::string_view bytes);

}  // namespace rizodiv::vault
