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

// Whether an attribute value holds a reference; most values are a few bytes,
// looked at here without a call.
bool hasReference(const char* value, size_t len) {
  if (len > 16) return std::memchr(value, '&', len) != nullptr;
  for (size_t i = 0; i < len; ++i) {
    if (value[i] == '&') return true;
  }
  return false;
}

// One reading of a part: the parser's callbacks check each token and hand it
// straight to the handler, so nothing is copied or queued between them.
struct Reader {
  const base::Context& ctx;
  markupGuard& in;
  std::string_view failMessage;
  officeXmlHandler& handler;
  xmlParserCtxtPtr ctxt = nullptr;
  // Lengths of the dictionary's names by address: a part uses few names, and
  // each token would otherwise measure its namespace again.
  struct Name {
    const char* p = nullptr;
    size_t len = 0;
  };
  std::array<Name, 256> names{};
  // The parser's first complaint, and whether it came with bytes still unparsed
  // (a fault in them, not the end of the input).
  std::string xmlMessage;
  bool errorBeforeEnd = false;
  // The failure of the byte stream beneath the parser, when one happened.
  std::optional<base::Error> readFailure;
  // The parser's own nesting limit was reached; our count of open elements
  // normally refuses first, this gives the same answer if it does not.
  bool tooDeep = false;
  // A reference to an entity other than the predefined ones in character data.
  bool entityInText = false;
  // The handler asked to stop, or a check failed: no more callbacks are wanted.
  bool halted = false;
  // A fault was found in the part before the parser itself stopped on it.
  bool malformed = false;
  std::optional<docExtractError> failure;
  int depth = 0;
  // The names each open element was handed over with, by depth: its end tag
  // carries the same names, so they are not looked up again.
  struct Open {
    std::string_view ns, local;
  };
  std::array<Open, kMaxElementDepth + 1> open{};
  // The current element's attributes: never more than the check allows.
  std::array<officeXmlElement::Attribute, kMaxElementAttributes> attrs;
  // Attribute values with references, resolved; one string each, so views into
  // them stay put while the element is being read.
  std::vector<std::string> decoded;

  Reader(const base::Context& c, markupGuard& i, std::string_view msg, officeXmlHandler& h)
      : ctx(c), in(i), failMessage(msg), handler(h) {}

  ~Reader() {
    if (ctxt != nullptr) {
      if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
      xmlFreeParserCtxt(ctxt);
    }
  }

  std::string_view name(const char* p) {
    // The dictionary packs short names a few bytes apart: a multiplicative hash
    // spreads them over the slots.
    const uint64_t mixed =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ULL;
    Name& slot = names[mixed >> 56];
    if (slot.p != p) slot = {p, std::strlen(p)};
    return {p, slot.len};
  }

  // The reading a callback belongs to, while tokens are still wanted. The parser
  // may go on past a fault it does not count fatal; no token after one is
  // handed out.
  static Reader* of(void* ctx) {
    if (ctx == nullptr) return nullptr;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* self = static_cast<Reader*>(ctxt->_private);
    if (self == nullptr || self->halted) return nullptr;
    if (ctxt->wellFormed == 0) {
      self->malformed = true;
      self->halt();
      return nullptr;
    }
    return self;
  }

  void halt() {
    halted = true;
    xmlStopParser(ctxt);
  }

  void fail(docExtractError err) {
    if (!failure) failure = std::move(err);
    halt();
  }

  // The deadline, tested before each token; false once it has passed.
  bool inTime() {
    if (!ctx.done()) return true;
    fail({kTimeoutCode, kTimeoutMessage});
    return false;
  }

  void answer(bool readOn) {
    if (!readOn) halt();
  }

  // An element whose prefix is bound to no namespace keeps its qualified name, as
  // libxml2's tree does.
  static const char* elementName(xmlParserCtxtPtr ctxt, const xmlChar* local, const xmlChar* prefix,
                                 const xmlChar* uri) {
    if (prefix != nullptr && uri == nullptr) {
      if (const xmlChar* q = xmlDictQLookup(ctxt->dict, prefix, local); q != nullptr) return str(q);
    }
    return str(local);
  }

