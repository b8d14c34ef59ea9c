// Opening a PDF: header and trailer, classic and stream cross-references with
// their Prev chains, reference resolution (object streams and Extends), and
// stream data through its filters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rizodiv/files/pdf/object.h"

namespace rizodiv::files::pdf {

inline constexpr int64_t kMaxXrefEntries = 2097152;
inline constexpr int64_t kMaxObjStmN = 4194304;
inline constexpr int kMaxExtendsChain = 17;
inline constexpr int kMaxResolveDepth = 64;
inline constexpr int64_t kMaxPredictorColumns = 1048576;
inline constexpr uint64_t kMaxDecodedStream = 268435456;

struct XrefEntry {
  ObjPtr ptr;
  bool inStream = false;
  uint32_t stream = 0;
  int64_t offset = 0;
};

// Returns the next password to try; an empty text means no more.
using PasswordSource = std::function<std::string()>;

class Reader {
 public:
  // The document's bytes, shared with every Value and stream of it.
  const std::string& data() const { return *data_; }
  Value Trailer() const;
  // Raises ParseError on malformed data.
  Value resolve(ObjPtr parent, const ObjectPtr& obj) const;
  const std::vector<XrefEntry>& xref() const { return xref_; }
  bool encrypted() const { return !key_.empty(); }

 private:
  friend base::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::string,
                                                                  const PasswordSource&);
  friend class Value;
  friend class XrefReader;

  Value resolveOnce(ObjPtr parent, const ObjectPtr& obj) const;
  ObjectPtr findInObjStm(ObjPtr parent, const XrefEntry& e, ObjPtr want) const;

  std::shared_ptr<const std::string> data_;
  std::vector<XrefEntry> xref_;
  ObjectPtr trailer_;
  ObjPtr trailerptr_;
  std::string key_;
  bool useAES_ = false;
  mutable int depth_ = 0;
};

// Opens the document held in `data`. Never raises: every failure is the error.
base::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::string data,
                                                         const PasswordSource& pw);
base::Result<std::unique_ptr<Reader>> NewReader(std::string data);

// The decoding stream of one filter over `src`; raises ParseError for a filter
// this reader does not support.
SourcePtr applyFilter(SourcePtr src, std::string_view name, const Value& param);

// The ASCII85 input cleaner: keeps "!".."u" and "z", ends at the first "~".
class AlphaSource : public ByteSource {
 public:
  explicit AlphaSource(SourcePtr src) : src_(std::move(src)) {}
  ReadResult read(uint8_t* p, size_t n) override;
  bool eod() const { return eod_; }

 private:
  SourcePtr src_;
  bool eod_ = false;
};

}  // namespace rizodiv::files::pdf
