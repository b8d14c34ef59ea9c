// The PDF object model: parsed objects, byte sources, the parse failure, and
// the Value handle through which the rest of the reader looks at objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::files::pdf {

// Malformed input. Raised by the lexer, the resolver and the filters, and
// caught at the reader's recovery points (opening, object reads inside the
// content interpreter, page text).
class ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& m, bool bare = false)
      : std::runtime_error(m), bare_(bare) {}
  // A bare failure is a text rather than an error; opening a document reports
  // it as "malformed PDF: " and the text.
  bool bare() const { return bare_; }

 private:
  bool bare_;
};

// Raises a ParseError with the message.
[[noreturn]] void raise(std::string message);
// Raises a bare ParseError.
[[noreturn]] void raiseBare(std::string message);

// The outcome of one read from a byte source: `n` bytes, and an error that came
// with them (end of data included).
struct IoError {
  enum Code { kNone, kEof, kUnexpectedEof, kOther };
  Code code = kNone;
  std::string msg;  // for kOther

  bool ok() const { return code == kNone; }
  bool isEof() const { return code == kEof; }
  std::string text() const;
  static IoError eof() { return {kEof, {}}; }
  static IoError unexpectedEof() { return {kUnexpectedEof, {}}; }
  static IoError other(std::string m) { return {kOther, std::move(m)}; }
};

struct ReadResult {
  size_t n = 0;
  IoError err;
};

// A sequential byte stream (a document section, or stream data through its
// filters). A read may deliver fewer bytes than asked for.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult read(uint8_t* p, size_t n) = 0;
};
using SourcePtr = std::unique_ptr<ByteSource>;

// Reads until `n` bytes arrive or the source fails; a short read ends with
// kUnexpectedEof (kEof when nothing came at all).
ReadResult readFull(ByteSource& src, uint8_t* p, size_t n);
// The whole remaining data, at most `cap` bytes; the error of the last read
// (end of data is no error).
std::string readAll(ByteSource& src, size_t cap, IoError* err = nullptr);

// Bytes held in memory, delivered from `pos` on. The bytes must outlive it.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  ReadResult read(uint8_t* p, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Every read and close reports the one error it holds.
class ErrorSource : public ByteSource {
 public:
  explicit ErrorSource(std::string msg) : err_(IoError::other(std::move(msg))) {}
  ReadResult read(uint8_t*, size_t) override { return {0, err_}; }

 private:
  IoError err_;
};

struct ObjPtr {
  uint32_t id = 0;
  uint16_t gen = 0;
  bool operator==(const ObjPtr&) const = default;
};

enum class ObjKind : uint8_t {
  kNull,
  kBool,
  kInteger,
  kReal,
  kString,
  kName,
  kDict,
  kArray,
  kStream,
  kRef,  // objptr
  kDef,  // objdef
  kKeyword,
  kEof,  // end-of-input marker
};

struct Object;
using ObjectPtr = std::shared_ptr<const Object>;
// Keys in byte order, so Keys and the printable form come out sorted.
using Dict = std::map<std::string, ObjectPtr, std::less<>>;
using DictPtr = std::shared_ptr<Dict>;

// A parsed object. Immutable once made, except dictionaries the content
// interpreter shares between "currentdict" and "begin".
struct Object {
  ObjKind kind = ObjKind::kNull;
  bool b = false;
  int64_t i = 0;
  double r = 0;
  std::string s;  // string bytes, name bytes, keyword text
  DictPtr dict;   // kDict; the header of kStream
  std::vector<ObjectPtr> array;
  ObjPtr ptr;          // kRef; the definition of kDef; the enclosing object of kStream
  int64_t offset = 0;  // kStream: absolute position of the first data byte
  ObjectPtr obj;       // kDef: the defined object

  static ObjectPtr null();
  static ObjectPtr eof();
  static ObjectPtr boolean(bool v);
  static ObjectPtr integer(int64_t v);
  static ObjectPtr real(double v);
  static ObjectPtr string(std::string v);
  static ObjectPtr name(std::string v);
  static ObjectPtr keyword(std::string v);
  static ObjectPtr dictionary(DictPtr d);
  static ObjectPtr arrayOf(std::vector<ObjectPtr> a);
  static ObjectPtr ref(ObjPtr p);

  bool isKeyword(std::string_view k) const { return kind == ObjKind::kKeyword && s == k; }
};

// The entry `k` of a dictionary or stream object as it stands (a reference is
// not resolved); null for a missing key or any other kind of object.
const Object* ownEntry(const Object& d, std::string_view k);

// The printable form of an object ("%v").
std::string objfmt(const Object& o);
// The type name printed for "%T".
std::string_view typeName(const Object& o);

class Reader;

enum class ValueKind { Null, Bool, Integer, Real, String, Name, Dict, Array, Stream };

// A handle on an object of a document: the reader it belongs to (none for
// values made by the content interpreter), the indirect object it was reached
// through, and the object. Copied by value; owns nothing but a share of the object.
class Value {
 public:
  Value() : data_(Object::null()) {}
  Value(const Reader* r, ObjPtr ptr, ObjectPtr data) : r_(r), ptr_(ptr), data_(std::move(data)) {}

  bool IsNull() const { return data_->kind == ObjKind::kNull; }
  ValueKind Kind() const;
  bool Bool() const { return data_->kind == ObjKind::kBool && data_->b; }
  int64_t Int64() const { return data_->kind == ObjKind::kInteger ? data_->i : 0; }
  double Float64() const;
  std::string RawString() const { return data_->kind == ObjKind::kString ? data_->s : ""; }
  std::string Text() const;
  std::string TextFromUTF16() const;
  std::string Name() const { return data_->kind == ObjKind::kName ? data_->s : ""; }
  // Resolves through the reader; may raise ParseError.
  Value Key(std::string_view key) const;
  std::optional<std::vector<std::string>> Keys() const;
  Value Index(int64_t i) const;
  int64_t Len() const;
  std::string String() const { return objfmt(*data_); }
  // The decoded data of a stream; raises ParseError on an unsupported filter.
  SourcePtr Reader() const;

  const ObjectPtr& object() const { return data_; }
  ObjPtr ptr() const { return ptr_; }
  const class Reader* reader() const { return r_; }

 private:
  const class Reader* r_ = nullptr;
  ObjPtr ptr_;
  ObjectPtr data_;
};

}  // namespace rizodiv::files::pdf
