#include "rizodiv/files/pdf/object.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/go_format.h"
#include "base/utf8.h"
#include "rizodiv/files/pdf/text.h"

namespace rizodiv::files::pdf {

void raise(std::string message) { throw ParseError(message); }
void raiseBare(std::string message) { throw ParseError(message, true); }

std::string IoError::text() const {
  switch (code) {
    case kNone:
      return "<nil>";
    case kEof:
      return "EOF";
    case kUnexpectedEof:
      return "unexpected EOF";
    case kOther:
      return msg;
  }
  return msg;
}

ReadResult readFull(ByteSource& src, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ReadResult rr = src.read(p + got, n - got);
    got += rr.n;
    if (got >= n) break;
    if (!rr.err.ok()) {
      if (rr.err.isEof()) return {got, got == 0 ? IoError::eof() : IoError::unexpectedEof()};
      return {got, rr.err};
    }
    if (rr.n == 0) return {got, IoError::other("source made no progress")};
  }
  return {got, {}};
}

std::string readAll(ByteSource& src, size_t cap, IoError* err) {
  std::string out;
  uint8_t chunk[16384];
  while (out.size() < cap) {
    ReadResult rr = src.read(chunk, std::min(sizeof chunk, cap - out.size()));
    out.append(reinterpret_cast<const char*>(chunk), rr.n);
    if (!rr.err.ok()) {
      if (err && !rr.err.isEof()) *err = rr.err;
      break;
    }
    if (rr.n == 0) break;
  }
  return out;
}

ReadResult MemorySource::read(uint8_t* p, size_t n) {
  if (n == 0) return {};
  if (pos_ >= data_.size()) return {0, IoError::eof()};
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

namespace {

std::shared_ptr<Object> make(ObjKind k) {
  auto o = std::make_shared<Object>();
  o->kind = k;
  return o;
}

// The decoded text of a string object, as `Text` decodes it.
std::string stringText(const std::string& s) {
  bool utf16 = s.size() >= 2 && s.size() % 2 == 0 && static_cast<uint8_t>(s[0]) == 0xFE &&
               static_cast<uint8_t>(s[1]) == 0xFF;
  if (!utf16) {
    const ByteTable& t = pdfDocEncoding();
    bool defined = true, plain = true;
    for (char c : s) {
      uint8_t b = static_cast<uint8_t>(c);
      if (t[b] == U'\uFFFD') defined = false;
      if (b >= 0x80 || t[b] != b) plain = false;
    }
    if (defined) return plain ? s : decodeByteTable(t, s);
    return s;
  }
  return utf16Decode(std::string_view(s).substr(2));
}

}  // namespace

ObjectPtr Object::null() {
  static const ObjectPtr n = make(ObjKind::kNull);
  return n;
}
ObjectPtr Object::eof() {
  static const ObjectPtr e = make(ObjKind::kEof);
  return e;
}
ObjectPtr Object::boolean(bool v) {
  auto o = make(ObjKind::kBool);
  o->b = v;
  return o;
}
ObjectPtr Object::integer(int64_t v) {
  // Small integers are most of a document's numbers (zeros, generation numbers,
  // counts, glyph widths); objects never change once made, so each of these is
  // made once and shared instead of costing an allocation per occurrence.
  static const std::array<ObjectPtr, 1024> small = [] {
    std::array<ObjectPtr, 1024> table;
    for (size_t n = 0; n < table.size(); ++n) {
      auto o = make(ObjKind::kInteger);
      o->i = static_cast<int64_t>(n);
      table[n] = std::move(o);
    }
    return table;
  }();
  if (v >= 0 && static_cast<uint64_t>(v) < small.size()) return small[static_cast<size_t>(v)];
  auto o = make(ObjKind::kInteger);
  o->i = v;
  return o;
}
ObjectPtr Object::real(double v) {
  auto o = make(ObjKind::kReal);
  o->r = v;
  return o;
}
ObjectPtr Object::string(std::string v) {
  auto o = make(ObjKind::kString);
  o->s = std::move(v);
  return o;
}
ObjectPtr Object::name(std::string v) {
  auto o = make(ObjKind::kName);
  o->s = std::move(v);
  return o;
}
ObjectPtr Object::keyword(std::string v) {
  auto o = make(ObjKind::kKeyword);
  o->s = std::move(v);
  return o;
}
ObjectPtr Object::dictionary(DictPtr d) {
  auto o = make(ObjKind::kDict);
  o->dict = std::move(d);
  return o;
}
ObjectPtr Object::arrayOf(std::vector<ObjectPtr> a) {
  auto o = make(ObjKind::kArray);
  o->array = std::move(a);
  return o;
}
ObjectPtr Object::ref(ObjPtr p) {
  auto o = make(ObjKind::kRef);
  o->ptr = p;
  return o;
}

std::string_view typeName(const Object& o) {
  switch (o.kind) {
    case ObjKind::kNull:
      return "nil";
    case ObjKind::kBool:
      return "bool";
    case ObjKind::kInteger:
      return "int64";
    case ObjKind::kReal:
      return "float64";
    case ObjKind::kString:
      return "string";
    case ObjKind::kName:
      return "pdf.name";
    case ObjKind::kDict:
      return "pdf.dict";
    case ObjKind::kArray:
      return "pdf.array";
    case ObjKind::kStream:
      return "pdf.stream";
    case ObjKind::kRef:
      return "pdf.objptr";
    case ObjKind::kDef:
      return "pdf.objdef";
    case ObjKind::kKeyword:
      return "pdf.keyword";
    case ObjKind::kEof:
      return "pdf.eof";
  }
  return "?";
}

const Object* ownEntry(const Object& d, std::string_view k) {
  if ((d.kind != ObjKind::kDict && d.kind != ObjKind::kStream) || !d.dict) return nullptr;
  auto it = d.dict->find(k);
  return it == d.dict->end() ? nullptr : it->second.get();
}

std::string objfmt(const Object& o) {
  switch (o.kind) {
    case ObjKind::kNull:
      return "<nil>";
    case ObjKind::kBool:
      return o.b ? "true" : "false";
    case ObjKind::kInteger:
      return std::to_string(o.i);
    case ObjKind::kReal:
      return base::formatFloat(o.r, 'g', -1);
    case ObjKind::kString: {
      std::string t;
      try {
        t = stringText(o.s);
      } catch (const ParseError&) {
        t = o.s;
      }
      return base::goQuote(t);
    }
    case ObjKind::kName:
      return "/" + o.s;
    case ObjKind::kKeyword:
      return o.s;
    case ObjKind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < o.array.size(); ++i) {
        if (i) out += ' ';
        out += objfmt(*o.array[i]);
      }
      return out + "]";
    }
    case ObjKind::kDict: {
      std::string out = "<<";
      bool first = true;
      for (const auto& [k, v] : *o.dict) {
        if (!first) out += ' ';
        first = false;
        out += "/" + k + " " + objfmt(*v);
      }
      return out + ">>";
    }
    case ObjKind::kStream:
      return fmt::format("{}@{}", objfmt(*Object::dictionary(o.dict)), o.offset);
    case ObjKind::kRef:
      return fmt::format("{} {} R", o.ptr.id, o.ptr.gen);
    case ObjKind::kDef:
      return fmt::format("{{{} {} obj}}{}", o.ptr.id, o.ptr.gen, objfmt(*o.obj));
    case ObjKind::kEof:
      return "EOF";
  }
  return "";
}

