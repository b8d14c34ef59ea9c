#include "rizodiv/files/office_xml.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace rizodiv::files {

namespace {

constexpr char kTimeoutCode[] = "timeout";
constexpr char kTimeoutMessage[] = "Text extraction ran out of time.";
constexpr char kTooManyAttributes[] = "An element in the Office file has too many attributes.";
constexpr char kTooManyAttributeBytes[] =
    "An element in the Office file has too many attribute bytes.";
constexpr char kNestedTooDeeply[] = "The Office file's XML is nested too deeply.";
constexpr char kEntityReference[] = "entity references are not expanded";
constexpr std::string_view kParserDepthMessage = "Excessive depth in document";
constexpr char kXmlnsNamespace[] = "http://www.w3.org/2000/xmlns/";

// Bytes taken from the part per read, and handed to the parser per push. A
// failed push drops only the tokens of its own piece, so what came before a
// syntax error is still read first.
constexpr size_t kReadBytes = 4096;
constexpr size_t kPushBytes = 512;

// Office parts never need anything from outside the part: no DTD, no external
// entity, no network. The loader is the last line behind the parse options.
xmlParserInputPtr refuseExternalEntity(const char* /*url*/, const char* /*id*/,
                                       xmlParserCtxtPtr /*ctxt*/) {
  return nullptr;
}

void initLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternalEntity);
  });
}

const char* str(const xmlChar* s) { return s == nullptr ? "" : reinterpret_cast<const char*>(s); }

}  // namespace

// The parser runs ahead of the caller by one read: its callbacks queue the tokens
// (names from the parser's dictionary, text and attribute values copied into one
// buffer) and next() hands them out in order.
struct officeXmlReader::Impl {
  struct Token {
    Kind kind;
    const char* ns;
    const char* local;
    size_t off;  // text, in `bytes`
    size_t len;
    size_t attrBegin;  // in `attrs`
    size_t attrCount;
  };
  struct RawAttr {
    const char* ns;
    const char* local;
    size_t off;  // value, in `bytes`
    size_t len;
  };

  xmlParserCtxtPtr ctxt = nullptr;
  markupGuard* in = nullptr;
  // Lengths of the dictionary's names by address: a part uses few names, and
  // each token would otherwise measure its namespace again.
  struct Name {
    const char* p = nullptr;
    size_t len = 0;
  };
  std::array<Name, 256> names{};
  std::string_view failMessage;
  // The failure of the byte stream beneath the parser, when one happened.
  std::optional<base::Error> readFailure;
  // The parser's first complaint.
  std::string xmlMessage;
  // The parser's own nesting limit was reached: it parses ahead of the tokens
  // handed out, so it can see a 258th level before our count sees a 257th.
  bool tooDeep = false;
  // A reference to an entity other than the predefined ones in character data.
  bool entityInText = false;
  bool finished = false;
  // Handed out once the tokens queued before it are.
  std::optional<docExtractError> failure;

  std::vector<Token> tokens;
  size_t head = 0;
  std::vector<RawAttr> attrs;
  std::string bytes;
  // Text tokens merge only within one push, so a failed push can drop its own.
  size_t mergeFloor = 0;
  std::array<char, kReadBytes> buf{};

  ~Impl() {
    if (ctxt != nullptr) {
      if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
      xmlFreeParserCtxt(ctxt);
    }
  }

  std::string_view name(const char* p) {
    Name& slot = names[(reinterpret_cast<uintptr_t>(p) >> 3) % names.size()];
    if (slot.p != p) slot = {p, std::strlen(p)};
    return {p, slot.len};
  }

  static Impl* of(void* ctx) {
    return ctx == nullptr ? nullptr : static_cast<Impl*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  }

  size_t keep(const char* p, size_t n) {
    const size_t off = bytes.size();
    bytes.append(p, n);
    return off;
  }

  // An element whose prefix is bound to no namespace keeps its qualified name, as
  // libxml2's tree does.
  static const char* elementName(xmlParserCtxtPtr ctxt, const xmlChar* local,
                                 const xmlChar* prefix, const xmlChar* uri) {
    if (prefix != nullptr && uri == nullptr) {
      if (const xmlChar* q = xmlDictQLookup(ctxt->dict, prefix, local); q != nullptr) return str(q);
    }
    return str(local);
  }

