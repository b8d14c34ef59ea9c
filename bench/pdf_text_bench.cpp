// PDF text next to `pdftotext -raw` (poppler-utils) and `mutool draw -F txt`
// (mupdf-tools) on real documents: the Debian documentation PDFs of r-doc-pdf,
// gnuplot-doc, asymptote-doc, bash-doc and ghostscript-doc. For each document, on
// its first 200 pages:
//  - word-sequence similarity: each page's text split at white space, compared
//    with each peer's page by 2 x (longest common subsequence of words) / (words
//    of both); the document's figure weighs pages by their words;
//  - time: the whole PDF child (the small PDF executable, as doc_extract starts
//    it, the document on descriptor 3, with a text budget that never fills)
//    against each peer on the same pages, each the best of five runs, alternated,
//    in wall time and in processor time (user and system), the latter steadier on
//    a loaded machine. The program started in its own PDF child mode, as it was
//    before the small executable, is timed in the same turns.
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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/testing/file_contents.h"
#include "rizodiv/files/pdf/extract.h"
#include "rizodiv/files/pdf/reader.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace rizodiv::files::pdf;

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
// document there, standard input is /dev/null) and stdout into `out` (or
// /dev/null); answers its wall and processor time in seconds, negative when it
// did not end with code 0.
Times run(const std::vector<std::string>& argv, const std::string& in, std::string* out) {
  int pipefd[2] = {-1, -1};
  if (out && ::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 3, in.c_str(), O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    ::close(pipefd[1]);
    if (rc == 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
  }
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
};

// The best of kRuns runs of each command, the commands taking turns so that a
// change in the machine's load falls on all of them alike.
std::vector<Times> bestAlternated(const std::vector<Command>& commands) {
  std::vector<Times> out(commands.size());
  for (int i = 0; i < kRuns; ++i) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Times s = run(commands[c].argv, commands[c].in, nullptr);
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

// The longest common subsequence of two word lists.
size_t commonWords(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_map<std::string_view, int> ids;
  auto idsOf = [&](const std::vector<std::string>& w) {
    std::vector<int> out;
    for (const std::string& s : w) out.push_back(ids.emplace(s, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> x = idsOf(a), y = idsOf(b);
  std::vector<uint32_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      cur[j] = x[i - 1] == y[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

// Each page's text as the child reads it, up to kPages pages.
std::vector<std::string> ourPages(const std::string& path) {
  std::vector<std::string> pages;
  auto r = NewReader(base::fileContents(path));
  if (!r) return pages;
  (void)walkPDFPages((*r)->Trailer().Key("Root").Key("Pages"), [&](const Value& page) -> base::Status {
    if (pages.size() >= static_cast<size_t>(kPages)) return base::fail(pageBudgetFull());
    TextSink sink;
    sink.max = INT64_MAX / 2;
    (void)pdfPageText(page, sink);
    pages.push_back(std::move(sink.b));
    return {};
  });
  return pages;
}

// A peer's text cut at its form feeds, one entry a page.
std::vector<std::string> splitPages(const std::string& text) {
  std::vector<std::string> pages;
  for (size_t at = 0;;) {
    size_t ff = text.find('\f', at);
    if (ff == std::string::npos) break;
    pages.push_back(text.substr(at, ff - at));
    at = ff + 1;
  }
  return pages;
}

struct Similarity {
  double whole = 0, worst = 1;
  size_t worstPage = 0, ours = 0, theirs = 0;
};

Similarity compare(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  Similarity out;
  size_t common = 0;
  for (size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    auto a = words(i < ours.size() ? ours[i] : "");
    auto b = words(i < theirs.size() ? theirs[i] : "");
    if (a.empty() && b.empty()) continue;
    size_t c = commonWords(a, b);
    double s = 2.0 * static_cast<double>(c) / static_cast<double>(a.size() + b.size());
    if (s < out.worst) {
      out.worst = s;
      out.worstPage = i + 1;
    }
    common += c;
    out.ours += a.size();
    out.theirs += b.size();
  }
  if (out.ours + out.theirs > 0) {
    out.whole = 2.0 * static_cast<double>(common) / static_cast<double>(out.ours + out.theirs);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string name;
  size_t pages = 0;
  Similarity poppler, mupdf;
  Times child, program, pdftotext, mutool;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> docs = args.empty() ? documents() : args;
  const std::string pages = std::to_string(kPages);
  fmt::print("{:<24} {:>5} {:>7} | {:>6} {:>10} | {:>6} {:>10} | {:>15} {:>15} {:>15} {:>15} | "
             "{:>11} {:>11} {:>11}\n",
             "document", "pages", "words", "pdftt", "worst@page", "mutool", "worst@page",
             "child s (cpu)", "program s (cpu)", "pdftt s (cpu)", "mutool s (cpu)", "/pdftt(cpu)",
             "/mutool(cpu)", "prog/mutool");
  std::vector<Row> rows;
  for (const std::string& doc : docs) {
    std::string popplerText, mupdfText;
    if (run({"pdftotext", "-raw", "-l", pages, doc, "-"}, "", &popplerText).wall < 0) {
      fmt::print("{}: pdftotext failed (is poppler-utils installed?)\n", doc);
      continue;
    }
    if (run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", doc, "1-" + pages}, "", &mupdfText)
            .wall < 0) {
      fmt::print("{}: mutool failed (is mupdf-tools installed?)\n", doc);
      continue;
    }
    std::vector<std::string> ours = ourPages(doc);
    Row row;
    row.name = fs::path(doc).filename().string();
    row.pages = ours.size();
    row.poppler = compare(ours, splitPages(popplerText));
    row.mupdf = compare(ours, splitPages(mupdfText));
    if (row.poppler.theirs == 0) {
      fmt::print("{:<28} no text for pdftotext: left out\n", row.name);
      continue;
    }
    std::vector<Times> t = bestAlternated({
        {{PDF_CHILD_EXE, "--doc-extract-pdf-child", "100000000", pages}, doc},
        {{RIZODIV_PROGRAM, "--doc-extract-pdf-child", "100000000", pages}, doc},
        {{"pdftotext", "-raw", "-l", pages, doc, "/dev/null"}, ""},
        {{"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", doc, "1-" + pages}, ""},
    });
    if (t.empty()) {
      fmt::print("{}: a timed run failed\n", doc);
      continue;
    }
    row.child = t[0];
    row.program = t[1];
    row.pdftotext = t[2];
    row.mutool = t[3];
    fmt::print("{:<24} {:>5} {:>7} | {:>6.3f} {:>5.3f}@{:<4} | {:>6.3f} {:>5.3f}@{:<4} | {:>7.3f} "
               "({:.3f}) {:>7.3f} ({:.3f}) {:>7.3f} ({:.3f}) {:>7.3f} ({:.3f}) | {:>4.2f} ({:.2f}) "
               "{:>5.2f} ({:.2f}) {:>5.2f} ({:.2f})\n",
               row.name.substr(0, 24), row.pages, row.poppler.ours, row.poppler.whole,
               row.poppler.worst, row.poppler.worstPage, row.mupdf.whole, row.mupdf.worst,
               row.mupdf.worstPage, row.child.wall, row.child.cpu, row.program.wall,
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
    for (const Row& r : rows) sims.push_back(simOf(r).whole);
    fmt::print("against {}: similarity median {:.3f}, minimum {:.3f} over {} documents\n", peer,
               median(sims), *std::min_element(sims.begin(), sims.end()), rows.size());
    timeSummary("child", [](const Row& r) -> const Times& { return r.child; }, theirsOf);
    timeSummary("program as the child",
                [](const Row& r) -> const Times& { return r.program; }, theirsOf);
  };
  summary("pdftotext", [](const Row& r) -> const Similarity& { return r.poppler; },
          [](const Row& r) -> const Times& { return r.pdftotext; });
  summary("mutool", [](const Row& r) -> const Similarity& { return r.mupdf; },
          [](const Row& r) -> const Times& { return r.mutool; });
  return 0;
}
