// PDF text next to `pdftotext -raw` (poppler-utils) and `mutool draw -F txt`
// (mupdf-tools) on real documents: the Debian documentation PDFs of r-doc-pdf,
// gnuplot-doc, asymptote-doc, bash-doc and ghostscript-doc. For each document, on
// its first 200 pages:
//  - time: the whole PDF child (the small PDF executable, as doc_extract starts
//    it, the document on descriptor 3, with a text budget that never fills)
//    against each peer on the same pages, each the best of five runs, alternated,
//    in wall time and in processor time (user and system), the latter steadier on
//    a loaded machine. The program started in its own PDF child mode, as it was
//    before the small executable, is timed in the same turns. Every command
//    writes its text to a file of its own;
//  - word-sequence similarity of what the timed runs wrote: the child's text (the
//    "text" of its answer) and each peer's, split at white space, compared as
//    2 x (longest common subsequence of words) / (words of both) over the whole
//    document. A child that answers with a refusal, or anything but text, fails
//    the document and the bench: it would otherwise be timed as a fast success.
// A document whose text (as pdftotext reads its pages) is that of one before it is
// counted once: R ships its reference manual as both refman.pdf and fullrefman.pdf.
// The documents are read where the packages install them; when none is
// installed they are fetched with `apt-get download` into a cache folder
// (nothing is installed).
//
//   pdf_text_bench [PDF...]   (no arguments: the documentation PDFs)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPages = 200;
constexpr int kRuns = 5;
constexpr char kPackages[] = "r-doc-pdf gnuplot-doc asymptote-doc bash-doc ghostscript-doc";
const char* const kInstalled[] = {"/usr/share/R/doc/manual",  "/usr/share/doc/gnuplot-doc",
                                  "/usr/share/doc/gnuplot",   "/usr/share/doc/asymptote",
                                  "/usr/share/doc/bash",      "/usr/share/doc/ghostscript"};

struct Times {
  double wall = -1, cpu = -1;
};

// Runs argv with descriptor 3 open on `in` (when given; the PDF child reads its
// document there, standard input is /dev/null) and stdout into the file `out` (or
// /dev/null); answers its wall and processor time in seconds, negative when it
// did not end with code 0.
Times run(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 3, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {wall, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

struct Command {
  std::vector<std::string> argv;
  std::string in;
  std::string out;  // where its standard output goes; empty: /dev/null
};

// The best of kRuns runs of each command, the commands taking turns so that a
// change in the machine's load falls on all of them alike.
std::vector<Times> bestAlternated(const std::vector<Command>& commands) {
  std::vector<Times> out(commands.size());
  for (int i = 0; i < kRuns; ++i) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Times s = run(commands[c].argv, commands[c].in, commands[c].out);
      if (s.wall < 0) return {};
      Times& t = out[c];
      t.wall = t.wall < 0 ? s.wall : std::min(t.wall, s.wall);
      t.cpu = t.cpu < 0 ? s.cpu : std::min(t.cpu, s.cpu);
    }
  }
  return out;
}

