// The small PDF executable: the program's PDF child mode on its own, started
// as "<this> --doc-extract-pdf-child MAX PAGES" with the document on descriptor
// 3. Linked statically against the reader and the C and C++ libraries only, so
// a PDF's text costs no start of the whole program and its shared libraries.
#include <string>
#include <string_view>

#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/pdf/child.h"

int main(int argc, char** argv) {
  using namespace rizodiv::files;
  if (argc != 4 || std::string_view(argv[1]) != kPdfChildFlag) return 2;
  return pdf::runDocExtractPDFChild(pdf::kPdfChildInputFd, 1, argv[2], argv[3]);
}
