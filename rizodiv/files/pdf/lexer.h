// The buffered PDF lexer: tokens and objects from a byte source, with a fixed
// ceiling on every unit that grows with its input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rizodiv/files/pdf/object.h"

namespace rizodiv::files::pdf {

inline constexpr size_t kWindowSize = 4096;
inline constexpr size_t kMaxStringLen = 16777216;
inline constexpr size_t kMaxNameLen = 65536;
inline constexpr size_t kMaxTokenLen = 65536;
inline constexpr size_t kMaxArrayLen = 4194304;
inline constexpr size_t kMaxDictLen = 1048576;
inline constexpr int kMaxObjectDepth = 1000;

class Buffer {
 public:
  // `src` is read sequentially; `offset` is the absolute position of its first byte.
  Buffer(ByteSource& src, int64_t offset);

  bool allowEOF = false;
  bool allowObjptr = true;
  bool allowStream = true;
  std::string key;  // file key; empty: strings are not decrypted
  bool useAES = false;
  ObjPtr objptr;  // the indirect object being read; id 0: none

  bool eof() const { return eof_; }
  uint8_t readByte();
  void unreadByte();
  ObjectPtr readToken();
  void unreadToken(ObjectPtr t) { unread_.push_back(std::move(t)); }
  ObjectPtr readObject();
  void seekForward(int64_t pos);
  int64_t readOffset() const { return offset_ - static_cast<int64_t>(buf_.size()) + pos_; }

 private:
  void reload();
  [[noreturn]] void errorf(std::string msg) { raise(std::move(msg)); }
  ObjectPtr readHexString();
  ObjectPtr readLiteralString();
  ObjectPtr readName();
  ObjectPtr readKeyword();
  ObjectPtr readArray();
  ObjectPtr readDict();
  ObjectPtr readObjectInner();

  ByteSource& r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  int64_t offset_;
  std::string tmp_;
  std::vector<ObjectPtr> unread_;
  bool eof_ = false;
  int depth_ = 0;
};

bool isPdfSpace(uint8_t c);
bool isPdfDelim(uint8_t c);

}  // namespace rizodiv::files::pdf
