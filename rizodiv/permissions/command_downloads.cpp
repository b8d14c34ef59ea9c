#include "rizodiv/permissions/command_downloads.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/file_status.h"
#include "rizodiv/permissions/command_invocation.h"
#include "rizodiv/permissions/command_options.h"
#include "rizodiv/permissions/command_paths.h"
#include "rizodiv/permissions/command_programs.h"

namespace rizodiv::permissions::command_screen {

namespace {

// Programs that fetch from the network.
constexpr std::string_view kDownloaders[] = {
    "curl",  "wget", "wget2", "fetch",       "aria2c",       "axel", "http",
    "https", "xh",   "xhs",   "lwp-request", "lwp-download", "GET",
};

bool isDownloader(std::string_view name) {
  return std::find(std::begin(kDownloaders), std::end(kDownloaders), name) !=
         std::end(kDownloaders);
}

// Some option of the program at `program`, read as the program reads its
// options, is one of `names`.
bool hasOption(const std::vector<std::string_view>& words, size_t program,
               const OptionSyntax& syntax, std::string_view names) {
  bool found = false;
  std::vector<size_t> operands;
  readOptions(
      words, program + 1, syntax,
      [&](const ReadOption& o) { found = found || listed(names, o.name); }, &operands);
  return found;
}

// Turns data into something else to run: base64 -d, xxd -r, uudecode, openssl
// and gpg decrypting; each option spelled in any way its program accepts.
bool isDecoder(const std::vector<std::string_view>& words, size_t program) {
  const std::string_view name = programName(words[program]);
  if (name == "base64" || name == "base32" || name == "basenc") {
    return hasOption(words, program,
                     {"dDiw:",
                      "decode=d ignore-garbage=i wrap=w: base64 base64url base32 base32hex base16 "
                      "base2msbf base2lsbf z85"},
                     name == "base64" ? "d D" : "d");
  }
  if (name == "xxd") {
    // xxd reads an option by its first letter, with one dash or two.
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(program) + 1, words.end(),
                       [](std::string_view w) {
                         return w.starts_with("--r") ||
                                (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                                 w.find('r') != std::string_view::npos);
                       });
  }
  if (name == "uudecode") return true;
  if (name == "openssl") {
    // OpenSSL takes its options with one dash or two, never abbreviated.
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(program), words.end(),
                       [](std::string_view w) {
                         if (w.starts_with("--")) w.remove_prefix(1);
                         return w == "-d" || w == "-decrypt";
                       });
  }
  if (name == "gpg" || name == "gpg2") {
    // Its commands other than decrypting, by letter or long name.
    // Its commands other than decrypting that have no letter; with those that
    // have one, they are what makes it no decoder.
    static const std::string kNamedCommands =
        "clear-sign clearsign store verify verify-files list-public-keys list-signatures "
        "list-sigs check-signatures check-sigs fingerprint list-packets import export "
        "export-secret-keys export-secret-subkeys send-keys receive-keys recv-keys search-keys "
        "refresh-keys gen-key generate-key full-gen-key full-generate-key quick-gen-key "
        "quick-generate-key delete-keys delete-secret-keys edit-key sign-key lsign-key "
        "card-status card-edit change-pin version help warranty dump-options print-md "
        "gen-random gen-revoke generate-revocation enarmor dearmor list-config encrypt-files "
        "gen-prime";
    static const std::string kOtherCommands = "s b e c k K " + kNamedCommands;
    static const std::string kLongOptions =
        "decrypt=d decrypt-files output=o: recipient=r: local-user=u: hidden-recipient=R: "
        "recipient-file=f: homedir: passphrase: passphrase-file: passphrase-fd: default-key: "
        "keyring: trust-model: cipher-algo: compress-level=z: set-notation=N: "
        "sign=s detach-sign=b encrypt=e symmetric=c list-keys=k list-secret-keys=K " +
        kNamedCommands;
    // With no command gpg works out what its input is and, for an encrypted
    // message, decrypts it: only a command of another kind makes it no decoder.
    bool decrypts = false;
    bool otherCommand = false;
    std::vector<size_t> operands;
    readOptions(
        words, program + 1, {"o:r:u:R:f:z:N:", kLongOptions},
        [&](const ReadOption& o) {
          if (o.name == "d" || o.name == "decrypt-files") {
            decrypts = true;
          } else if (listed(kOtherCommands, o.name)) {
            otherCommand = true;
          }
        },
        &operands);
    return decrypts || !otherCommand;
  }
  return false;
}

