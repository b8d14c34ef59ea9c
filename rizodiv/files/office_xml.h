// The streaming XML reader every Office part is read with: libxml2's parser
// with SAX callbacks (no tree is built), pulling the part through a markupGuard, with
// entity expansion, DTD loading and network access off, the element checks
// (attributes, attribute bytes, nesting) applied to every start element, and the
// command's deadline tested before each token. Elements are told apart by
// namespace URI and local name, never by prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

// One start element as the reader hands it to a handler: views valid during
// that call only.
struct officeXmlElement {
  // Namespace declarations come first, as attributes of the namespace
  // "http://www.w3.org/2000/xmlns/" named by their prefix ("xmlns" for the
  // default namespace), with the namespace as the value.
  struct Attribute {
    std::string_view ns;
    std::string_view local;
    std::string_view value;
  };

  // Namespace URI and local name, interned (see internedName).
  std::string_view ns;
  std::string_view local;
  std::span<const Attribute> attributes;

  // The last attribute with this local name, in any namespace. Inline: asked for
  // on every cell of a sheet, with a name the comparison can be made for.
  std::optional<std::string_view> attr(std::string_view local) const {
    std::optional<std::string_view> found;
    for (const Attribute& a : attributes) {
      if (a.local == local) found = a.value;
    }
    return found;
  }
  // The attribute with this namespace and local name.
  std::optional<std::string_view> attr(std::string_view ns, std::string_view local) const;
};

// Whether a name the reader hands out is `want`. The reader's names are interned
// for the whole part, so each distinct one is compared once and then known by
// its address.
class internedName {
 public:
  explicit constexpr internedName(std::string_view want) : want_(want) {}
  bool operator()(std::string_view name) {
    if (name.data() != seen_) {
      seen_ = name.data();
      match_ = name == want_;
    }
    return match_;
  }

 private:
  std::string_view want_;
  const char* seen_ = nullptr;
  bool match_ = false;
};

// What a part's tokens go to, in document order. Each call answers whether to
// read on: false ends the reading there, with no error. An empty element gives
// a start and then an end; a run of character data (text, CDATA or white space)
// may come in several pieces.
class officeXmlHandler {
 public:
  virtual ~officeXmlHandler() = default;
  virtual bool start(const officeXmlElement& element) = 0;
  virtual bool end(std::string_view ns, std::string_view local) = 0;
  virtual bool text(std::string_view text) = 0;
};

// Reads the part from `in` to its end or until the handler stops, handing each
// token over as the parser meets it; the element checks and the deadline test
// come before the handler sees a token. `readFailMessage` is the sentence a
// failed read of this part is refused with.
DocStatus readOfficeXml(const base::Context& ctx, markupGuard& in, std::string_view readFailMessage,
                        officeXmlHandler& handler);

}  // namespace rizodiv::files
