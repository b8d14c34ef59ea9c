#include "rizodiv/files/pdf/reader.h"

#include <fmt/format.h>

#include <set>

#include "rizodiv/files/pdf/crypt.h"
#include "rizodiv/files/pdf/lexer.h"

namespace rizodiv::files::pdf {
namespace {

std::string ptrText(ObjPtr p) { return fmt::format("{{{} {}}}", p.id, p.gen); }

bool isNullEntry(const Object* o) { return !o || o->kind == ObjKind::kNull; }

void ensureXrefLen(std::vector<XrefEntry>& table, int64_t n) {
  if (n >= 0 && n < static_cast<int64_t>(table.size())) return;
  if (n < 0 || n >= kMaxXrefEntries)
    raise(fmt::format("malformed PDF: xref entry {} out of range", n));
  table.resize(static_cast<size_t>(n) + 1);
}

// The document from `offset` to its end (nothing for an offset outside it).
std::string_view tail(const std::string& d, int64_t offset) {
  if (offset < 0 || offset > static_cast<int64_t>(d.size())) return {};
  return std::string_view(d).substr(static_cast<size_t>(offset));
}

bool checkAlive(const ObjectPtr& o) {
  switch (o->kind) {
    case ObjKind::kNull:
    case ObjKind::kBool:
    case ObjKind::kInteger:
    case ObjKind::kReal:
    case ObjKind::kString:
    case ObjKind::kName:
    case ObjKind::kDict:
    case ObjKind::kArray:
    case ObjKind::kStream:
      return true;
    default:
      return false;
  }
}

// An entry of a value made by the content interpreter: nothing to resolve through.
Value directValue(ObjPtr parent, ObjectPtr o) {
  if (o->kind == ObjKind::kRef) return Value(nullptr, parent, Object::null());
  if (!checkAlive(o)) raise(fmt::format("unexpected value type {} in resolve", typeName(*o)));
  return Value(nullptr, parent, std::move(o));
}

class LimitSource : public ByteSource {
 public:
  LimitSource(SourcePtr src, uint64_t left) : src_(std::move(src)), left_(left) {}
  ReadResult read(uint8_t* p, size_t n) override {
    if (left_ == 0) return {0, IoError::eof()};
    if (n > left_) n = static_cast<size_t>(left_);
    ReadResult rr = src_->read(p, n);
    left_ -= rr.n;
    return rr;
  }

 private:
  SourcePtr src_;
  uint64_t left_;
};

}  // namespace

// Reads the cross-reference sections of one document into a table.
class XrefReader {
 public:
  explicit XrefReader(Reader& r) : r_(r), d_(*r.data_) {}

  // Fills table, trailer and trailerptr of the reader, or answers the failure.
  std::optional<std::string> read(int64_t offset) {
    visited_.insert(offset);
    MemorySource src(tail(d_, offset));
    Buffer b(src, offset);
    ObjectPtr tok = b.readToken();
    if (tok->isKeyword("xref")) return readTable(b);
    if (tok->kind == ObjKind::kInteger) {
      b.unreadToken(tok);
      return readStream(b);
    }
    return fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(*tok));
  }

 private:
  std::optional<std::string> nextPrev(const Object* prev, int64_t* off) {
    if (prev->kind != ObjKind::kInteger) {
      return fmt::format("malformed PDF: xref Prev is not integer: {}", objfmt(*prev));
    }
    *off = prev->i;
    if (!visited_.insert(*off).second) {
      return fmt::format("malformed PDF: xref Prev chain returns to offset {}", *off);
    }
    return std::nullopt;
  }

  std::optional<std::string> readTableData(Buffer& b, std::vector<XrefEntry>& table) {
    for (;;) {
      ObjectPtr tok = b.readToken();
      if (tok->isKeyword("trailer")) return std::nullopt;
      ObjectPtr cnt = b.readToken();
      if (tok->kind != ObjKind::kInteger || cnt->kind != ObjKind::kInteger) {
        return "malformed xref table";
      }
      int64_t start = tok->i, n = cnt->i;
      for (int64_t i = 0; i < n; ++i) {
        ObjectPtr off = b.readToken(), gen = b.readToken(), alloc = b.readToken();
        if (off->kind != ObjKind::kInteger || gen->kind != ObjKind::kInteger ||
            !(alloc->isKeyword("f") || alloc->isKeyword("n"))) {
          return "malformed xref table";
        }
        // Every entry, free ones included, must name an object number the table can hold.
        if (start > kMaxXrefEntries || start < -kMaxXrefEntries) ensureXrefLen(table, start);
        int64_t x = start + i;
        ensureXrefLen(table, x);
        if (!alloc->isKeyword("n")) continue;
        if (table[static_cast<size_t>(x)].offset == 0) {
          table[static_cast<size_t>(x)] = {
              ObjPtr{static_cast<uint32_t>(x), static_cast<uint16_t>(gen->i)}, false, 0, off->i};
        }
      }
    }
  }