void noteWritten(Screen& s, std::string_view path);

// The lines of a settings file, as far as the screen reads one.
std::vector<std::string> settingLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  size_t bytes = 0;
  while (bytes < 64 * 1024 && std::getline(in, line)) {
    bytes += line.size() + 1;
    out.push_back(std::move(line));
  }
  return out;
}

// A wgetrc setting ("output_document = a.sh", as -e/--execute or a file line
// gives it) read as wget reads it: the name without case, "_" or "-".
void noteWgetSetting(std::string_view setting, Screen& s, bool& named) {
  const size_t eq = setting.find('=');
  if (eq == std::string_view::npos) return;
  std::string name;
  for (char c : setting.substr(0, eq)) {
    if (c == '_' || c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view value = setting.substr(eq + 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (name == "outputdocument") {
    noteWritten(s, value);
    named = true;
  } else if (name == "dirprefix" || name == "recursive" || name == "mirror" ||
             name == "contentdisposition" || name == "input" || name == "trustservernames") {
    s.unknownWritten = true;
  }
}

// A setting file of another downloader (curlrc, aria2.conf) that names where
// its files go: which file then holds the download is not known here.
bool namesOutput(const std::string& path, std::initializer_list<std::string_view> keys) {
  for (const std::string& raw : settingLines(path)) {
    std::string_view line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    while (line.starts_with("-")) line.remove_prefix(1);
    for (std::string_view key : keys) {
      if (line.starts_with(key) &&
          (line.size() == key.size() ||
           std::string_view(" \t=:").find(line[key.size()]) != std::string_view::npos)) {
        return true;
      }
    }
  }
  return false;
}

std::string settingHome() {
  const char* h = ::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string configHome() {
  const char* x = ::getenv("XDG_CONFIG_HOME");
  if (x && *x == '/') return x;
  const std::string home = settingHome();
  return home.empty() ? home : home + "/.config";
}

// The last element of a URL's path, without its query; "" when it has none.
std::string urlFileName(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const size_t slash = url.find('/');
    if (slash == std::string_view::npos) return {};
    url.remove_prefix(slash);
  }
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

void noteWritten(Screen& s, std::string_view path) {
  if (path.empty() || path == "-") return;
  std::string name = base::baseName(std::string(path));
  if (!name.empty() && name != "/" && name != ".") s.written.insert(std::move(name));
}

bool namesWrittenFile(std::string_view word, const Screen& s) {
  return !word.empty() && s.written.contains(base::baseName(std::string(word)));
}

// The files a download command saves: its output options, else the names the
// URLs give (wget, aria2c, curl -O).
void noteDownloadedFiles(const std::vector<std::string_view>& words, size_t program, Screen& s) {
  const std::string_view name = programName(words[program]);
  const bool curl = name == "curl";
  const bool wget = name.starts_with("wget");
  const bool aria = name == "aria2c";
  // Each read as it reads its options: joined, abbreviated or apart.
  const OptionSyntax syntax =
      curl
          ? OptionSyntax{"A:b:c:C:d:D:e:E:F:H:K:m:P:Q:r:t:T:u:U:w:x:X:y:Y:z:o:",
                         "output=o: remote-name=O remote-name-all remote-header-name=J output-dir: "
                         "config=K: header=H: user-agent=A: data=d: data-raw: data-binary: "
                         "data-urlencode: form=F: request=X: user=u: referer=e: cookie=b: "
                         "cookie-jar=c: cert=E: key: cacert: proxy=x: max-time=m: connect-timeout: "
                         "retry: range=r: resolve: upload-file=T: write-out=w: url: disable=q"}
      : wget ? OptionSyntax{"a:A:B:D:e:I:l:P:Q:R:t:T:U:w:X:o:O:i:",
                            "output-document=O: output-file=o: append-output=a: recursive=r "
                            "mirror=m input-file=i: content-disposition directory-prefix=P: "
                            "execute=e: user-agent=U: tries=t: timeout=T: wait=w: level=l: "
                            "accept=A: reject=R: base=B: domains=D: include-directories=I: "
                            "exclude-directories=X: quota=Q: header: user: password: post-data: "
                            "post-file: body-data: method: load-cookies: save-cookies: referer: "
                            "ca-certificate: certificate: private-key: config: no-config"}
      : aria ? OptionSyntax{"d:j:k:l:s:t:x:o:i:",
                            "out=o: dir=d: input-file=i: max-concurrent-downloads=j: "
                            "min-split-size=k: log=l: split=s: timeout=t: "
                            "max-connection-per-server=x: conf-path: no-conf"}
             : OptionSyntax{"o:", "output=o: out=o: output-document=o:"};
  const std::string_view output = wget ? "O" : "o";
  bool named = false;
  bool remoteNames = !curl;
  bool noConfig = false;
  std::vector<size_t> operandWords;
  std::vector<std::string_view> operands;
  readOptions(
      words, program + 1, syntax,
      [&](const ReadOption& o) {
        if (o.name == output) {
          noteWritten(s, o.value);
          named = true;
        } else if (curl && (o.name == "O" || o.name == "remote-name-all")) {
          remoteNames = true;
        } else if ((curl && o.name == "J") ||
                   (wget && (o.name == "r" || o.name == "m" || o.name == "i" ||
                             o.name == "content-disposition")) ||
                   (aria && o.name == "i")) {
          s.unknownWritten = true;
        } else if (curl && o.name == "url") {
          operands.push_back(o.value);
        } else if (wget && o.name == "e") {
          noteWgetSetting(o.value, s, named);
        } else if ((curl && (o.name == "K" || (o.name == "q" && o.word == program + 1))) ||
                   (wget && (o.name == "config" || o.name == "no-config")) ||
                   (aria && (o.name == "conf-path" || o.name == "no-conf"))) {
          // A settings file of the command's own choosing, or none at all.
          if (o.name == "K" || o.name == "config" || o.name == "conf-path") {
            s.unknownWritten = true;
          }
          noConfig = true;
        }
      },
      &operandWords);
  // What the downloader reads from its settings files before its options.
  if (!noConfig) {
    const std::string home = settingHome();
    if (wget) {
      for (const std::string& file : {std::string("/etc/wgetrc"), home + "/.wgetrc"}) {
        if (home.empty() && file != "/etc/wgetrc") continue;
        for (const std::string& line : settingLines(file)) {
          const std::string_view l = std::string_view(line).substr(0, line.find('#'));
          noteWgetSetting(l, s, named);
        }
      }
    } else if (curl) {
      for (const std::string& file : {configHome() + "/.curlrc", home + "/.curlrc"}) {
        if (!home.empty() &&
            namesOutput(file, {"output", "o", "remote-name", "O", "remote-name-all",
                               "remote-header-name", "J", "output-dir", "create-dirs"})) {
          s.unknownWritten = true;
        }
      }
    } else if (aria) {
      for (const std::string& file :
           {configHome() + "/aria2/aria2.conf", home + "/.aria2/aria2.conf"}) {
        if (!home.empty() && namesOutput(file, {"out", "dir", "input-file", "i", "o", "d"})) {
          s.unknownWritten = true;
        }
      }
    }
  }
  for (size_t j : operandWords) operands.push_back(words[j]);
  if (named || !remoteNames || !(curl || wget || aria)) return;
  for (std::string_view url : operands) {
    std::string file = urlFileName(url);
    if (file.empty() && wget) file = "index.html";
    if (file.empty()) {
      s.unknownWritten = true;
    } else {
      s.written.insert(std::move(file));
    }
  }
}

// bash's own connections: a redirection to /dev/tcp/HOST/PORT or /dev/udp/….
bool namesNetwork(std::string_view path) {
  return path.starts_with("/dev/tcp/") || path.starts_with("/dev/udp/");
}

// The redirection reads from the network: a path of bash's own, or a copy of a
// descriptor the command opened on one.
bool readsNetwork(const ShellRedirect& r, const Screen& s) {
  if (r.op == "<&" || r.op == ">&") return s.networkDescriptors.contains(r.target.text);
  return (r.op == "<" || r.op == "<>") && namesNetwork(r.target.text);
}

bool isStdoutRedirect(const ShellRedirect& r) {
  return (r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>") &&
         (r.fd == -1 || r.fd == 1);
}

bool isStdinRedirect(const ShellRedirect& r) {
  return (r.op == "<" || r.op == "<>" || r.op == "<<<" || r.op == "<<" || r.op == "<<-") &&
         (r.fd == -1 || r.fd == 0);
}

// The commands seen so far that give what a download or decoder gave, by
// pipeline: whether one stands at an earlier stage of a command's pipeline, in
// one look-up however long the command list is.
class DownloadStages {
 public:
  bool feeds(const ShellCommand& c) const {
    auto it = first_.find(c.pipeline);
    return it != first_.end() && it->second < c.stage;
  }
  void add(const ShellCommand& c) {
    auto [it, inserted] = first_.try_emplace(c.pipeline, c.stage);
    if (!inserted) it->second = std::min(it->second, c.stage);
  }

 private:
  std::map<int, int> first_;
};

bool feedsDownload(const ShellCommand& c, const Screen& s, int depth);

// Some command of `script` gives what it downloaded or decoded. A script nested
// deeper than the screen follows counts as one that does.
bool scriptGivesDownload(std::string_view script, const Screen& s, int depth) {
  if (depth > kMaxNesting) return true;
  for (const ShellCommand& c : parseShellCommands(script)) {
    if (feedsDownload(c, s, depth + 1)) return true;
  }
  return false;
}

bool wordCarriesDownload(const ShellWord& w, const Screen& s, int depth) {
  for (const std::string& script : w.substitutions) {
    if (scriptGivesDownload(script, s, depth)) return true;
  }
  return false;
}

// The command's output is downloaded or decoded data: a download, a decoder, a
// command reading a file that one of them wrote, or one whose words take a
// substitution's download.
bool feedsDownload(const ShellCommand& c, const Screen& s, int depth) {
  const auto words = wordTexts(c);
  const size_t p = programIndex(words);
  if (p < words.size()) {
    if (isDownloader(programName(words[p])) || isDecoder(words, p)) return true;
    for (size_t j = p + 1; j < words.size(); ++j) {
      if (!words[j].starts_with("-") && namesWrittenFile(words[j], s)) return true;
    }
  }
  for (const ShellWord& w : c.words) {
    if (wordCarriesDownload(w, s, depth)) return true;
  }
  for (const ShellRedirect& r : c.redirects) {
    if ((r.fd == -1 || r.fd == 0) && readsNetwork(r, s)) return true;
    if (!isStdinRedirect(r)) continue;
    if ((r.op == "<" || r.op == "<>") && namesWrittenFile(r.target.text, s)) return true;
    if (wordCarriesDownload(r.target, s, depth)) return true;
  }
  return false;
}

}  // namespace

void noteWrittenFiles(const std::vector<ShellCommand>& commands, Screen& s) {
  DownloadStages carriers;
  for (const ShellCommand& c : commands) {
    for (const ShellRedirect& r : c.redirects) {
      if (r.fd > 2 && (r.op == "<" || r.op == "<>" || r.op == ">" || r.op == ">>") &&
          namesNetwork(r.target.text)) {
        s.networkDescriptors.insert(std::to_string(r.fd));
      }
    }
    const auto words = wordTexts(c);
    const size_t p = programIndex(words);
    bool source = false;
    if (p < words.size()) {
      source = isDownloader(programName(words[p])) || isDecoder(words, p);
      if (isDownloader(programName(words[p]))) noteDownloadedFiles(words, p, s);
    }
    source = source || carriers.feeds(c) || feedsDownload(c, s, 0);
    if (!source) continue;
    carriers.add(c);
    for (const ShellRedirect& r : c.redirects) {
      if (isStdoutRedirect(r)) noteWritten(s, r.target.text);
    }
    if (p < words.size() && programName(words[p]) == "tee") {
      for (size_t j = p + 1; j < words.size(); ++j) {
        if (!words[j].starts_with("-")) noteWritten(s, words[j]);
      }
    }
  }
}

bool handsDownloadToInterpreter(const std::vector<ShellCommand>& commands, const Screen& s,
                                int depth) {
  DownloadStages sources;
  for (const ShellCommand& c : commands) {
    const bool fed = sources.feeds(c);
    if (feedsDownload(c, s, depth)) sources.add(c);
    const auto words = wordTexts(c);
    const Located l = locateProgram(words);
    const size_t p = l.program;
    // $(curl …) as the command itself, or a file a download wrote.
    if (p < words.size() &&
        (wordCarriesDownload(c.words[p], s, depth) || namesWrittenFile(words[p], s) ||
         (s.unknownWritten && !words[p].starts_with("/") &&
          words[p].find('/') != std::string_view::npos))) {
      return true;
    }
    Invocation inv = invocationAt(words, l, 0);
    // A script operand that resolves to the input from where the command may be.
    if (inv.runsCode && !inv.readsInput && inv.script < words.size() &&
        namesInput(words[inv.script], s)) {
      inv.readsInput = true;
    }
    // curl … | sh, | xargs sh -c, | xargs nice, | sh -c "$(cat)": the download
    // becomes the program text.
    const bool fromInput = programFromInput(c, words, l, inv, 0);
    if (fed && fromInput) return true;
    if (fromInput) {
      for (const ShellRedirect& r : c.redirects) {
        if ((r.fd == -1 || r.fd == 0) && readsNetwork(r, s)) return true;
        if (!isStdinRedirect(r)) continue;
        if (wordCarriesDownload(r.target, s, depth)) return true;
        if ((r.op == "<" || r.op == "<>") && namesWrittenFile(r.target.text, s)) return true;
      }
    }
    if (!inv.runsCode) continue;
    if (inv.isEval) {
      for (size_t j = p + 1; j < c.words.size(); ++j) {
        if (wordCarriesDownload(c.words[j], s, depth)) return true;
      }
    }
    // watch 'sh -c "$(curl …)"': the substitution is in the text's own words.
    if (l.textWord != Located::kNone) {
      for (size_t j = l.textWord; j < c.words.size(); ++j) {
        if (wordCarriesDownload(c.words[j], s, depth)) return true;
      }
    }
    if (inv.code < c.words.size() && wordCarriesDownload(c.words[inv.code], s, depth)) return true;
    if (inv.script < c.words.size()) {
      const ShellWord& script = c.words[inv.script];
      if (wordCarriesDownload(script, s, depth) || namesWrittenFile(script.text, s) ||
          (s.unknownWritten && !namesInput(script.text))) {
        return true;
      }
    }
  }
  return false;
}
}  // namespace rizodiv::permissions::command_screen