std::vector<std::string> pdfsUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".pdf") {
      out.push_back(it->path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The documentation PDFs, installed or fetched; the same file only once.
std::vector<std::string> documents() {
  std::vector<std::string> found;
  for (const char* d : kInstalled) {
    for (std::string& f : pdfsUnder(d)) found.push_back(std::move(f));
  }
  if (found.empty()) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path dir = cache ? fs::path(cache) : fs::path(home ? home : "/tmp") / ".cache";
    dir /= "rizodiv-bench/pdf-docs";
    fs::create_directories(dir / "debs");
    if (pdfsUnder(dir / "x").empty()) {
      fmt::print("fetching {} into {}\n", kPackages, dir.string());
      std::string cmd = fmt::format(
          "cd '{0}/debs' && apt-get download {1} >/dev/null 2>&1 && "
          "for d in *.deb; do dpkg-deb -x \"$d\" '{0}/x'; done",
          dir.string(), kPackages);
      if (std::system(cmd.c_str()) != 0) fmt::print("could not fetch the packages\n");
    }
    found = pdfsUnder(dir / "x");
  }
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& f : found) {
    if (seen.insert(base::fileContents(f)).second) out.push_back(f);
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// 2 x (longest common subsequence) / (words of both), found by the greedy
// shortest-edit search, which costs time in proportion to the words times the
// edits: cheap for texts that mostly agree. Past a quarter of the words in edits
// it gives up and answers the bound, negated (the texts then differ too much for
// the figure to matter).
double similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_map<std::string_view, int> ids;
  auto idsOf = [&](const std::vector<std::string>& w) {
    std::vector<int> out;
    for (const std::string& s : w) out.push_back(ids.emplace(s, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> x = idsOf(a), y = idsOf(b);
  const long n = static_cast<long>(x.size()), m = static_cast<long>(y.size());
  if (n + m == 0) return 1;
  const long limit = (n + m) / 4;
  std::vector<long> v(static_cast<size_t>(2 * limit + 3), 0);
  auto at = [&](long k) -> long& { return v[static_cast<size_t>(k + limit + 1)]; };
  for (long d = 0; d <= limit; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long i = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long j = i - k;
      while (i < n && j < m && x[static_cast<size_t>(i)] == y[static_cast<size_t>(j)]) ++i, ++j;
      at(k) = i;
      if (i >= n && j >= m) return static_cast<double>(n + m - d) / static_cast<double>(n + m);
    }
  }
  return -static_cast<double>(n + m - limit) / static_cast<double>(n + m);
}

std::string showSimilarity(double s) {
  return s < 0 ? fmt::format("<{:.3f}", -s) : fmt::format("{:.4f}", s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string name;
  int64_t pages = 0;
  size_t words = 0;
  double poppler = 0, mupdf = 0;
  Times child, program, pdftotext, mutool;
};

// The text of the PDF child's answer in `file`, or a sentence saying why there is none.
std::optional<std::string> childText(const std::string& file, int64_t* pages, std::string* why) {
  const auto answer = nlohmann::json::parse(base::fileContents(file), nullptr, false);
  if (!answer.is_object()) {
    *why = "the child's answer is not a JSON object";
    return std::nullopt;
  }
  if (answer.contains("code") || !answer.contains("text")) {
    *why = fmt::format("the child refused: {} {}", answer.value("code", "(no text)"),
                       answer.value("msg", ""));
    return std::nullopt;
  }
  *pages = answer.value("pages", int64_t{0});
  return answer.value("text", "");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> docs = args.empty() ? documents() : args;
  const std::string pages = std::to_string(kPages);
  base::TempDir outDir;
  const std::string childOut = outDir.join("child.json"), programOut = outDir.join("program.json"),
                    popplerOut = outDir.join("pdftotext.txt"), mupdfOut = outDir.join("mutool.txt");
  fmt::print("{:<24} {:>5} {:>7} | {:>7} {:>7} | {:>15} {:>15} {:>15} {:>15} | "
             "{:>11} {:>11} {:>11}\n",
             "document", "pages", "words", "pdftt", "mutool", "child s (cpu)", "program s (cpu)",
             "pdftt s (cpu)", "mutool s (cpu)", "/pdftt(cpu)", "/mutool(cpu)", "prog/mutool");
  std::vector<Row> rows;
  std::map<std::string, std::string> seenTexts;  // pdftotext's text -> the document
  bool refused = false;
  for (const std::string& doc : docs) {
    Row row;
    row.name = fs::path(doc).filename().string();
    std::vector<Times> t = bestAlternated({
        {{PDF_CHILD_EXE, "--doc-extract-pdf-child", "100000000", pages}, doc, childOut},
        {{RIZODIV_PROGRAM, "--doc-extract-pdf-child", "100000000", pages}, doc, programOut},
        {{"pdftotext", "-raw", "-l", pages, doc, popplerOut}, "", ""},
        {{"mutool", "draw", "-q", "-F", "txt", "-o", mupdfOut, doc, "1-" + pages}, "", ""},
    });
    if (t.empty()) {
      fmt::print("{}: a timed run failed (are poppler-utils and mupdf-tools installed?)\n", doc);
      refused = true;
      continue;
    }
    const std::string popplerText = base::fileContents(popplerOut);
    if (auto [it, added] = seenTexts.emplace(popplerText, row.name); !added) {
      fmt::print("{:<24} the same text as {}: counted once\n", row.name.substr(0, 24), it->second);
      continue;
    }
    std::string why;
    int64_t programPages = 0;
    const auto ours = childText(childOut, &row.pages, &why);
    const auto program = childText(programOut, &programPages, &why);
    if (!ours || !program) {
      fmt::print("{}: {}\n", doc, why);
      refused = true;
      continue;
    }
    if (*program != *ours) fmt::print("{}: the program's child mode read another text\n", doc);
    const auto ourWords = words(*ours);
    row.words = ourWords.size();
    row.poppler = similarity(ourWords, words(popplerText));
    row.mupdf = similarity(ourWords, words(base::fileContents(mupdfOut)));
    if (words(popplerText).empty()) {
      fmt::print("{:<24} no text for pdftotext: left out\n", row.name.substr(0, 24));
      continue;
    }
    row.child = t[0];
    row.program = t[1];
    row.pdftotext = t[2];
    row.mutool = t[3];
    fmt::print("{:<24} {:>5} {:>7} | {:>7} {:>7} | {:>7.3f} "
               "({:.3f}) {:>7.3f} ({:.3f}) {:>7.3f} ({:.3f}) {:>7.3f} ({:.3f}) | {:>4.2f} ({:.2f}) "
               "{:>5.2f} ({:.2f}) {:>5.2f} ({:.2f})\n",
               row.name.substr(0, 24), row.pages, row.words, showSimilarity(row.poppler),
               showSimilarity(row.mupdf), row.child.wall, row.child.cpu, row.program.wall,
               row.program.cpu, row.pdftotext.wall, row.pdftotext.cpu, row.mutool.wall,
               row.mutool.cpu, row.child.wall / row.pdftotext.wall,
               row.child.cpu / std::max(row.pdftotext.cpu, 1e-3), row.child.wall / row.mutool.wall,
               row.child.cpu / std::max(row.mutool.cpu, 1e-3), row.program.wall / row.mutool.wall,
               row.program.cpu / std::max(row.mutool.cpu, 1e-3));
    std::fflush(stdout);
    rows.push_back(row);
  }
  if (rows.empty()) return 1;
  // The time of `ours` against `theirs` over every document.
  auto timeSummary = [&](const char* label, auto oursOf, auto theirsOf) {
    std::vector<double> walls, cpus;
    Times sum{0, 0}, theirSum{0, 0};
    size_t over = 0;
    for (const Row& r : rows) {
      const Times& o = oursOf(r);
      const Times& t = theirsOf(r);
      walls.push_back(o.wall / t.wall);
      cpus.push_back(o.cpu / std::max(t.cpu, 1e-3));
      if (o.wall > t.wall) ++over;
      sum.wall += o.wall;
      sum.cpu += o.cpu;
      theirSum.wall += t.wall;
      theirSum.cpu += t.cpu;
    }
    fmt::print("  {}: wall time median {:.2f}x, maximum {:.2f}x, all documents {:.2f}x; slower on "
               "{} of {}\n",
               label, median(walls), *std::max_element(walls.begin(), walls.end()),
               sum.wall / theirSum.wall, over, rows.size());
    fmt::print("  {}: processor time median {:.2f}x, maximum {:.2f}x, all documents {:.2f}x\n",
               label, median(cpus), *std::max_element(cpus.begin(), cpus.end()),
               sum.cpu / theirSum.cpu);
  };
  auto summary = [&](const char* peer, auto simOf, auto theirsOf) {
    std::vector<double> sims;
    for (const Row& r : rows) sims.push_back(simOf(r));
    const double lowest = *std::min_element(sims.begin(), sims.end());
    fmt::print("against {}: similarity median {}, minimum {} over {} documents\n", peer,
               showSimilarity(median(sims)), showSimilarity(lowest), rows.size());
    timeSummary("child", [](const Row& r) -> const Times& { return r.child; }, theirsOf);
    timeSummary("program as the child",
                [](const Row& r) -> const Times& { return r.program; }, theirsOf);
  };
  summary("pdftotext", [](const Row& r) { return r.poppler; },
          [](const Row& r) -> const Times& { return r.pdftotext; });
  summary("mutool", [](const Row& r) { return r.mupdf; },
          [](const Row& r) -> const Times& { return r.mutool; });
  if (refused) fmt::print("a document was refused or a run failed: see above\n");
  return refused ? 1 : 0;
}
