// An Office file (DOCX, XLSX) opened as a ZIP archive in memory, with every size
// it declares or holds bounded: at most 2,000 entries, 10 MiB read from any one
// part and 30 MiB from all parts together, whatever the entries declare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rizodiv/files/doc_extract.h"

struct zip;
struct zip_file;

namespace rizodiv::files {

inline constexpr int64_t kOfficeMaxEntries = 2000;
inline constexpr int64_t kOfficePartLimit = 10485760;
inline constexpr int64_t kOfficeArchiveBudget = 31457280;

// Read past a part's true limits, recognised with `Error::is`.
inline const base::Error& kOfficePartTooLarge =
    *new base::Error(base::Error::sentinel("office part is larger than the computer will read"));

// A pull stream of bytes: answers how many were read, 0 at the end.
class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual base::Result<size_t> read(char* buf, size_t len) = 0;
};

class officeArchive;

// One open part. Reads stop at 10 MiB and at the archive's remaining budget; one
// byte more than that fails with kOfficePartTooLarge.
class partReader final : public byteSource {
 public:
  ~partReader() override;
  partReader(const partReader&) = delete;
  partReader& operator=(const partReader&) = delete;

  base::Result<size_t> read(char* buf, size_t len) override;
  // The size the archive declares for the part, never more than a part may be
  // read; 0 when it declares none. Only a hint: reads hold to the true limits.
  int64_t declaredSize() const { return declared_; }

 private:
  friend class officeArchive;
  partReader(zip_file* r, officeArchive* arch, int64_t declared)
      : r_(r), arch_(arch), declared_(declared) {}

  zip_file* r_;
  int64_t left_ = kOfficePartLimit;
  officeArchive* arch_;
  int64_t declared_ = 0;
};

class officeArchive {
 public:
  ~officeArchive();
  officeArchive(const officeArchive&) = delete;
  officeArchive& operator=(const officeArchive&) = delete;

  // The first entry named exactly `name`; nullptr (and no error) when none is.
  DocResult<std::unique_ptr<partReader>> open(std::string_view name);
  bool has(std::string_view name) const { return find(name).has_value(); }

  int64_t budget() const { return budget_; }

 private:
  friend class partReader;
  friend DocResult<std::unique_ptr<officeArchive>> openOfficeArchive(std::string_view bytes);
  explicit officeArchive(zip* z) : z_(z) {}
  std::optional<uint64_t> find(std::string_view name) const;

  zip* z_;
  int64_t budget_ = kOfficeArchiveBudget;
};

// Opens `bytes` as an Office archive; `bytes` must outlive the archive and every
// part opened from it.
DocResult<std::unique_ptr<officeArchive>> openOfficeArchive(std::string_view bytes);

}  // namespace rizodiv::files
