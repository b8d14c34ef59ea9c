#include "rizodiv/apps/app_log.h"

#include <re2/re2.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_status.h"
#include "base/log.h"
#include "base/utf8.h"

namespace rizodiv::apps {
namespace {

constexpr char kRedacted[] = "[redacted]";
constexpr size_t kMinSecret = 8;
constexpr size_t kCutWindow = 300;
constexpr size_t kTailBytes = 256 << 10;

bool wordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

const RE2& tokenPattern() {
  static const RE2 re(std::string(kRunTokenPrefix) + "[A-Za-z0-9_-]{16,}");
  return re;
}

void replaceAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), kRedacted);
    at += sizeof(kRedacted) - 1;
  }
}

}  // namespace

bool isRunToken(std::string_view token) {
  static const RE2 re(std::string(kRunTokenPrefix) + "[A-Za-z0-9_-]{16,256}");
  return RE2::FullMatch(token, re);
}

size_t logCutPoint(std::string_view text) {
  const size_t limit = appLog::kMaxLine;
  for (size_t i = limit; i + kCutWindow > limit && i < text.size(); --i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && c <= 0xBF) continue;
    if (wordByte(static_cast<unsigned char>(text[i - 1])) && wordByte(c)) continue;
    return i;
  }
  return limit;
}

appLog::appLog(std::string dir, const std::string& slug, int64_t maxFile)
    : dir_(std::move(dir)), path_(dir_ + "/app.log"), maxFile_(maxFile) {
  std::lock_guard lock(mu_);
  auto opened = openAppLogFile(path_);
  if (!opened) {
    base::logf("apps: no log file for %s: %v", slug, opened.error().message());
    return;
  }
  file_ = std::move(*opened);
  if (auto st = base::statPath(path_)) size_ = st->size;
}

void appLog::openLocked() {
  auto opened = openAppLogFile(path_);
  if (!opened) {
    base::logf("apps: cannot reopen %s: %v", path_, opened.error().message());
    return;
  }
  file_ = std::move(*opened);
  size_ = 0;
  if (auto st = base::statPath(path_)) size_ = st->size;
}

void appLog::addSecret(const std::string& text) {
  if (text.size() < kMinSecret) return;
  std::lock_guard lock(mu_);
  secrets_.push_back(text);
}

void appLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  partial_.append(bytes);
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    emitLocked(std::move(line));
  }
  while (partial_.size() > kMaxLine) {
    const size_t cut = logCutPoint(partial_);
    std::string line = partial_.substr(0, cut);
    partial_.erase(0, cut);
    emitLocked(std::move(line));
  }
}

void appLog::emitLocked(std::string line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
  for (const auto& secret : secrets_) replaceAll(line, secret);
  RE2::GlobalReplace(&line, tokenPattern(), kRedacted);
  if (line.size() > kMaxLine) {
    line = std::string(base::cutBytesAtBoundary(line, kMaxLine)) + " \u2026";
  }
  ring_.push_back(line);
  if (ring_.size() > kRingLines) ring_.pop_front();
  if (!file_) return;
  const int64_t need = static_cast<int64_t>(line.size()) + 1;
  if (size_ > 0 && size_ + need > maxFile_) {
    rotateLocked();
    if (!file_) return;
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
      std::fflush(file_.get()) != 0) {
    if (!warned_) {
      base::logf("apps: cannot write %s: %v", path_, std::strerror(errno));
      warned_ = true;
    }
    return;
  }
  size_ += need;
}

void appLog::rotateLocked() {
  file_.reset();
  const std::string older = path_ + ".1";
  ::unlink(older.c_str());
  if (auto moved = base::renamePath(path_, older); !moved) {
    base::logf("apps: cannot rotate %s: %v", path_, moved.error().message());
  }
  openLocked();
}

void appLog::flush() {
  std::lock_guard lock(mu_);
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  emitLocked(std::move(line));
}

std::vector<std::string> appLog::tail(int n) {
  std::lock_guard lock(mu_);
  if (n <= 0) return {};
  const size_t take = std::min(static_cast<size_t>(n), ring_.size());
  return {ring_.end() - static_cast<std::ptrdiff_t>(take), ring_.end()};
}

std::string appLog::lastLine() {
  std::lock_guard lock(mu_);
  return ring_.empty() ? std::string() : ring_.back();
}

void appLog::close() {
  flush();
  std::lock_guard lock(mu_);
  file_.reset();
}

std::vector<std::string> tailFile(const std::string& path, int n) {
  auto file = openAppFileForReading(path);
  if (!file || n <= 0) return {};
  std::FILE* f = file->get();
  if (std::fseek(f, 0, SEEK_END) != 0) return {};
  const long size = std::ftell(f);
  if (size < 0) return {};
  const long from = size > static_cast<long>(kTailBytes) ? size - static_cast<long>(kTailBytes) : 0;
  if (std::fseek(f, from, SEEK_SET) != 0) return {};
  std::string text(static_cast<size_t>(size - from), '\0');
  const size_t got = std::fread(text.data(), 1, text.size(), f);
  if (got != text.size() && std::ferror(f)) return {};
  text.resize(got);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return {};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    pieces.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (from > 0) pieces.erase(pieces.begin());
  if (pieces.size() > static_cast<size_t>(n)) {
    pieces.erase(pieces.begin(), pieces.end() - n);
  }
  return pieces;
}

}  // namespace rizodiv::apps
