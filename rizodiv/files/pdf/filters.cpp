// Stream filters: Flate (with the PNG Up predictor) and ASCII85.
#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "rizodiv/files/pdf/reader.h"

namespace rizodiv::files::pdf {
namespace {

class InflateSource : public ByteSource {
 public:
  explicit InflateSource(SourcePtr src) : src_(std::move(src)) {
    // The two header bytes are checked before any data is asked for, so a
    // stream that is not zlib at all fails when it is opened.
    uint8_t hdr[2];
    ReadResult rr = readFull(*src_, hdr, 2);
    if (rr.n < 2) raise(rr.err.text());
    unsigned cmf = hdr[0], flg = hdr[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) {
      raise("zlib: invalid header");
    }
    if (flg & 0x20) raise("zlib: invalid dictionary");
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit(&z_) != Z_OK) raise("zlib: cannot initialise");
    in_.resize(16384);
    std::memcpy(in_.data(), hdr, 2);
    z_.next_in = in_.data();
    z_.avail_in = 2;
  }
  ~InflateSource() override { inflateEnd(&z_); }

  ReadResult read(uint8_t* p, size_t n) override {
    if (n == 0) return {};
    if (!err_.ok()) return {0, err_};
    for (;;) {
      if (z_.avail_in == 0 && !srcDone_) {
        ReadResult rr = src_->read(in_.data(), in_.size());
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(rr.n);
        if (!rr.err.ok()) {
          srcDone_ = true;
          if (!rr.err.isEof()) srcErr_ = rr.err;
        }
      }
      z_.next_out = p;
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = std::min<size_t>(n, 1 << 30) - z_.avail_out;
      if (rc == Z_STREAM_END) {
        err_ = IoError::eof();
        return {got, got > 0 ? IoError{} : err_};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err_ = IoError::other(std::string("flate: ") + (z_.msg ? z_.msg : "corrupt input"));
        return {got, got > 0 ? IoError{} : err_};
      }
      if (got > 0) return {got, {}};
      if (z_.avail_in == 0 && srcDone_) {
        err_ = srcErr_.ok() ? IoError::unexpectedEof() : srcErr_;
        return {0, err_};
      }
    }
  }

 private:
  SourcePtr src_;
  z_stream z_;
  std::vector<uint8_t> in_;
  bool srcDone_ = false;
  IoError srcErr_;
  IoError err_;
};

class PngUpSource : public ByteSource {
 public:
  PngUpSource(SourcePtr src, size_t columns)
      : src_(std::move(src)), hist_(columns + 1), tmp_(columns + 1) {}

  ReadResult read(uint8_t* p, size_t n) override {
    if (n == 0) return {};
    if (pendPos_ >= pendLen_) {
      ReadResult rr = readFull(*src_, tmp_.data(), tmp_.size());
      if (rr.n < tmp_.size()) return {0, rr.err};
      if (tmp_[0] != 2) return {0, IoError::other("malformed PNG-Up encoding")};
      for (size_t i = 0; i < tmp_.size(); ++i) tmp_[i] = static_cast<uint8_t>(tmp_[i] + hist_[i]);
      hist_.swap(tmp_);
      pendPos_ = 1;
      pendLen_ = hist_.size();
    }
    size_t k = std::min(n, pendLen_ - pendPos_);
    std::memcpy(p, hist_.data() + pendPos_, k);
    pendPos_ += k;
    return {k, {}};
  }

 private:
  SourcePtr src_;
  std::vector<uint8_t> hist_, tmp_;
  size_t pendPos_ = 0, pendLen_ = 0;
};

// Base-85 groups of five characters to four bytes; "z" stands for four zeros.
class Ascii85Source : public ByteSource {
 public:
  explicit Ascii85Source(SourcePtr src) : src_(std::move(src)) {}

  ReadResult read(uint8_t* p, size_t n) override {
    if (n == 0) return {};
    while (pendPos_ >= pend_.size()) {
      if (!err_.ok()) return {0, err_};
      pend_.clear();
      pendPos_ = 0;
      uint8_t in[4096];
      ReadResult rr = src_->read(in, sizeof in);
      for (size_t i = 0; i < rr.n && err_.ok(); ++i) take(in[i]);
      consumed_ += rr.n;
      if (!rr.err.ok() && err_.ok()) {
        if (rr.err.isEof()) flush();
        if (err_.ok()) err_ = rr.err;
      }
    }
    size_t k = std::min(n, pend_.size() - pendPos_);
    std::memcpy(p, pend_.data() + pendPos_, k);
    pendPos_ += k;
    return {k, {}};
  }

 private:
  void take(uint8_t c) {
    if (c == 'z') {
      if (nb_ != 0) {
        err_ = IoError::other(fmt::format("illegal ascii85 data at input byte {}", consumed_));
        return;
      }
      pend_.insert(pend_.end(), 4, 0);
      return;
    }
    v_ = v_ * 85 + (c - '!');
    if (++nb_ == 5) {
      for (int s = 24; s >= 0; s -= 8) pend_.push_back(static_cast<uint8_t>(v_ >> s));
      v_ = 0;
      nb_ = 0;
    }
  }
  void flush() {
    if (nb_ == 0) return;
    if (nb_ == 1) {
      err_ = IoError::other(fmt::format("illegal ascii85 data at input byte {}", consumed_));
      return;
    }
    int out = nb_ - 1;
    for (int k = nb_; k < 5; ++k) v_ = v_ * 85 + 84;
    for (int s = 24, k = 0; k < out; s -= 8, ++k) pend_.push_back(static_cast<uint8_t>(v_ >> s));
    nb_ = 0;
  }

  SourcePtr src_;
  std::vector<uint8_t> pend_;
  size_t pendPos_ = 0;
  uint32_t v_ = 0;
  int nb_ = 0;
  uint64_t consumed_ = 0;
  IoError err_;
};

}  // namespace

ReadResult AlphaSource::read(uint8_t* p, size_t n) {
  if (eod_) return {0, IoError::eof()};
  ReadResult rr = src_->read(p, n);
  size_t kept = 0;
  for (size_t i = 0; i < rr.n; ++i) {
    uint8_t c = p[i];
    if (c == '~') {
      eod_ = true;
      return {kept, IoError::eof()};
    }
    if ((c >= '!' && c <= 'u') || c == 'z') p[kept++] = c;
  }
  return {kept, rr.err};
}

SourcePtr applyFilter(SourcePtr src, std::string_view name, const Value& param) {
  if (name == "FlateDecode") {
    Value pred = param.Key("Predictor");
    auto z = std::make_unique<InflateSource>(std::move(src));
    if (pred.IsNull()) return z;
    if (pred.Kind() != ValueKind::Integer || pred.Int64() != 12) raiseBare("pred");
    int64_t columns = param.Key("Columns").Int64();
    if (columns < 1 || columns > kMaxPredictorColumns) raiseBare("predictor Columns out of range");
    return std::make_unique<PngUpSource>(std::move(z), static_cast<size_t>(columns));
  }
  if (name == "ASCII85Decode") {
    if (param.Keys()) raiseBare("not expected DecodeParms for ascii85");
    return std::make_unique<Ascii85Source>(std::make_unique<AlphaSource>(std::move(src)));
  }
  raiseBare("unknown filter " + std::string(name));
}

}  // namespace rizodiv::files::pdf