  static void onStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                      int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                      int nbDefaulted, const xmlChar** attributes) {
    Impl* self = of(ctx);
    if (self == nullptr) return;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    Token t{Kind::start, str(uri), elementName(ctxt, local, prefix, uri), 0, 0, self->attrs.size(), 0};
    for (int i = 0; i < nbNamespaces; ++i) {
      const xmlChar* nsPrefix = namespaces[2 * i];
      const char* href = str(namespaces[2 * i + 1]);
      self->attrs.push_back({kXmlnsNamespace, nsPrefix == nullptr ? "xmlns" : str(nsPrefix),
                             self->keep(href, std::strlen(href)), std::strlen(href)});
    }
    // Attributes a document type only defaults are left out, as libxml2's tree
    // leaves them out unless asked to complete attributes.
    const int given = nbAttributes - nbDefaulted;
    for (int i = 0; i < given; ++i) {
      const xmlChar** a = attributes + 5 * i;
      const char* name = str(a[0]);
      if (a[1] != nullptr && a[2] == nullptr) {
        if (const xmlChar* q = xmlDictQLookup(ctxt->dict, a[1], a[0]); q != nullptr) name = str(q);
      }
      const auto* value = reinterpret_cast<const char*>(a[3]);
      const size_t len = static_cast<size_t>(a[4] - a[3]);
      RawAttr raw{str(a[2]), name, self->bytes.size(), 0};
      if (std::memchr(value, '&', len) != nullptr) {
        // The parser leaves references in attribute values for the tree to
        // resolve (an escaped ampersand among them); resolve them the same way.
        xmlChar* decoded = xmlStringLenDecodeEntities(ctxt, a[3], static_cast<int>(len),
                                                      XML_SUBSTITUTE_REF, 0, 0, 0);
        if (decoded != nullptr) {
          raw.len = std::strlen(str(decoded));
          self->keep(str(decoded), raw.len);
          xmlFree(decoded);
        }
      } else {
        raw.len = len;
        self->keep(value, len);
      }
      self->attrs.push_back(raw);
    }
    t.attrCount = self->attrs.size() - t.attrBegin;
    self->tokens.push_back(t);
  }

  static void onEnd(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    Impl* self = of(ctx);
    if (self == nullptr) return;
    self->tokens.push_back({Kind::end, str(uri),
                            elementName(static_cast<xmlParserCtxtPtr>(ctx), local, prefix, uri), 0,
                            0, 0, 0});
  }

  static void onText(void* ctx, const xmlChar* ch, int len) {
    Impl* self = of(ctx);
    if (self == nullptr || len <= 0) return;
    const auto n = static_cast<size_t>(len);
    if (self->tokens.size() > self->mergeFloor) {
      Token& last = self->tokens.back();
      if (last.kind == Kind::text && last.off + last.len == self->bytes.size()) {
        self->bytes.append(reinterpret_cast<const char*>(ch), n);
        last.len += n;
        return;
      }
    }
    self->tokens.push_back(
        {Kind::text, "", "", self->keep(reinterpret_cast<const char*>(ch), n), n, 0, 0});
  }

  // Only the predefined entities and character references are decoded in text
  // (the parser hands those over as characters); a reference to anything
  // declared in a document type is refused rather than expanded. In attribute
  // values the tree's rules hold (see onStart).
  static void refuseEntity(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (Impl* self = of(ctx); self != nullptr) self->entityInText = true;
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
  }

  static void onReference(void* ctx, const xmlChar* /*name*/) { refuseEntity(ctx); }

  static void onError(void* ctx, xmlErrorPtr error) {
    Impl* self = of(ctx);
    if (self == nullptr || error == nullptr || error->level < XML_ERR_ERROR ||
        !self->xmlMessage.empty()) {
      return;
    }
    std::string_view msg = error->message != nullptr ? error->message : "XML syntax error";
    self->tooDeep = msg.starts_with(kParserDepthMessage);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    self->xmlMessage = msg;
  }

  docExtractError parseFailure() const {
    if (entityInText) return partError(base::Error(kEntityReference), failMessage);
    if (tooDeep) return {"unreadable", kNestedTooDeeply};
    return partError(base::Error(xmlMessage.empty() ? std::string("XML syntax error") : xmlMessage),
                     failMessage);
  }

  bool start(const char* first, size_t n) {
    xmlSAXHandler sax{};
    xmlSAXVersion(&sax, 2);
    // Document type declarations keep libxml2's own handling (entities are
    // declared, never loaded); the content is ours, and no tree is built.
    sax.startElementNs = &Impl::onStart;
    sax.endElementNs = &Impl::onEnd;
    sax.startElement = nullptr;
    sax.endElement = nullptr;
    sax.characters = &Impl::onText;
    sax.ignorableWhitespace = &Impl::onText;
    sax.cdataBlock = &Impl::onText;
    sax.reference = &Impl::onReference;
    sax.comment = nullptr;
    sax.processingInstruction = nullptr;
    sax.serror = &Impl::onError;
    ctxt = xmlCreatePushParserCtxt(&sax, nullptr, first, static_cast<int>(n), nullptr);
    if (ctxt == nullptr) return false;
    ctxt->_private = this;
    // No entity substitution, no DTD loading or validation, no network.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    return true;
  }

  // Parses `n` bytes (or the end of the part) a push at a time, keeping the
  // tokens of the pushes before a failed one.
  void push(const char* p, size_t n, bool last) {
    do {
      const size_t piece = std::min(n, kPushBytes);
      const size_t before = tokens.size();
      mergeFloor = before;
      const bool terminate = last && piece == n;
      const int rc = xmlParseChunk(ctxt, p, static_cast<int>(piece), terminate ? 1 : 0);
      if (rc != 0 || ctxt->wellFormed == 0 || entityInText) {
        tokens.resize(before);
        failure = parseFailure();
        return;
      }
      p += piece;
      n -= piece;
    } while (n > 0);
  }
};

