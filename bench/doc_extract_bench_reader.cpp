// The reading process of doc_extract_bench: one document read as the program
// reads it, in a process linked only against the document readers and what
// they need, so its start costs what a reader's start costs and nothing of the
// rest of the program. Its text goes to standard output.
//
//   doc_extract_bench_reader command|full FILE
//
// "command" is the doc_extract path (max_chars at its upper bound); "full" reads
// the whole part into a sink that never fills.

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/private_file.h"
#include "bench/doc_extract_bench_reader.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/office_readers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s command|full FILE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  const auto start = std::chrono::steady_clock::now();
  auto ctx = base::background();
  std::string text;
  if (mode == "command") {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto got = rizodiv::files::extractDocumentText(*ctx, path, fd.get(),
                                                   rizodiv::files::kDocMaxCharsLimit);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().msg.c_str());
      return 2;
    }
    text = std::move(got->text);
  } else {
    // Read as the program reads a file, not through a string stream that grows.
    auto read = base::readFileCapped(path, size_t{1} << 30);
    if (!read) return 2;
    const std::string bytes = std::move(*read);
    rizodiv::files::docSink sink(int64_t{1} << 40);
    auto done = path.ends_with(".docx") ? rizodiv::files::docxText(*ctx, bytes, sink)
                                        : rizodiv::files::xlsxText(*ctx, bytes, sink);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().msg.c_str());
      return 2;
    }
    text = std::move(sink.b);
  }
  const std::chrono::duration<double> reading = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%s%.6f\n", kDocBenchReadingLine, reading.count());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
