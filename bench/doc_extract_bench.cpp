// What reading Office files costs: a DOCX whose document.xml is about 5 MiB and an
// XLSX with 250,000 cells, read by the program and by docx2txt and xlsx2csv. Each
// reader runs in a process of its own, so its wall time and peak resident memory
// are its own, and the readers take turns, round after round, so that a change in
// the machine's load falls on all of them alike. Ours is this bench started in its
// road mode: a process built as the program is (the whole application library),
// with an App whose shared folder holds the file, that runs one "doc_extract"
// command through the dispatcher, as the program runs a command from its lane (the
// guards, the reading, the reply queued on a lane writer, the activity entry); the
// road mode reports the command's own time beside its process's. It also reads the
// whole part into a collector that never fills: that process against a peer's
// whole process, each reading the whole document, is the figure, like for like,
// and its text is set next to the peers'. A reader that fails (ours, or a peer
// other than the optional pandoc, failing or missing) fails the bench.
//
//   doc_extract_bench [--keep DIR]   (DIR is made when missing; other arguments are ignored)
//   doc_extract_bench --road command|full FILE   (the road mode, started by the bench)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/private_file.h"
#include "rizodiv/app.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/office_readers.h"

extern char** environ;

namespace {

// How the road mode reports the time of the command (or the reading) alone, on
// standard error, so its process start can be told apart from it.
constexpr char kDocBenchReadingLine[] = "reading seconds: ";

// The road mode: one document read as the program reads it; its text goes to
// standard output. "command" runs the doc_extract command (max_chars at its upper
// bound) through the dispatcher; "full" reads the whole part into a collector that
// never fills. Exits 2 when the reading fails or is refused.
int road(const std::string& mode, const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // The activity entry goes to the program's data folder: one of its own.
  char home[] = "/tmp/doc-extract-road-XXXXXX";
  if (mkdtemp(home) == nullptr) return 2;
  ::setenv("HOME", home, 1);
  auto app = rizodiv::NewApp();
  {
    std::lock_guard lock(app->mu);
    app->folders = {folder};
  }
  rizodiv::road_testing::KeptLane lane(*app->clock);
  auto ctx = base::background();
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "command") {
    rizodiv::handleFsCommand(*app, lane.writer,
                             {{"type", "fs.command"},
                              {"id", "1"},
                              {"action", "doc_extract"},
                              {"path", path},
                              {"max_chars", rizodiv::files::kDocMaxCharsLimit}});
    const nlohmann::json answer = lane.message(0, std::chrono::seconds(120));
    if (!answer.is_object() || answer.contains("error") || !answer.contains("text")) {
      std::fprintf(stderr, "doc_extract answered: %s\n", answer.dump().substr(0, 300).c_str());
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
      std::_Exit(2);
    }
    text = answer.value("text", "");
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
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // The App's own threads are no part of the figure: the process ends here.
  std::_Exit(0);
}

constexpr char kWordNs[] = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr char kSheetNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Writes the archive, or says on standard error why it could not and ends the
// process: a benchmark without its input files has nothing to measure.
void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& parts) {
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "doc_extract_bench: cannot write %s: %s\n", path.c_str(), why);
    std::exit(1);
  };
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    fail(zip_error_strerror(&e));
  }
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      fail(zip_strerror(z));
    }
  }
  // Reads the buffers, which live until here; the file itself is made only now.
  if (zip_close(z) != 0) fail(zip_strerror(z));
}

void makeDocx(const std::string& dir) {
  std::string body;
  for (int i = 0; body.size() < (5u << 20); ++i) {
    body += fmt::format(
        "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
        "<w:t>Paragraph {} opens in bold,</w:t></w:r><w:r><w:t xml:space=\"preserve\"> then goes "
        "on in plain words about quarterly figures and the weather.</w:t></w:r></w:p>",
        i);
  }
  const std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"{}\"><w:body>{}</w:body></w:document>",
      kWordNs, body);
  const std::string path = dir + "/bench.docx";
  const std::string types =
      "<?xml version=\"1.0\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  writeZip(path,
           {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", xml}});
  std::printf("docx: document.xml %.2f MiB\n", xml.size() / 1048576.0);
}