  std::optional<std::string> readTable(Buffer& b) {
    std::vector<XrefEntry> table;
    if (auto err = readTableData(b, table)) return "malformed PDF: " + *err;
    ObjectPtr trailer = b.readObject();
    if (trailer->kind != ObjKind::kDict) {
      return "malformed PDF: xref table not followed by trailer dictionary";
    }
    const Object* prev = ownEntry(*trailer, "Prev");
    while (!isNullEntry(prev)) {
      int64_t off = 0;
      if (auto err = nextPrev(prev, &off)) return err;
      MemorySource src(tail(d_, off));
      Buffer pb(src, off);
      if (!pb.readToken()->isKeyword("xref"))
        return "malformed PDF: xref Prev does not point to xref";
      if (auto err = readTableData(pb, table)) return "malformed PDF: " + *err;
      ObjectPtr t = pb.readObject();
      if (t->kind != ObjKind::kDict) {
        return "malformed PDF: xref Prev table not followed by trailer dictionary";
      }
      prev = ownEntry(*t, "Prev");
      keep_.push_back(t);
    }
    const Object* size = ownEntry(*trailer, "Size");
    if (!size || size->kind != ObjKind::kInteger)
      return "malformed PDF: trailer missing /Size entry";
    if (size->i < 0) return fmt::format("malformed PDF: trailer Size {} is negative", size->i);
    if (size->i < static_cast<int64_t>(table.size())) table.resize(static_cast<size_t>(size->i));
    r_.xref_ = std::move(table);
    r_.trailer_ = trailer;
    r_.trailerptr_ = {};
    return std::nullopt;
  }

