#include "rizodiv/files/office_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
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
constexpr std::string_view kReaderDepthMessage = "Excessive depth in document";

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

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

struct officeXmlReader::Impl {
  xmlTextReaderPtr reader = nullptr;
  markupGuard* in = nullptr;
  // The failure of the byte stream beneath the reader, when one happened.
  std::optional<base::Error> readFailure;
  // The reader's first complaint.
  std::string xmlMessage;
  // The reader's own nesting limit was reached: it parses a little ahead of the
  // tokens handed out, so it can see a 258th level before our count sees a 257th.
  bool tooDeep = false;

  ~Impl() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }

  static int ioRead(void* self, char* buf, int len) {
    auto* impl = static_cast<Impl*>(self);
    if (len <= 0) return 0;
    base::Result<size_t> got = impl->in->read(buf, static_cast<size_t>(len));
    if (!got) {
      if (!impl->readFailure) impl->readFailure = got.error();
      return -1;
    }
    return static_cast<int>(*got);
  }

  static void onError(void* self, xmlErrorPtr error) {
    auto* impl = static_cast<Impl*>(self);
    if (error == nullptr || error->level < XML_ERR_ERROR || !impl->xmlMessage.empty()) return;
    std::string_view msg = error->message != nullptr ? error->message : "XML syntax error";
    impl->tooDeep = msg.starts_with(kReaderDepthMessage);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    impl->xmlMessage = msg;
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
  // No entity substitution, no DTD loading or validation, no network.
  impl_->reader = xmlReaderForIO(&Impl::ioRead, nullptr, impl_.get(), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (impl_->reader != nullptr) {
    xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::onError, impl_.get());
  }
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

DocStatus officeXmlReader::readStart() {
  xmlTextReaderPtr r = impl_->reader;
  ns_ = view(xmlTextReaderConstNamespaceUri(r));
  local_ = view(xmlTextReaderConstLocalName(r));
  attrCount_ = 0;
  int64_t attrBytes = 0;
  if (xmlTextReaderHasAttributes(r) == 1) {
    for (int more = xmlTextReaderMoveToFirstAttribute(r); more == 1;
         more = xmlTextReaderMoveToNextAttribute(r)) {
      if (static_cast<int>(attrCount_) == kMaxElementAttributes) {
        return std::unexpected(docExtractError{"unreadable", kTooManyAttributes});
      }
      if (attrCount_ == attrs_.size()) attrs_.emplace_back();
      Attribute& a = attrs_[attrCount_++];
      a.ns.assign(view(xmlTextReaderConstNamespaceUri(r)));
      a.local.assign(view(xmlTextReaderConstLocalName(r)));
      a.value.assign(view(xmlTextReaderConstValue(r)));
      attrBytes += static_cast<int64_t>(a.local.size() + a.value.size());
    }
    xmlTextReaderMoveToElement(r);
  }
  if (attrBytes > kMaxAttributeBytes) {
    return std::unexpected(docExtractError{"unreadable", kTooManyAttributeBytes});
  }
  if (++depth_ > kMaxElementDepth) {
    return std::unexpected(docExtractError{"unreadable", kNestedTooDeeply});
  }
  pendingEnd_ = xmlTextReaderIsEmptyElement(r) == 1;
  return {};
}

DocResult<bool> officeXmlReader::next() {
  if (ctx_.done()) return std::unexpected(docExtractError{kTimeoutCode, kTimeoutMessage});
  if (pendingEnd_) {
    pendingEnd_ = false;
    kind_ = Kind::end;
    attrCount_ = 0;
    if (depth_ > 0) --depth_;
    return true;
  }
  if (ended_) return false;
  if (impl_->reader == nullptr) {
    return std::unexpected(partError(base::Error("XML reader unavailable"), failMessage_));
  }
  for (;;) {
    int ret = xmlTextReaderRead(impl_->reader);
    if (ret < 0 && !impl_->readFailure && impl_->tooDeep) {
      return std::unexpected(docExtractError{"unreadable", kNestedTooDeeply});
    }
    if (ret < 0 || (ret == 0 && impl_->readFailure)) {
      const base::Error failure =
          impl_->readFailure
              ? *impl_->readFailure
              : base::Error(impl_->xmlMessage.empty() ? std::string("XML syntax error")
                                                      : impl_->xmlMessage);
      return std::unexpected(partError(failure, failMessage_));
    }
    if (ret == 0) {
      ended_ = true;
      return false;
    }
    switch (xmlTextReaderNodeType(impl_->reader)) {
      case XML_READER_TYPE_ELEMENT:
        kind_ = Kind::start;
        if (auto checked = readStart(); !checked) return std::unexpected(checked.error());
        return true;
      case XML_READER_TYPE_END_ELEMENT:
        kind_ = Kind::end;
        ns_ = view(xmlTextReaderConstNamespaceUri(impl_->reader));
        local_ = view(xmlTextReaderConstLocalName(impl_->reader));
        attrCount_ = 0;
        if (depth_ > 0) --depth_;
        return true;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        kind_ = Kind::text;
        text_ = view(xmlTextReaderConstValue(impl_->reader));
        return true;
      case XML_READER_TYPE_ENTITY_REFERENCE:
        // Only the predefined entities and character references are decoded;
        // anything declared in a document type is refused rather than expanded.
        return std::unexpected(partError(base::Error(kEntityReference), failMessage_));
      default:
        // Comments, instructions, document types: nothing to read, but the
        // deadline is tested again before the next one.
        if (ctx_.done()) return std::unexpected(docExtractError{kTimeoutCode, kTimeoutMessage});
        continue;
    }
  }
}

}  // namespace rizodiv::files