void makeXlsx(const std::string& dir) {
  // Written as spreadsheet programs write it: every row and cell carries its
  // reference, and the workbook names its shared strings by a relationship, so
  // other readers find the same cells. 250,000 such cells fit the 10 MiB a part
  // may hold.
  constexpr int kRows = 12500, kCols = 20, kStrings = 1000;
  std::string strings;
  for (int i = 0; i < kStrings; ++i) strings += fmt::format("<si><t>label {}</t></si>", i);
  std::string rows;
  for (int r = 1; r <= kRows; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < kCols; ++c) {
      const char column = static_cast<char>('A' + c);
      if (c % 4 == 0) {
        rows += fmt::format("<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", column, r,
                            (r * kCols + c) % kStrings);
      } else {
        rows += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", column, r, (r + c) % 100);
      }
    }
    rows += "</row>";
  }
  const std::string sheet = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"{}\"><sheetData>{}</sheetData>"
      "</worksheet>",
      kSheetNs, rows);
  const std::string sst =
      fmt::format("<?xml version=\"1.0\"?><sst xmlns=\"{}\">{}</sst>", kSheetNs, strings);
  const std::string book = fmt::format(
      "<?xml version=\"1.0\"?><workbook xmlns=\"{}\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
      "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
      kSheetNs);
  const std::string bookRels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  const std::string types =
      "<?xml version=\"1.0\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>";
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  const std::string path = dir + "/bench.xlsx";
  writeZip(path, {{"[Content_Types].xml", types},
                  {"_rels/.rels", rels},
                  {"xl/workbook.xml", book},
                  {"xl/_rels/workbook.xml.rels", bookRels},
                  {"xl/sharedStrings.xml", sst},
                  {"xl/worksheets/sheet1.xml", sheet}});
  std::printf("xlsx: %d cells, sheet1.xml %.2f MiB\n", kRows * kCols, sheet.size() / 1048576.0);
}

struct Measured {
  double seconds = 0;
  double readingSeconds = 0;  // as our road mode reports it; 0 for the peers
  long maxRssKiB = 0;
  int status = -1;
  bool missing = false;  // it could not be started: not installed
  std::string why;       // when it failed: how it ended and its standard error's first line
};

Measured measure(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error comes back through a pipe: our child's reading time, and why a reader failed.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  Measured m;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  base::UniqueFd errRead(err[0]);
  if (rc != 0) {
    m.missing = rc == ENOENT;
    m.why = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return m;
  }
  // All of it is read before the wait, so a reader that says much never blocks
  // on a full pipe; its end is kept, which says why it failed.
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(errRead.get(), buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<size_t>(n));
    if (said.size() > 65536) said.erase(0, said.size() - 16384);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const size_t line = said.find(kDocBenchReadingLine); line != std::string::npos) {
    m.readingSeconds = std::atof(said.c_str() + line + std::strlen(kDocBenchReadingLine));
  }
  m.maxRssKiB = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (m.status != 0) {
    m.why = WIFSIGNALED(status) ? fmt::format("ended by signal {}", WTERMSIG(status))
                                : fmt::format("exit status {}", m.status);
    while (said.ends_with('\n')) said.pop_back();
    if (const std::string_view last = std::string_view(said).substr(said.rfind('\n') + 1);
        !last.empty()) {
      m.why += fmt::format(": {:.300}", last);
    }
  }
  return m;
}

void report(const std::string& label, const Measured& m) {
  if (m.status != 0) {
    std::printf("  %-34s %s (%s)\n", label.c_str(), m.missing ? "not installed" : "failed",
                m.why.c_str());
    return;
  }
  std::printf("  %-34s %8.3f s %9.1f MiB peak", label.c_str(), m.seconds, m.maxRssKiB / 1024.0);
  if (m.readingSeconds > 0) std::printf("   (command or reading alone %.3f s)", m.readingSeconds);
  std::printf("\n");
}

