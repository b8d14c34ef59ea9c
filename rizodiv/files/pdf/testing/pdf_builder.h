// Small PDF documents for the tests, with the cross-reference offsets right.
#pragma once

#include <string>
#include <vector>

namespace rizodiv::files::pdf::testing {

class PdfBuilder {
 public:
  // Adds an object with the next number (from 1) and answers the number.
  int add(std::string body);
  // Replaces the body of object `id`.
  void set(int id, std::string body) { objects_[static_cast<size_t>(id - 1)] = std::move(body); }
  // A stream object body: the dictionary entries besides Length, then the data.
  static std::string stream(const std::string& dictEntries, const std::string& data);
  // The document with a classic cross-reference table; the trailer holds Size,
  // "/Root 1 0 R" and `trailerExtra`.
  std::string build(const std::string& trailerExtra = "") const;
  // The offsets of the objects in the last build, by number.
  const std::vector<size_t>& offsets() const { return offsets_; }

 private:
  std::vector<std::string> objects_;
  mutable std::vector<size_t> offsets_;
};

// A document whose pages show the given content streams, with one font /F1
// described by `fontDict` (a dictionary body) in every page's resources.
std::string pagesPdf(
    const std::vector<std::string>& contents,
    const std::string& fontDict = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");

std::string zlibCompress(const std::string& data);

}  // namespace rizodiv::files::pdf::testing
