#include "rizodiv/files/pdf/lexer.h"

#include <fmt/format.h>

#include <charconv>

#include "base/go_format.h"
#include "rizodiv/files/pdf/crypt.h"

namespace rizodiv::files::pdf {
namespace {

int unhex(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional sign, then at least one character, all digits but for exactly one full stop.
bool looksReal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 1;
}

bool looksInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool isPdfSpace(uint8_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isPdfDelim(uint8_t c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

Buffer::Buffer(ByteSource& src, int64_t offset) : r_(src), offset_(offset) {
  buf_.reserve(kWindowSize);
}

void Buffer::reload() {
  if (offset_ < 0) errorf(fmt::format("malformed PDF: reading at negative offset {}", offset_));
  size_t want = kWindowSize - static_cast<size_t>(offset_ % static_cast<int64_t>(kWindowSize));
  buf_.resize(want);
  ReadResult rr = r_.read(buf_.data(), want);
  if (rr.n > 0 || rr.err.ok()) {
    offset_ += static_cast<int64_t>(rr.n);
    buf_.resize(rr.n);
    pos_ = 0;
    return;
  }
  buf_.clear();
  pos_ = 0;
  if (allowEOF && rr.err.isEof()) {
    eof_ = true;
    return;
  }
  errorf(fmt::format("malformed PDF: reading at offset {}: {}", offset_, rr.err.text()));
}

uint8_t Buffer::readByte() {
  if (pos_ >= buf_.size()) {
    if (eof_) return '\n';
    reload();
    if (buf_.empty()) return '\n';
  }
  return buf_[pos_++];
}

void Buffer::unreadByte() {
  if (pos_ > 0) --pos_;
}

void Buffer::seekForward(int64_t pos) {
  int64_t start = offset_ - static_cast<int64_t>(buf_.size());
  if (pos < start) errorf(fmt::format("malformed PDF: cannot seek back to offset {}", pos));
  while (offset_ <= pos) {
    if (eof_) return;
    reload();
    if (buf_.empty()) return;
  }
  pos_ = static_cast<size_t>(pos - (offset_ - static_cast<int64_t>(buf_.size())));
}

ObjectPtr Buffer::readToken() {
  if (!unread_.empty()) {
    ObjectPtr t = std::move(unread_.back());
    unread_.pop_back();
    return t;
  }
  uint8_t c = readByte();
  for (;;) {
    if (isPdfSpace(c)) {
      if (eof_) return Object::eof();
      c = readByte();
    } else if (c == '%') {
      while (c != '\r' && c != '\n') c = readByte();
    } else {
      break;
    }
  }
  switch (c) {
    case '(':
      return readLiteralString();
    case '/':
      return readName();
    case '<': {
      uint8_t d = readByte();
      if (d == '<') return Object::keyword("<<");
      unreadByte();
      return readHexString();
    }
    case '>': {
      uint8_t d = readByte();
      if (d == '>') return Object::keyword(">>");
      unreadByte();
      errorf(fmt::format("unexpected delimiter '{}'", static_cast<char>(c)));
    }
    case '[':
    case ']':
    case '{':
    case '}':
      return Object::keyword(std::string(1, static_cast<char>(c)));
    case ')':
      errorf("unexpected delimiter ')'");
    default:
      unreadByte();
      return readKeyword();
  }
}

ObjectPtr Buffer::readHexString() {
  tmp_.clear();
  for (;;) {
    uint8_t c = readByte();
    while (isPdfSpace(c) && !eof_) c = readByte();
    if (eof_) break;
    if (c == '>') break;
    uint8_t c2 = readByte();
    while (isPdfSpace(c2) && !eof_) c2 = readByte();
    if (eof_) break;
    int hi = unhex(c), lo = unhex(c2);
    if (hi < 0 || lo < 0) {
      std::string rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
      errorf(fmt::format("malformed hex string {} {} {}", static_cast<char>(c),
                         static_cast<char>(c2), rest));
    }
    tmp_.push_back(static_cast<char>(hi << 4 | lo));
    if (tmp_.size() > kMaxStringLen) errorf("hex string too long");
  }
  return Object::string(tmp_);
}

ObjectPtr Buffer::readLiteralString() {
  tmp_.clear();
  int nest = 1;
  for (;;) {
    if (tmp_.size() > kMaxStringLen) errorf("string too long");
    uint8_t c = readByte();
    if (eof_) break;
    if (c == '(') {
      ++nest;
    } else if (c == ')') {
      if (--nest == 0) break;
    } else if (c == '\\') {
      c = readByte();
      switch (c) {
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case '(':
        case ')':
        case '\\':
          break;
        case '\r':
          if (readByte() != '\n') unreadByte();
          continue;
        case '\n':
          continue;
        default:
          if (c >= '0' && c <= '7') {
            int x = c - '0';
            for (int k = 0; k < 2; ++k) {
              uint8_t d = readByte();
              if (d < '0' || d > '7') {
                unreadByte();
                break;
              }
              x = x * 8 + (d - '0');
            }
            if (x > 255) errorf(fmt::format("invalid octal escape \\{:03o}", x));
            c = static_cast<uint8_t>(x);
          } else {
            errorf(fmt::format("invalid escape sequence \\{}", static_cast<char>(c)));
          }
      }
    }
    tmp_.push_back(static_cast<char>(c));
  }
  return Object::string(tmp_);
}

ObjectPtr Buffer::readName() {
  tmp_.clear();
  for (;;) {
    uint8_t c = readByte();
    if (isPdfSpace(c) || isPdfDelim(c)) {
      unreadByte();
      break;
    }
    if (c == '#') {
      int hi = unhex(readByte());
      int lo = unhex(readByte());
      if (hi < 0 || lo < 0) errorf("malformed name");
      c = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (tmp_.size() >= kMaxNameLen) errorf("name too long");
    tmp_.push_back(static_cast<char>(c));
  }
  return Object::name(tmp_);
}

ObjectPtr Buffer::readKeyword() {
  tmp_.clear();
  for (;;) {
    uint8_t c = readByte();
    if (isPdfSpace(c) || isPdfDelim(c)) {
      unreadByte();
      break;
    }
    if (tmp_.size() >= kMaxTokenLen) errorf("token too long");
    tmp_.push_back(static_cast<char>(c));
  }
  if (tmp_ == "true") return Object::boolean(true);
  if (tmp_ == "false") return Object::boolean(false);
  if (looksInteger(tmp_)) {
    std::string_view s = tmp_;
    if (s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) errorf("invalid integer " + tmp_);
    return Object::integer(v);
  }
  if (looksReal(tmp_)) {
    std::string_view s = tmp_;
    if (s[0] == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) errorf("invalid real " + tmp_);
    return Object::real(v);
  }
  return Object::keyword(tmp_);
}

ObjectPtr Buffer::readObject() {
  if (++depth_ > kMaxObjectDepth) {
    --depth_;
    errorf(fmt::format("object nesting exceeds maximum depth {}", kMaxObjectDepth));
  }
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  return readObjectInner();
}

ObjectPtr Buffer::readObjectInner() {
  ObjectPtr tok = readToken();
  switch (tok->kind) {
    case ObjKind::kKeyword:
      if (tok->s == "[") return readArray();
      if (tok->s == "<<") return readDict();
      if (tok->s == "null" || tok->s == "]" || tok->s == ">>") return Object::null();
      errorf(fmt::format("unexpected keyword {} parsing object", base::goQuote(tok->s)));
    case ObjKind::kString:
      if (!key.empty() && objptr.id != 0) {
        return Object::string(decryptString(key, useAES, objptr, tok->s));
      }
      return tok;
    case ObjKind::kInteger: {
      if (!allowObjptr || tok->i < 0 || tok->i > 0xFFFFFFFFLL) return tok;
      ObjectPtr t2 = readToken();
      if (t2->kind != ObjKind::kInteger || t2->i < 0 || t2->i > 0xFFFF) {
        unreadToken(std::move(t2));
        return tok;
      }
      ObjectPtr t3 = readToken();
      ObjPtr p{static_cast<uint32_t>(tok->i), static_cast<uint16_t>(t2->i)};
      if (t3->isKeyword("R")) return Object::ref(p);
      if (t3->isKeyword("obj")) {
        ObjPtr saved = objptr;
        struct Restore {
          ObjPtr& slot;
          ObjPtr old;
          ~Restore() { slot = old; }
        } restore{objptr, saved};
        objptr = p;
        ObjectPtr inner = readObject();
        if (inner->kind != ObjKind::kStream) {
          ObjectPtr t4 = readToken();
          if (!t4->isKeyword("endobj")) errorf("missing endobj after indirect object definition");
        }
        auto def = std::make_shared<Object>();
        def->kind = ObjKind::kDef;
        def->ptr = p;
        def->obj = std::move(inner);
        return def;
      }
      unreadToken(std::move(t3));
      unreadToken(std::move(t2));
      return tok;
    }
    default:
      return tok;
  }
}

ObjectPtr Buffer::readArray() {
  std::vector<ObjectPtr> a;
  for (;;) {
    ObjectPtr t = readToken();
    if (t->kind == ObjKind::kEof || t->isKeyword("]")) break;
    unreadToken(std::move(t));
    if (a.size() >= kMaxArrayLen) errorf("array too long");
    a.push_back(readObject());
  }
  return Object::arrayOf(std::move(a));
}

ObjectPtr Buffer::readDict() {
  auto d = std::make_shared<Dict>();
  for (;;) {
    ObjectPtr t = readToken();
    if (t->kind == ObjKind::kEof || t->isKeyword(">>")) break;
    if (t->kind != ObjKind::kName) {
      errorf(fmt::format("unexpected non-name key {}({}) parsing dictionary", typeName(*t),
                         objfmt(*t)));
    }
    if (d->size() >= kMaxDictLen) errorf("dictionary too long");
    ObjectPtr v = readObject();
    (*d)[t->s] = std::move(v);
  }
  if (!allowStream) return Object::dictionary(std::move(d));
  ObjectPtr t = readToken();
  if (!t->isKeyword("stream")) {
    unreadToken(std::move(t));
    return Object::dictionary(std::move(d));
  }
  uint8_t c = readByte();
  if (c == '\r') {
    if (readByte() != '\n') unreadByte();
  } else if (c != '\n') {
    errorf("stream keyword not followed by newline");
  }
  auto s = std::make_shared<Object>();
  s->kind = ObjKind::kStream;
  s->dict = std::move(d);
  s->ptr = objptr;
  s->offset = readOffset();
  return s;
}

}  // namespace rizodiv::files::pdf