// The standard output of argv, or nothing when it cannot start or fails.
std::optional<std::string> outputOf(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  base::UniqueFd read(out[0]);
  if (rc != 0) return std::nullopt;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(read.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The text cut into words at white space and at the characters in `cuts`.
std::vector<std::string_view> wordsOf(std::string_view text, std::string_view cuts) {
  std::vector<std::string_view> out;
  size_t at = 0;
  auto cut = [&](char c) { return std::isspace(static_cast<unsigned char>(c)) || cuts.find(c) != cuts.npos; };
  while (at < text.size()) {
    while (at < text.size() && cut(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !cut(text[end])) ++end;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Our whole text next to a peer's: whether the words come in the same order, and
// 2 x (words both have, counted with repeats) / (words of both). False when a
// reader failed.
bool compareTexts(const char* label, const std::vector<std::string>& ours,
                  const std::vector<std::string>& peer, std::string_view cuts) {
  auto a = outputOf(ours), b = outputOf(peer);
  if (!a || !b) {
    std::printf("  %-34s could not be compared: %s failed\n", label,
                !a ? "our reader" : peer[0].c_str());
    return false;
  }
  const auto x = wordsOf(*a, cuts), y = wordsOf(*b, cuts);
  std::map<std::string_view, long> count;
  for (auto w : x) ++count[w];
  long common = 0;
  for (auto w : y) {
    if (auto it = count.find(w); it != count.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  }
  const double similarity =
      x.size() + y.size() == 0 ? 1 : 2.0 * static_cast<double>(common) / static_cast<double>(x.size() + y.size());
  std::printf("  %-34s %zu words and %zu, similarity %.4f", label, x.size(), y.size(), similarity);
  const size_t n = std::min(x.size(), y.size());
  size_t first = 0;
  while (first < n && x[first] == y[first]) ++first;
  if (first == n && x.size() == y.size()) {
    std::printf(", the same in the same order\n");
  } else {
    std::printf(", first difference at word %zu: \"%.*s\" and \"%.*s\"\n", first,
                static_cast<int>(first < x.size() ? std::min<size_t>(x[first].size(), 40) : 0),
                first < x.size() ? x[first].data() : "",
                static_cast<int>(first < y.size() ? std::min<size_t>(y[first].size(), 40) : 0),
                first < y.size() ? y[first].data() : "");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--road") return road(args[1], args[2]);
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--keep") continue;
    if (i + 1 == args.size() || args[i + 1].empty()) {
      std::fprintf(stderr, "doc_extract_bench: --keep needs a folder\n");
      return 2;
    }
    dir = args[++i];
  }
  char tmpl[] = "/tmp/doc-extract-bench-XXXXXX";
  const bool temporary = dir.empty();
  if (temporary) {
    if (mkdtemp(tmpl) == nullptr) {
      std::fprintf(stderr, "doc_extract_bench: cannot make %s: %s\n", tmpl, std::strerror(errno));
      return 1;
    }
    dir = tmpl;
  } else if (std::error_code ec; !std::filesystem::create_directories(dir, ec) && ec) {
    std::fprintf(stderr, "doc_extract_bench: cannot make %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return 1;
  }
  const std::string exe = "/proc/self/exe";
  // The files are made by a child, so this process stays small: a child's peak
  // memory figure starts from its parent's while it is being started.
  const std::string docx = dir + "/bench.docx";
  const std::string xlsx = dir + "/bench.xlsx";
  std::fflush(stdout);
  pid_t maker = fork();
  if (maker == 0) {
    makeDocx(dir);
    makeXlsx(dir);
    std::fflush(stdout);
    _exit(0);
  }
  int made = 0;
  if (maker < 0 || waitpid(maker, &made, 0) != maker) {
    std::fprintf(stderr, "doc_extract_bench: cannot start the maker of the files: %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (WIFSIGNALED(made)) {
    std::fprintf(stderr, "doc_extract_bench: the maker of the files died of signal %d\n",
                 WTERMSIG(made));
  }
  if (made != 0) return 1;  // an exit status: the maker said why

  constexpr int kRounds = 3;
  struct Reader {
    std::string label;
    std::vector<std::string> argv;
    // Not among the project's dependencies: reported when not installed, and the
    // bench goes on; one that is installed and fails fails the bench as any other.
    bool optional = false;
  };
  const std::vector<Reader> runs = {
      {"docx: doc_extract (400,000 chars)", {exe, "--road", "command", docx}},
      {"docx: whole body", {exe, "--road", "full", docx}},
      {"docx: docx2txt", {"docx2txt", docx, "-"}},
      {"docx: pandoc -t plain", {"pandoc", "-t", "plain", docx}, true},
      {"xlsx: doc_extract (400,000 chars)", {exe, "--road", "command", xlsx}},
      {"xlsx: whole sheet", {exe, "--road", "full", xlsx}},
      {"xlsx: xlsx2csv", {"xlsx2csv", xlsx}},
  };
  std::printf("best of %d rounds, the readers taking turns: wall time, peak resident memory of "
              "the reading process\n", kRounds);
  std::vector<Measured> best(runs.size());
  std::vector<bool> failed(runs.size(), false);
  for (int i = 0; i < kRounds; ++i) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (failed[r]) continue;
      Measured m = measure(runs[r].argv);
      if (m.status != 0) {
        best[r] = m;
        failed[r] = true;
      } else if (i == 0 || m.seconds < best[r].seconds) {
        const double reading = i == 0 ? m.readingSeconds
                                      : std::min(best[r].readingSeconds, m.readingSeconds);
        best[r] = m;
        best[r].readingSeconds = reading;
      } else {
        best[r].readingSeconds = std::min(best[r].readingSeconds, m.readingSeconds);
      }
    }
  }
  // A reader that failed leaves the figures without what they compare: the bench
  // fails. Only an optional peer may be missing.
  std::vector<std::string> failures;
  auto absent = [&](const std::string& label) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].label == label) return runs[r].optional && best[r].missing;
    }
    return false;
  };
  std::map<std::string, double> bestOf;
  for (size_t r = 0; r < runs.size(); ++r) {
    const std::string& label = runs[r].label;
    report(label, best[r]);
    if (best[r].status == 0) {
      bestOf[label] = best[r].seconds;
    } else if (!absent(label)) {
      failures.push_back(fmt::format("{}: {}", label, best[r].why));
    }
  }
  // Like with like: each reader a whole process of its own, reading the whole
  // document. The command on the program's road (its process's start left out,
  // the text cut at 400,000 characters) does less than a peer's process does, so
  // it is shown above, beside its process's time, and in no ratio.
  std::printf("whole process against whole process, the whole document on both sides\n");
  auto ratio = [&](const char* ours, const char* peer) {
    if (!bestOf.contains(ours) || !bestOf.contains(peer) || bestOf[ours] <= 0) return;
    std::printf("  %s: %.1fx faster than %s\n", ours, bestOf[peer] / bestOf[ours], peer);
  };
  ratio("docx: whole body", "docx: docx2txt");
  ratio("docx: whole body", "docx: pandoc -t plain");
  ratio("xlsx: whole sheet", "xlsx: xlsx2csv");
  // A reader is only as fast as it is right: the texts next to the peers' (cells
  // split at tabs and commas, as the two write rows).
  std::printf("the whole texts, word by word\n");
  auto compare = [&](const char* label, const std::vector<std::string>& peer,
                     const std::string& peerLabel, std::string_view cuts) {
    if (absent(peerLabel)) return;
    const std::string& file = peer.back() == "-" ? peer[peer.size() - 2] : peer.back();
    if (!compareTexts(label, {exe, "--road", "full", file}, peer, cuts)) {
      failures.push_back(fmt::format("{}: a reader failed", label));
    }
  };
  compare("docx: whole body / docx2txt", {"docx2txt", docx, "-"}, "docx: docx2txt", "");
  compare("docx: whole body / pandoc", {"pandoc", "-t", "plain", docx}, "docx: pandoc -t plain",
          "");
  compare("xlsx: whole sheet / xlsx2csv", {"xlsx2csv", xlsx}, "xlsx: xlsx2csv", ",\t");
  if (temporary) {
    std::remove(docx.c_str());
    std::remove(xlsx.c_str());
    rmdir(dir.c_str());
  }
  std::fflush(stdout);
  for (const std::string& failure : failures) {
    std::fprintf(stderr, "doc_extract_bench: %s\n", failure.c_str());
  }
  if (!failures.empty()) {
    std::fprintf(stderr, "doc_extract_bench: a reader failed: the figures are not for the work "
                         "they name\n");
    return 1;
  }
  return 0;
}