docExtractError partError(const base::Error& failure, std::string_view message) {
  if (failure.is(kMarkupTooLarge) || failure.is(kOfficePartTooLarge)) {
    return {"too_large", "A part of the Office file is too large to read."};
  }
  return {"unreadable", std::string(message)};
}

officeXmlReader::officeXmlReader(const base::Context& ctx, markupGuard& in,
                                 std::string_view readFailMessage)
    : ctx_(ctx), in_(in), failMessage_(readFailMessage), impl_(std::make_unique<Impl>()) {
  initLibxml();
  impl_->in = &in_;
  impl_->failMessage = failMessage_;
}

officeXmlReader::~officeXmlReader() = default;

std::optional<std::string_view> officeXmlReader::attr(std::string_view local) const {
  std::optional<std::string_view> found;
  for (const Attribute& a : attributes()) {
    if (a.local == local) found = a.value;
  }
  return found;
}

std::optional<std::string_view> officeXmlReader::attr(std::string_view ns,
                                                      std::string_view local) const {
  for (const Attribute& a : attributes()) {
    if (a.ns == ns && a.local == local) return a.value;
  }
  return std::nullopt;
}

// Reads from the part until the parser has queued a token, failed, or seen the end.
DocStatus officeXmlReader::refill() {
  Impl& p = *impl_;
  p.tokens.clear();
  p.attrs.clear();
  p.bytes.clear();
  p.head = 0;
  while (p.tokens.empty() && !p.failure && !p.finished) {
    if (ctx_.done()) return std::unexpected(docExtractError{kTimeoutCode, kTimeoutMessage});
    size_t n = 0;
    bool atEnd = false;
    // The parser learns the encoding from its first four bytes.
    const size_t want = p.ctxt == nullptr ? 4 : 1;
    while (n < want) {
      base::Result<size_t> got = in_.read(p.buf.data() + n, p.buf.size() - n);
      if (!got) {
        p.readFailure = got.error();
        p.failure = partError(got.error(), failMessage_);
        return {};
      }
      if (*got == 0) {
        atEnd = true;
        break;
      }
      n += *got;
    }
    size_t used = 0;
    if (p.ctxt == nullptr) {
      used = std::min<size_t>(n, 4);
      if (!p.start(p.buf.data(), used)) {
        p.failure = partError(base::Error("XML parser unavailable"), failMessage_);
        return {};
      }
    }
    if (n > used || atEnd) p.push(p.buf.data() + used, n - used, atEnd);
    if (atEnd) p.finished = true;
  }
  return {};
}

DocStatus officeXmlReader::readStart() {
  const Impl::Token& t = impl_->tokens[impl_->head];
  ns_ = impl_->name(t.ns);
  local_ = impl_->name(t.local);
  if (t.attrCount > static_cast<size_t>(kMaxElementAttributes)) {
    return std::unexpected(docExtractError{"unreadable", kTooManyAttributes});
  }
  attrCount_ = t.attrCount;
  if (attrs_.size() < attrCount_) attrs_.resize(attrCount_);
  int64_t attrBytes = 0;
  const std::string& bytes = impl_->bytes;
  for (size_t i = 0; i < attrCount_; ++i) {
    const Impl::RawAttr& raw = impl_->attrs[t.attrBegin + i];
    Attribute& a = attrs_[i];
    a.ns = impl_->name(raw.ns);
    a.local = impl_->name(raw.local);
    a.value = std::string_view(bytes).substr(raw.off, raw.len);
    attrBytes += static_cast<int64_t>(a.local.size() + a.value.size());
  }
  if (attrBytes > kMaxAttributeBytes) {
    return std::unexpected(docExtractError{"unreadable", kTooManyAttributeBytes});
  }
  if (++depth_ > kMaxElementDepth) {
    return std::unexpected(docExtractError{"unreadable", kNestedTooDeeply});
  }
  return {};
}

DocResult<bool> officeXmlReader::next() {
  if (ctx_.done()) return std::unexpected(docExtractError{kTimeoutCode, kTimeoutMessage});
  Impl& p = *impl_;
  attrCount_ = 0;
  if (p.head >= p.tokens.size()) {
    if (!p.failure && !p.finished) {
      if (auto filled = refill(); !filled) return std::unexpected(filled.error());
    }
    if (p.head >= p.tokens.size()) {
      if (p.failure) return std::unexpected(*p.failure);
      return false;
    }
  }
  const Impl::Token& t = p.tokens[p.head];
  kind_ = t.kind;
  switch (t.kind) {
    case Kind::start:
      if (auto checked = readStart(); !checked) return std::unexpected(checked.error());
      break;
    case Kind::end:
      ns_ = p.name(t.ns);
      local_ = p.name(t.local);
      if (depth_ > 0) --depth_;
      break;
    case Kind::text:
      text_ = std::string_view(p.bytes).substr(t.off, t.len);
      break;
  }
  ++p.head;
  return true;
}

}  // namespace rizodiv::files
