#include "rizodiv/files/office_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

namespace rizodiv::files {

namespace {

constexpr char kCodeUnreadable[] = "unreadable";
constexpr char kCodeTooLarge[] = "too_large";
constexpr char kNotAnArchive[] = "The Office file is not a readable archive.";
constexpr char kTooManyParts[] = "The Office file has too many parts to read.";
constexpr char kPartTooLarge[] = "A part of the Office file is too large to read.";
constexpr char kPartUnopenable[] = "A part of the Office file could not be opened.";

base::Error zipFileError(zip_file* f) {
  const char* text = zip_file_strerror(f);
  return base::Error(text != nullptr ? text : "zip read failed");
}

}  // namespace

partReader::~partReader() { zip_fclose(r_); }

base::Result<size_t> partReader::read(char* buf, size_t len) {
  int64_t allowance = std::min(left_, arch_->budget_);
  if (allowance > 0) {
    size_t want = std::min(len, static_cast<size_t>(allowance));
    zip_int64_t got = zip_fread(r_, buf, want);
    if (got < 0) return base::fail(zipFileError(r_));
    left_ -= got;
    arch_->budget_ -= got;
    return static_cast<size_t>(got);
  }
  // The limits are reached: whether the part really ends here decides between a
  // clean end and a part that declared less than it holds.
  char probe;
  zip_int64_t got = zip_fread(r_, &probe, 1);
  if (got > 0) return base::fail(kOfficePartTooLarge);
  if (got < 0) return base::fail(zipFileError(r_));
  return size_t{0};
}

DocResult<std::unique_ptr<officeArchive>> openOfficeArchive(std::string_view bytes) {
  // An empty buffer would open as an empty archive; a ZIP file always has at
  // least its directory's end record.
  if (bytes.empty()) return std::unexpected(docExtractError{kCodeUnreadable, kNotAnArchive});
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_error_fini(&err);
  if (src == nullptr) return std::unexpected(docExtractError{kCodeUnreadable, kNotAnArchive});
  zip_error_init(&err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (z == nullptr) {
    zip_source_free(src);
    return std::unexpected(docExtractError{kCodeUnreadable, kNotAnArchive});
  }
  std::unique_ptr<officeArchive> arch(new officeArchive(z));
  if (zip_get_num_entries(z, 0) > kOfficeMaxEntries) {
    return std::unexpected(docExtractError{kCodeTooLarge, kTooManyParts});
  }
  return arch;
}

officeArchive::~officeArchive() { zip_discard(z_); }

std::optional<uint64_t> officeArchive::find(std::string_view name) const {
  zip_int64_t count = zip_get_num_entries(z_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* stored = zip_get_name(z_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (stored != nullptr && std::string_view(stored) == name) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

DocResult<std::unique_ptr<partReader>> officeArchive::open(std::string_view name) {
  std::optional<uint64_t> index = find(name);
  if (!index) return std::unique_ptr<partReader>();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_, *index, 0, &st) != 0) {
    return std::unexpected(docExtractError{kCodeUnreadable, kPartUnopenable});
  }
  if ((st.valid & ZIP_STAT_SIZE) != 0 &&
      (st.size > static_cast<zip_uint64_t>(kOfficePartLimit) ||
       st.size > static_cast<zip_uint64_t>(std::max<int64_t>(budget_, 0)))) {
    return std::unexpected(docExtractError{kCodeTooLarge, kPartTooLarge});
  }
  zip_file_t* f = zip_fopen_index(z_, *index, 0);
  if (f == nullptr) return std::unexpected(docExtractError{kCodeUnreadable, kPartUnopenable});
  const int64_t declared =
      (st.valid & ZIP_STAT_SIZE) != 0 ? static_cast<int64_t>(st.size) : int64_t{0};
  return std::unique_ptr<partReader>(new partReader(f, this, declared));
}

}  // namespace rizodiv::files