  std::optional<std::string> readStreamData(const ObjectPtr& strm, std::vector<XrefEntry>& table,
                                            int64_t size) {
    std::vector<ObjectPtr> index;
    const Object* idx = ownEntry(*strm, "Index");
    if (idx && idx->kind == ObjKind::kArray) {
      index = idx->array;
    } else {
      index = {Object::integer(0), Object::integer(size)};
    }
    if (index.size() % 2 != 0) {
      return fmt::format("invalid Index array {}", objfmt(*Object::arrayOf(index)));
    }
    const Object* w = ownEntry(*strm, "W");
    if (!w || w->kind != ObjKind::kArray) return "xref stream missing W array";
    std::vector<int> ws;
    bool ok = w->array.size() >= 3 && w->array.size() <= 8;
    for (const auto& e : w->array) {
      if (e->kind != ObjKind::kInteger || e->i < 0 || e->i > 8)
        ok = false;
      else
        ws.push_back(static_cast<int>(e->i));
    }
    if (!ok) return fmt::format("invalid W array {}", objfmt(*w));
    size_t width = 0;
    for (int x : ws) width += static_cast<size_t>(x);

    Value v(&r_, {}, strm);
    SourcePtr rd = v.Reader();
    std::vector<uint8_t> row(width);
    for (size_t k = 0; k < index.size(); k += 2) {
      const ObjectPtr& a = index[k];
      const ObjectPtr& n = index[k + 1];
      if (a->kind != ObjKind::kInteger || n->kind != ObjKind::kInteger) {
        return fmt::format("malformed Index pair {} {} {} {}", objfmt(*a), objfmt(*n), typeName(*a),
                           typeName(*n));
      }
      int64_t first = a->i;
      for (int64_t i = 0; i < n->i; ++i) {
        ReadResult rr = readFull(*rd, row.data(), width);
        if (rr.n < width) return fmt::format("error reading xref stream: {}", rr.err.text());
        size_t p = 0;
        auto field = [&](int len) {
          uint64_t x = 0;
          for (int j = 0; j < len; ++j) x = x << 8 | row[p++];
          return x;
        };
        uint64_t f1 = ws[0] == 0 ? 1 : field(ws[0]);
        uint64_t f2 = field(ws[1]);
        uint64_t f3 = field(ws[2]);
        if (first > kMaxXrefEntries || first < -kMaxXrefEntries) ensureXrefLen(table, first);
        int64_t x = first + i;
        ensureXrefLen(table, x);
        XrefEntry& slot = table[static_cast<size_t>(x)];
        if (slot.ptr.id != 0 || slot.ptr.gen != 0) continue;
        switch (f1) {
          case 0:
            slot = {ObjPtr{0, 65535}, false, 0, 0};
            break;
          case 1:
            slot = {ObjPtr{static_cast<uint32_t>(x), static_cast<uint16_t>(f3)}, false, 0,
                    static_cast<int64_t>(f2)};
            break;
          case 2:
            slot = {ObjPtr{static_cast<uint32_t>(x), 0}, true, static_cast<uint32_t>(f2),
                    static_cast<int64_t>(f3)};
            break;
          default:
            break;
        }
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> readStream(Buffer& b) {
    ObjectPtr def = b.readObject();
    if (def->kind != ObjKind::kDef || def->obj->kind != ObjKind::kStream) {
      return fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(*def));
    }
    const ObjectPtr& strm = def->obj;
    const Object* type = ownEntry(*strm, "Type");
    if (!type || type->kind != ObjKind::kName || type->s != "XRef") {
      return "malformed PDF: xref stream does not have type XRef";
    }
    const Object* sz = ownEntry(*strm, "Size");
    if (!sz || sz->kind != ObjKind::kInteger) return "malformed PDF: xref stream missing Size";
    int64_t size = sz->i;
    if (size > kMaxXrefEntries || size < 0) {
      return fmt::format("malformed PDF: xref stream Size {} out of range", size);
    }
    std::vector<XrefEntry> table(static_cast<size_t>(size));
    if (auto err = readStreamData(strm, table, size)) return "malformed PDF: " + *err;
    const Object* prev = ownEntry(*strm, "Prev");
    while (!isNullEntry(prev)) {
      int64_t off = 0;
      if (auto err = nextPrev(prev, &off)) return err;
      MemorySource src(tail(d_, off));
      Buffer pb(src, off);
      ObjectPtr pdef = pb.readObject();
      if (pdef->kind != ObjKind::kDef || pdef->obj->kind != ObjKind::kStream) {
        return fmt::format("malformed PDF: xref prev stream not found: {}", objfmt(*pdef));
      }
      const ObjectPtr& ps = pdef->obj;
      const Object* pt = ownEntry(*ps, "Type");
      if (!pt || pt->kind != ObjKind::kName || pt->s != "XRef") {
        return "malformed PDF: xref prev stream does not have type XRef";
      }
      const Object* psz = ownEntry(*ps, "Size");
      int64_t psize = psz && psz->kind == ObjKind::kInteger ? psz->i : 0;
      if (psize > size) return "malformed PDF: xref prev stream larger than last stream";
      if (auto err = readStreamData(ps, table, psize)) {
        return "malformed PDF: reading xref prev stream: " + *err;
      }
      prev = ownEntry(*ps, "Prev");
      keep_.push_back(pdef);
    }
    r_.xref_ = std::move(table);
    r_.trailer_ = Object::dictionary(strm->dict);
    r_.trailerptr_ = def->ptr;
    return std::nullopt;
  }

  Reader& r_;
  const std::string& d_;
  std::set<int64_t> visited_;
  std::vector<ObjectPtr> keep_;  // older sections, alive while their Prev entries are read
};

Value Reader::Trailer() const { return Value(this, trailerptr_, trailer_); }

Value Reader::resolve(ObjPtr parent, const ObjectPtr& obj) const {
  if (obj->kind != ObjKind::kRef) {
    if (!checkAlive(obj)) raise(fmt::format("unexpected value type {} in resolve", typeName(*obj)));
    return Value(this, parent, obj);
  }
  if (++depth_ > kMaxResolveDepth) {
    --depth_;
    raise("indirect references nested too deeply");
  }
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  return resolveOnce(parent, obj);
}

Value Reader::resolveOnce(ObjPtr parent, const ObjectPtr& obj) const {
  ObjPtr ptr = obj->ptr;
  Value none(this, parent, Object::null());
  if (ptr.id >= xref_.size()) return none;
  const XrefEntry& e = xref_[ptr.id];
  if (e.ptr != ptr) return none;
  if (!e.inStream && e.offset == 0) return none;
  ObjectPtr o;
  if (!e.inStream) {
    MemorySource src(tail(*data_, e.offset));
    Buffer b(src, e.offset);
    b.key = key_;
    b.useAES = useAES_;
    ObjectPtr def = b.readObject();
    if (def->kind != ObjKind::kDef) {
      raise(fmt::format("loading {}: found {} instead of objdef", ptrText(ptr), typeName(*def)));
    }
    if (def->ptr != ptr)
      raise(fmt::format("loading {}: found {}", ptrText(ptr), ptrText(def->ptr)));
    o = def->obj;
  } else {
    o = findInObjStm(parent, e, ptr);
  }
  if (!checkAlive(o)) raise(fmt::format("unexpected value type {} in resolve", typeName(*o)));
  return Value(this, ptr, std::move(o));
}

ObjectPtr Reader::findInObjStm(ObjPtr parent, const XrefEntry& e, ObjPtr want) const {
  if (e.stream >= xref_.size() || xref_[e.stream].inStream) {
    raise("object stream stored in an object stream");
  }
  Value strm = resolve(parent, Object::ref({e.stream, 0}));
  for (int n = 0; n < kMaxExtendsChain; ++n) {
    if (strm.Kind() != ValueKind::Stream) raise("not a stream");
    if (strm.Key("Type").Name() != "ObjStm") raise("not an object stream");
    int64_t N = strm.Key("N").Int64();
    if (N < 0 || N > kMaxObjStmN) raise("object stream N out of range");
    Value first = strm.Key("First");
    if (first.Kind() != ValueKind::Integer || first.Int64() == 0) raise("missing First");
    SourcePtr src = strm.Reader();
    Buffer b(*src, 0);
    b.allowEOF = true;
    for (int64_t i = 0; i < N; ++i) {
      ObjectPtr id = b.readToken();
      ObjectPtr off = b.readToken();
      int64_t idv = id->kind == ObjKind::kInteger ? id->i : 0;
      int64_t offv = off->kind == ObjKind::kInteger ? off->i : 0;
      if (static_cast<uint32_t>(idv) == want.id) {
        int64_t pos = 0;
        if (__builtin_add_overflow(first.Int64(), offv, &pos))
          raise("object stream offset out of range");
        b.seekForward(pos);
        return b.readObject();
      }
    }
    Value ext = strm.Key("Extends");
    if (ext.Kind() != ValueKind::Stream) raise("cannot find object in stream");
    strm = ext;
  }
  raise("object stream Extends chain too long");
}

Value Value::Key(std::string_view key) const {
  if ((data_->kind != ObjKind::kDict && data_->kind != ObjKind::kStream) || !data_->dict) {
    return Value(r_, ptr_, Object::null());
  }
  auto it = data_->dict->find(key);
  if (it == data_->dict->end()) return Value(r_, ptr_, Object::null());
  if (!r_) return directValue(ptr_, it->second);
  return r_->resolve(ptr_, it->second);
}

Value Value::Index(int64_t i) const {
  if (data_->kind != ObjKind::kArray || i < 0 || i >= static_cast<int64_t>(data_->array.size())) {
    return Value(r_, ptr_, Object::null());
  }
  const ObjectPtr& o = data_->array[static_cast<size_t>(i)];
  if (!r_) return directValue(ptr_, o);
  return r_->resolve(ptr_, o);
}

SourcePtr Value::Reader() const {
  if (data_->kind != ObjKind::kStream || !r_)
    return std::make_unique<ErrorSource>("stream not present");
  Value len = Key("Length");
  if (len.Kind() != ValueKind::Integer || len.Int64() == 0) {
    return std::make_unique<MemorySource>(std::string_view());
  }
  const std::string& d = r_->data();
  int64_t n = len.Int64();
  int64_t off = data_->offset;
  std::string_view raw;
  if (n > 0 && off >= 0 && off < static_cast<int64_t>(d.size())) {
    raw = std::string_view(d).substr(static_cast<size_t>(off), static_cast<size_t>(n));
  }
  SourcePtr src = std::make_unique<MemorySource>(raw);
  if (!r_->key_.empty()) src = decryptStream(r_->key_, r_->useAES_, data_->ptr, std::move(src));
  Value filter = Key("Filter");
  Value parms = Key("DecodeParms");
  switch (filter.Kind()) {
    case ValueKind::Null:
      break;
    case ValueKind::Name:
      src = applyFilter(std::move(src), filter.Name(), parms);
      break;
    case ValueKind::Array:
      for (int64_t i = 0; i < filter.Len(); ++i) {
        Value p = parms.Kind() == ValueKind::Array ? parms.Index(i) : Value();
        src = applyFilter(std::move(src), filter.Index(i).Name(), p);
      }
      break;
    default:
      raise(fmt::format("unsupported filter {}", filter.String()));
  }
  return std::make_unique<LimitSource>(std::move(src), kMaxDecodedStream);
}

base::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::string data,
                                                         const PasswordSource& pw) {
  std::unique_ptr<Reader> r(new Reader);
  r->data_ = std::make_shared<const std::string>(std::move(data));
  const std::string& d = *r->data_;
  try {
    std::string_view head = d.size() >= 10 ? std::string_view(d).substr(0, 10) : std::string_view();
    if (!head.starts_with("%PDF-1.") || head[7] < '0' || head[7] > '7' ||
        (head[8] != '\r' && head[8] != '\n')) {
      return base::fail("not a PDF file: invalid header");
    }
    size_t winStart = d.size() >= 100 ? d.size() - 100 : 0;
    std::string_view win =
        d.size() >= 100 ? std::string_view(d).substr(winStart) : std::string_view();
    while (!win.empty() &&
           (win.back() == '\r' || win.back() == '\n' || win.back() == '\t' || win.back() == ' ')) {
      win.remove_suffix(1);
    }
    if (!win.ends_with("%%EOF")) return base::fail("not a PDF file: missing %%EOF");
    // The last "startxref" standing on a line of its own.
    std::string_view key = "startxref";
    size_t max = win.size();
    int64_t found = -1;
    for (;;) {
      size_t i = win.substr(0, max).rfind(key);
      if (i == std::string_view::npos || i == 0 || i + key.size() >= win.size()) break;
      char before = win[i - 1], after = win[i + key.size()];
      if ((before == '\n' || before == '\r') && (after == '\n' || after == '\r')) {
        found = static_cast<int64_t>(i);
        break;
      }
      max = i;
    }
    if (found < 0) return base::fail("malformed PDF file: missing final startxref");
    int64_t pos = static_cast<int64_t>(winStart) + found;
    MemorySource src(tail(d, pos));
    Buffer b(src, pos);
    if (!b.readToken()->isKeyword("startxref"))
      return base::fail("malformed PDF file: missing startxref");
    ObjectPtr off = b.readToken();
    if (off->kind != ObjKind::kInteger) {
      return base::fail("malformed PDF file: startxref not followed by integer");
    }
    XrefReader xr(*r);
    if (auto err = xr.read(off->i)) return base::fail(*err);

    const Object* enc = ownEntry(*r->trailer_, "Encrypt");
    if (!isNullEntry(enc)) {
      Value ev = r->resolve(r->trailerptr_, r->trailer_->dict->at("Encrypt"));
      auto tryPassword = [&](std::string_view password) -> base::Status {
        auto k = initEncrypt(*ev.object(), *r->trailer_, password);
        if (!k) return std::unexpected(k.error());
        r->key_ = k->key;
        r->useAES_ = k->useAES;
        return {};
      };
      auto st = tryPassword("");
      if (!st) {
        if (!st.error().is(ErrWrongPassword()) || !pw) return std::unexpected(st.error());
        for (;;) {
          std::string next = pw();
          if (next.empty()) return base::fail(ErrWrongPassword());
          if (tryPassword(next)) break;
        }
      }
    }
  } catch (const ParseError& e) {
    if (e.bare()) return base::fail(fmt::format("malformed PDF: {}", e.what()));
    return base::fail(e.what());
  }
  return r;
}

base::Result<std::unique_ptr<Reader>> NewReader(std::string data) {
  return NewReaderEncrypted(std::move(data), nullptr);
}

}  // namespace rizodiv::files::pdf
