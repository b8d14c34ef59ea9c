// The streaming XML reader every Office part is read with: libxml2's push parser
// with SAX callbacks (no tree is built), fed only through a markupGuard, with
// entity expansion, DTD loading and network access off, the element checks
// (attributes, attribute bytes, nesting) applied to every start element, and the
// command's deadline tested before each token. Elements are told apart by
// namespace URI and local name, never by prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/markup_guard.h"

namespace rizodiv::files {

// Office Open XML namespaces (transitional).
inline constexpr std::string_view kWordNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kSheetNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kOfficeRelNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPackageRelNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";

inline constexpr int kMaxElementAttributes = 64;
inline constexpr int64_t kMaxAttributeBytes = 65536;
inline constexpr int kMaxElementDepth = 256;

// The refusal for a failed token read of a part: guard and size failures are
// "too_large", anything else "unreadable" with the reader's own message.
docExtractError partError(const base::Error& failure, std::string_view message);

class officeXmlReader {
 public:
  enum class Kind { start, end, text };
  // Views valid until the next call of next(). Namespace declarations come first,
  // as attributes of the namespace "http://www.w3.org/2000/xmlns/" named by their
  // prefix ("xmlns" for the default namespace), with the namespace as the value.
  struct Attribute {
    std::string_view ns;
    std::string_view local;
    std::string_view value;
  };

  // `readFailMessage` is the sentence a failed read of this part is refused with.
  officeXmlReader(const base::Context& ctx, markupGuard& in, std::string_view readFailMessage);
  ~officeXmlReader();
  officeXmlReader(const officeXmlReader&) = delete;
  officeXmlReader& operator=(const officeXmlReader&) = delete;

  // Moves to the next token: true on one, false at the end of the part. An empty
  // element gives a start and then an end.
  DocResult<bool> next();

  Kind kind() const { return kind_; }
  // Namespace URI and local name of a start or end element.
  std::string_view ns() const { return ns_; }
  std::string_view local() const { return local_; }
  bool is(Kind kind, std::string_view ns, std::string_view local) const {
    return kind_ == kind && ns_ == ns && local_ == local;
  }
  // Character data of a text token (text, CDATA or white space). A run of text
  // may come as several tokens.
  std::string_view text() const { return text_; }
  // Attributes of a start element.
  std::span<const Attribute> attributes() const { return {attrs_.data(), attrCount_}; }
  // The last attribute of a start element with this local name, in any namespace.
  std::optional<std::string_view> attr(std::string_view local) const;
  // The attribute of a start element with this namespace and local name.
  std::optional<std::string_view> attr(std::string_view ns, std::string_view local) const;

 private:
  struct Impl;
  DocStatus readStart();
  DocStatus refill();

  const base::Context& ctx_;
  markupGuard& in_;
  std::string failMessage_;
  std::unique_ptr<Impl> impl_;
  Kind kind_ = Kind::text;
  // Names point into the parser's own dictionary, which lives as long as the
  // parser; text and attribute values into the tokens parsed ahead, valid until
  // the next call of next().
  std::string_view ns_;
  std::string_view local_;
  std::string_view text_;
  // The first attrCount_ are the current element's; the rest keep their storage
  // for the next element, so attributes cost no allocation once warm.
  std::vector<Attribute> attrs_;
  size_t attrCount_ = 0;
  int depth_ = 0;
};

}  // namespace rizodiv::files