ValueKind Value::Kind() const {
  switch (data_->kind) {
    case ObjKind::kBool:
      return ValueKind::Bool;
    case ObjKind::kInteger:
      return ValueKind::Integer;
    case ObjKind::kReal:
      return ValueKind::Real;
    case ObjKind::kString:
      return ValueKind::String;
    case ObjKind::kName:
      return ValueKind::Name;
    case ObjKind::kDict:
      return ValueKind::Dict;
    case ObjKind::kArray:
      return ValueKind::Array;
    case ObjKind::kStream:
      return ValueKind::Stream;
    default:
      return ValueKind::Null;
  }
}

double Value::Float64() const {
  if (data_->kind == ObjKind::kReal) return data_->r;
  if (data_->kind == ObjKind::kInteger) return static_cast<double>(data_->i);
  return 0;
}

std::string Value::Text() const {
  if (data_->kind != ObjKind::kString) return "";
  return stringText(data_->s);
}

std::string Value::TextFromUTF16() const {
  if (data_->kind != ObjKind::kString) return "";
  if (data_->s.empty() || data_->s.size() % 2 != 0) return "";
  return utf16Decode(data_->s);
}

std::optional<std::vector<std::string>> Value::Keys() const {
  if (data_->kind != ObjKind::kDict && data_->kind != ObjKind::kStream) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : *data_->dict) keys.push_back(k);
  return keys;
}

int64_t Value::Len() const {
  return data_->kind == ObjKind::kArray ? static_cast<int64_t>(data_->array.size()) : 0;
}

}  // namespace rizodiv::files::pdf