  static void onStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                      int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                      int nbDefaulted, const xmlChar** attributes) {
    Reader* self = of(ctx);
    if (self == nullptr || !self->inTime()) return;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    // The parser reports a start tag before it looks for the tag's end: one that
    // does not end right here (the part stops inside it) is no element.
    const xmlChar* after = ctxt->input->cur;
    if (!(after[0] == '>' || (after[0] == '/' && after[1] == '>'))) {
      self->malformed = true;
      self->halt();
      return;
    }
    // Attributes a document type only defaults are left out, as libxml2's tree
    // leaves them out unless asked to complete attributes.
    const int given = nbAttributes - nbDefaulted;
    if (nbNamespaces + given > kMaxElementAttributes) {
      self->fail({"unreadable", kTooManyAttributes});
      return;
    }
    officeXmlElement::Attribute* const attrs = self->attrs.data();
    size_t count = 0;
    size_t nDecoded = 0;
    int64_t attrBytes = 0;
    for (int i = 0; i < nbNamespaces; ++i) {
      const xmlChar* nsPrefix = namespaces[2 * i];
      const char* href = str(namespaces[2 * i + 1]);
      const officeXmlElement::Attribute& decl = attrs[count++] = {
          kXmlnsNamespace, nsPrefix == nullptr ? "xmlns" : str(nsPrefix), href};
      attrBytes += static_cast<int64_t>(decl.local.size() + decl.value.size());
    }
    for (int i = 0; i < given; ++i) {
      const xmlChar** a = attributes + 5 * i;
      const char* name = str(a[0]);
      if (a[1] != nullptr && a[2] == nullptr) {
        if (const xmlChar* q = xmlDictQLookup(ctxt->dict, a[1], a[0]); q != nullptr) name = str(q);
      }
      const auto* value = reinterpret_cast<const char*>(a[3]);
      const size_t len = static_cast<size_t>(a[4] - a[3]);
      // Most attributes are in no namespace.
      officeXmlElement::Attribute& attr = attrs[count++] = {
          a[2] == nullptr ? std::string_view() : self->name(str(a[2])), self->name(name),
          std::string_view(value, len)};
      if (hasReference(value, len)) {
        // The parser leaves references in attribute values for the tree to
        // resolve (an escaped ampersand among them); resolve them the same way.
        if (self->decoded.size() <= nDecoded) self->decoded.emplace_back();
        std::string& out = self->decoded[nDecoded++];
        out.clear();
        xmlChar* resolved = xmlStringLenDecodeEntities(ctxt, a[3], static_cast<int>(len),
                                                       XML_SUBSTITUTE_REF, 0, 0, 0);
        if (resolved != nullptr) {
          out = str(resolved);
          xmlFree(resolved);
        }
        attr.value = out;
      }
      attrBytes += static_cast<int64_t>(attr.local.size() + attr.value.size());
    }
    if (attrBytes > kMaxAttributeBytes) {
      self->fail({"unreadable", kTooManyAttributeBytes});
      return;
    }
    if (++self->depth > kMaxElementDepth) {
      self->fail({"unreadable", kNestedTooDeeply});
      return;
    }
    Open& names = self->open[self->depth] = {self->name(str(uri)),
                                             self->name(elementName(ctxt, local, prefix, uri))};
    const officeXmlElement element{names.ns, names.local, {attrs, count}};
    self->answer(self->handler.start(element));
  }

  static void onEnd(void* ctx, const xmlChar* /*local*/, const xmlChar* /*prefix*/,
                    const xmlChar* /*uri*/) {
    Reader* self = of(ctx);
    if (self == nullptr || !self->inTime()) return;
    // Every end the parser reports closes an element this reading handed out:
    // it stops at the first start it does not.
    const Open& names = self->open[self->depth];
    if (self->depth > 0) --self->depth;
    self->answer(self->handler.end(names.ns, names.local));
  }

  static void onText(void* ctx, const xmlChar* ch, int len) {
    Reader* self = of(ctx);
    if (self == nullptr || len <= 0 || !self->inTime()) return;
    self->answer(self->handler.text(
        std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len))));
  }

  // Only the predefined entities and character references are decoded in text
  // (the parser hands those over as characters); a reference to anything
  // declared in a document type is refused rather than expanded. In attribute
  // values the tree's rules hold (see onStart).
  static void onReference(void* ctx, const xmlChar* /*name*/) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (Reader* self = of(ctx); self != nullptr) self->entityInText = true;
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
  }

  static void onError(void* ctx, xmlErrorPtr error) {
    Reader* self = ctx == nullptr
                       ? nullptr
                       : static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    if (self == nullptr || error == nullptr || error->level < XML_ERR_ERROR ||
        !self->xmlMessage.empty()) {
      return;
    }
    std::string_view msg = error->message != nullptr ? error->message : "XML syntax error";
    self->tooDeep = msg.starts_with(kParserDepthMessage);
    const xmlParserInputPtr input = self->ctxt != nullptr ? self->ctxt->input : nullptr;
    self->errorBeforeEnd = input != nullptr && input->cur < input->end;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    self->xmlMessage = msg;
  }

  docExtractError parseFailure() const {
    if (entityInText) return partError(base::Error(kEntityReference), failMessage);
    if (tooDeep) return {"unreadable", kNestedTooDeeply};
    return partError(base::Error(xmlMessage.empty() ? std::string("XML syntax error") : xmlMessage),
                     failMessage);
  }

  // The parser pulls the part through the guard. A failed read ends its input
  // there: what it already holds is still parsed and handed out first, and the
  // failure is answered once that is done.
  static int onRead(void* context, char* buf, int len) {
    auto* self = static_cast<Reader*>(context);
    if (self->halted || self->readFailure) return -1;
    // The parser must not be stopped from inside its own read (that frees the
    // buffer being filled): no more tokens are handed out, and the input ends.
    if (self->ctx.done()) {
      if (!self->failure) self->failure = docExtractError{kTimeoutCode, kTimeoutMessage};
      self->halted = true;
      return -1;
    }
    base::Result<size_t> got = self->in.read(buf, static_cast<size_t>(len));
    if (!got) {
      self->readFailure = got.error();
      return -1;
    }
    return static_cast<int>(*got);
  }

  static int onClose(void* /*context*/) { return 0; }

  DocStatus run() {
    if (ctx.done()) return std::unexpected(docExtractError{kTimeoutCode, kTimeoutMessage});
    xmlSAXHandler sax{};
    xmlSAXVersion(&sax, 2);
    // Document type declarations keep libxml2's own handling (entities are
    // declared, never loaded); the content is ours, and no tree is built.
    sax.startElementNs = &Reader::onStart;
    sax.endElementNs = &Reader::onEnd;
    sax.startElement = nullptr;
    sax.endElement = nullptr;
    sax.characters = &Reader::onText;
    sax.ignorableWhitespace = &Reader::onText;
    sax.cdataBlock = &Reader::onText;
    sax.reference = &Reader::onReference;
    sax.comment = nullptr;
    sax.processingInstruction = nullptr;
    sax.serror = &Reader::onError;
    // The encoding is learnt from the first bytes, as for any document.
    ctxt = xmlCreateIOParserCtxt(&sax, nullptr, &Reader::onRead, &Reader::onClose, this,
                                 XML_CHAR_ENCODING_NONE);
    if (ctxt == nullptr) {
      if (readFailure) return std::unexpected(partError(*readFailure, failMessage));
      return std::unexpected(partError(base::Error("XML parser unavailable"), failMessage));
    }
    ctxt->_private = this;
    // No entity substitution, no DTD loading or validation, no network.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const int rc = xmlParseDocument(ctxt);
    if (failure) return std::unexpected(*failure);
    if (entityInText || malformed) return std::unexpected(parseFailure());
    if (halted) return {};
    const bool malformed = rc != 0 || ctxt->wellFormed == 0;
    // A fault in the bytes read before a failed read comes first, as it does in
    // the part; the end of input a failed read makes is no fault of the part.
    if (malformed && (!readFailure || errorBeforeEnd)) return std::unexpected(parseFailure());
    if (readFailure) return std::unexpected(partError(*readFailure, failMessage));
    return {};
  }
};

}  // namespace

docExtractError partError(const base::Error& failure, std::string_view message) {
  if (failure.is(kMarkupTooLarge) || failure.is(kOfficePartTooLarge)) {
    return {"too_large", "A part of the Office file is too large to read."};
  }
  return {"unreadable", std::string(message)};
}

std::optional<std::string_view> officeXmlElement::attr(std::string_view space,
                                                       std::string_view name) const {
  for (const Attribute& a : attributes) {
    if (a.ns == space && a.local == name) return a.value;
  }
  return std::nullopt;
}

DocStatus readOfficeXml(const base::Context& ctx, markupGuard& in, std::string_view readFailMessage,
                        officeXmlHandler& handler) {
  initLibxml();
  auto reader = std::make_unique<Reader>(ctx, in, readFailMessage, handler);
  return reader->run();
}

}  // namespace rizodiv::files
