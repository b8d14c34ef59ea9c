#include "rizodiv/files/ssh_import.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::files {

namespace {

constexpr int64_t kMaxConfigBytes = 1048576;
constexpr int kMaxConfigFiles = 32;
constexpr int kMaxIncludeDepth = 5;
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr int64_t kMaxKnownHostsBytes = 1048576;
constexpr size_t kMaxKnownHostLines = 16;
constexpr size_t kMaxAliasBytes = 128;
constexpr char kConfigTooLarge[] = "SSH config is not a regular file or exceeds 1 MB";
constexpr char kSelectRange[] = "select 1\u201320 SSH aliases";

constexpr char kDiscoverSignIn[] = "Sign in to this desktop to discover SSH connections";
constexpr char kImportSignIn[] = "Sign in to this desktop to import SSH connections";
constexpr char kUnreadable[] = "Could not read ~/.ssh/config";
constexpr char kNoConfirmation[] = "Native confirmation unavailable";
constexpr char kSessionChanged[] = "Session changed. Scan again.";
constexpr char kSelectRangeReply[] = "Select 1\u201320 SSH aliases";
constexpr char kInvalidAlias[] = "Invalid SSH alias";

struct importQuestion {
  const char* title;
  const char* messageStart;
  const char* messageEnd;
  const char* importButton;
  const char* cancelButton;
};
constexpr importQuestion kQuestionEn{
    "Import SSH connections", "Import ",
    " into the SSH connector? Their private keys will be sent to the selected Nimbrook project "
    "and stored as connector credentials.",
    "Import", "Cancel"};
constexpr importQuestion kQuestionRo{
    "Importă conexiuni SSH", "Imporți ",
    " în conectorul SSH? Cheile private vor fi trimise către proiectul Nimbrook selectat și "
    "salvate ca date de acces ale conectorului.",
    "Importă", "Anulează"};
// What a system yes/no box answers for the import button.
constexpr char kYes[] = "Yes";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

base::Result<base::UniqueFd> openRoot(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + dir, errno));
  return fd;
}

// A regular file of at most `cap` bytes opened inside `root`; its content.
base::Result<std::string> readConfined(int root, const std::string& name, int64_t cap,
                                       const char* tooLarge) {
  auto fd = openHistoryFile(root, name);
  if (!fd) return base::fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return base::fail(base::Error::fromErrno("stat " + name, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > cap) return base::fail(tooLarge);
  auto out = readFileContents(*base::background(), fd->get(), static_cast<size_t>(cap));
  if (!out) {
    if (out.error().is(kFileTooLarge)) return base::fail(tooLarge);
    return base::fail(base::Error::fromErrno("read " + name, out.error().sysErrno()));
  }
  return out;
}

// Lines of `content`; false when one is longer than the line limit.
bool splitLines(std::string_view content, std::vector<std::string_view>& lines) {
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLineBytes) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return true;
}

struct configReader {
  int root;
  std::string dir;
  sshConfigData data;
  std::set<std::string> seen;
  int filesRead = 0;

  base::Status read(const std::string& name, std::vector<std::string> patterns, int depth) {
    if (depth > kMaxIncludeDepth || filesRead >= kMaxConfigFiles || !safeSSHRelative(name)) {
      return {};
    }
    auto content = readConfined(root, name, kMaxConfigBytes, kConfigTooLarge);
    if (!content) return base::fail(content.error());
    ++filesRead;
    std::vector<std::string_view> lines;
    bool complete = splitLines(*content, lines);
    for (std::string_view line : lines) {
      auto words = sshConfigWords(line);
      if (words.size() < 2) continue;
      std::string key = base::asciiLower(words[0]);
      std::vector<std::string> args(words.begin() + 1, words.end());
      std::string value = args[0];
      for (size_t i = 1; i < args.size(); ++i) value += " " + args[i];
      if (key == "host") {
        for (const auto& a : args) {
          if (validSSHAlias(a) && seen.insert(a).second) data.aliases.push_back(a);
        }
        patterns = args;
      } else if (key == "match") {
        patterns.clear();
      } else if (key == "include") {
        for (std::string arg : args) include(std::move(arg), patterns, depth);
      } else if (key == "hostname" || key == "port" || key == "user" || key == "identityfile" ||
                 key == "proxyjump" || key == "proxycommand") {
        if (!patterns.empty()) data.directives.push_back({patterns, key, value});
      }
    }
    if (!complete) return base::fail("read " + name + ": line too long");
    return {};
  }

  void include(std::string arg, const std::vector<std::string>& patterns, int depth) {
    if (arg.starts_with("~/")) arg.erase(0, 2);
    if (arg.starts_with(".ssh/")) arg.erase(0, 5);
    if (!safeSSHRelative(arg)) return;
    glob_t g{};
    std::vector<std::string> matches;
    if (::glob((dir + "/" + arg).c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string path = g.gl_pathv[i];
        matches.push_back(path.substr(dir.size() + 1));
      }
    }
    ::globfree(&g);
    std::sort(matches.begin(), matches.end());
    // A failing included file is skipped; what it recorded before failing stays.
    for (const auto& m : matches) (void)read(m, patterns, depth + 1);
  }
};

std::string userName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return {};
}

std::optional<std::string> relativeInside(const std::string& dir, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path clean = fs::path(path).lexically_normal();
  fs::path rel = clean.lexically_relative(fs::path(dir).lexically_normal());
  if (rel.empty()) return std::nullopt;
  std::string s = rel.generic_string();
  if (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

nlohmann::json toJson(const SSHConnection& c) {
  nlohmann::json j = {{"alias", c.Alias},
                      {"host", c.Host},
                      {"port", c.Port},
                      {"username", c.Username},
                      {"identityFile", c.IdentityFile},
                      {"importable", c.Importable},
                      {"hasKnownHosts", c.HasKnownHosts}};
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  return j;
}

nlohmann::json toJson(const SSHImportedConnection& c) {
  return {{"alias", c.Alias},
          {"host", c.Host},
          {"port", c.Port},
          {"username", c.Username},
          {"private_key", c.PrivateKey},
          {"known_hosts", c.KnownHosts}};
}

std::vector<std::string> sshConfigWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool escaped = false;
  auto emit = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (char c : line) {
    if (escaped) {
      word += c;
      escaped = false;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      escaped = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      break;
    } else if (c == '=' && words.empty() && !word.empty()) {
      emit();
    } else if (c == ' ' || c == '\t') {
      emit();
    } else {
      word += c;
    }
  }
  emit();
  return words;
}

bool validSSHAlias(std::string_view alias) {
  if (alias.empty() || alias.size() > kMaxAliasBytes) return false;
  for (char c : alias) {
    if (std::string_view("*?![]/\\%").find(c) != std::string_view::npos || c == '\0' ||
        std::isspace(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool safeSSHRelative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return false;
  }
  if (name == ".." || name.starts_with("../")) return false;
  return ("/" + std::string(name) + "/").find("/../") == std::string::npos;
}

bool sshHostMatches(const std::vector<std::string>& patterns, const std::string& alias) {
  const std::string name = base::asciiLower(alias);
  bool matched = false;
  for (std::string pattern : patterns) {
    bool negated = pattern.starts_with('!');
    if (negated) pattern.erase(0, 1);
    if (::fnmatch(base::asciiLower(pattern).c_str(), name.c_str(), 0) != 0) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

bool sshKnownHostMatches(std::string_view entry, std::string_view name) {
  if (entry.find_first_of("*?!") != std::string_view::npos) return false;
  if (entry == name) return true;
  if (!entry.starts_with("|1|")) return false;
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::base64Decode(rest.substr(0, bar));
  auto hash = base::base64Decode(rest.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (::HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
             &len) == nullptr) {
    return false;
  }
  return hash->size() == len && CRYPTO_memcmp(mac, hash->data(), len) == 0;
}

base::Result<sshConfigData> sshConfig(const std::string& sshDir) {
  auto root = openRoot(sshDir);
  if (!root) return base::fail(root.error());
  configReader reader{root->get(), sshDir, {}, {}, 0};
  if (auto s = reader.read("config", {"*"}, 0); !s) return base::fail(s.error());
  return std::move(reader.data);
}

bool sshIdentityPathAllowed(const std::string& sshDir, const std::string& path) {
  if (path.empty()) return false;
  auto rel = relativeInside(sshDir, path);
  return rel && safeSSHRelative(*rel) && *rel != ".";
}

namespace {

// sshIdentityAvailable for a path sshIdentityPathAllowed has already let through.
bool allowedIdentityAvailable(const std::string& sshDir, const std::string& path) {
  auto root = openRoot(sshDir);
  if (!root) return false;
  auto fd = openHistoryFile(root->get(), *relativeInside(sshDir, path));
  struct stat st {};
  return fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kSSHMaxKeyBytes;
}

std::string knownHostsIn(int root) {
  auto content = readConfined(root, "known_hosts", kMaxKnownHostsBytes, "too large");
  return content ? std::move(*content) : std::string();
}

}  // namespace

bool sshIdentityAvailable(const std::string& sshDir, const std::string& path) {
  return sshIdentityPathAllowed(sshDir, path) && allowedIdentityAvailable(sshDir, path);
}

std::string sshKnownHostsFile(const std::string& sshDir) {
  auto root = openRoot(sshDir);
  return root ? knownHostsIn(root->get()) : std::string();
}

std::vector<std::string> sshKnownHosts(const std::string& sshDir, const std::string& host,
                                       const std::string& port, const std::string& alias) {
  return sshKnownHostLines(sshKnownHostsFile(sshDir), host, port, alias);
}

std::vector<std::string> sshKnownHostLines(std::string_view knownHosts, const std::string& host,
                                           const std::string& port, const std::string& alias) {
  std::vector<std::string> names;
  for (const std::string& n : {host, alias}) {
    names.push_back(port == "22" ? n : "[" + n + "]:" + port);
  }
  std::vector<std::string_view> lines;
  splitLines(knownHosts, lines);  // a line over the limit ends the reading there
  std::vector<std::string> taken;
  for (std::string_view line : lines) {
    if (line.size() > kMaxLineBytes) break;
    auto fields = std::vector<std::string_view>{};
    size_t at = 0;
    while (at < line.size()) {
      size_t start = line.find_first_not_of(" \t", at);
      if (start == std::string_view::npos) break;
      size_t end = line.find_first_of(" \t", start);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      at = end;
    }
    if (fields.size() < 3 || fields[0].starts_with('@')) continue;
    bool hit = false;
    std::string_view hosts = fields[0];
    while (!hit) {
      size_t comma = hosts.find(',');
      std::string_view entry = hosts.substr(0, comma);
      for (const auto& n : names) hit = hit || sshKnownHostMatches(entry, n);
      if (comma == std::string_view::npos) break;
      hosts.remove_prefix(comma + 1);
    }
    if (!hit) continue;
    taken.emplace_back(line);
    if (taken.size() >= kMaxKnownHostLines) break;
  }
  return taken;
}

SSHConnection sshResolve(const std::string& alias, const std::string& sshDir,
                         const std::vector<sshDirective>& directives, std::string_view knownHosts) {
  std::map<std::string, std::string> values;
  for (const auto& d : directives) {
    if (!values.contains(d.key) && sshHostMatches(d.patterns, alias)) values[d.key] = d.value;
  }
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  SSHConnection c;
  c.Alias = alias;
  c.Username = get("user").value_or(userName());
  c.Host = get("hostname").value_or(alias);
  replaceAll(c.Host, "%h", alias);
  c.Port = get("port").value_or("22");
  const std::string home = std::filesystem::path(sshDir).parent_path().string();
  std::string identity;
  if (auto v = get("identityfile")) {
    identity = *v;
  } else {
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      struct stat st {};
      std::string full = sshDir + "/" + name;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        identity = full;
        break;
      }
    }
  }
  replaceAll(identity, "%h", c.Host);
  replaceAll(identity, "%r", c.Username);
  replaceAll(identity, "%d", home);
  if (identity.starts_with("~/")) identity = home + identity.substr(1);
  if (!identity.empty() && identity.front() != '/') identity = sshDir + "/" + identity;
  c.IdentityFile = identity;

  auto dynamic = [](const std::string& s) { return s.find_first_of("%`$") != std::string::npos; };
  if (get("proxyjump") || get("proxycommand")) {
    c.Reason = kSSHReasonProxy;
  } else if (dynamic(c.Host) || dynamic(c.Port) || dynamic(c.Username) || dynamic(identity)) {
    c.Reason = kSSHReasonDynamic;
  } else if (!sshIdentityPathAllowed(sshDir, identity)) {
    c.Reason = kSSHReasonKeyOutside;
  } else if (allowedIdentityAvailable(sshDir, identity)) {
    c.Importable = true;
  } else {
    c.Reason = kSSHReasonKeyUnavailable;
  }
  c.HasKnownHosts = !sshKnownHostLines(knownHosts, c.Host, c.Port, alias).empty();
  return c;
}

base::Result<std::vector<SSHConnection>> sshDiscovery(const std::string& sshDir) {
  auto config = sshConfig(sshDir);
  if (!config) return base::fail(config.error());
  const std::string knownHosts = sshKnownHostsFile(sshDir);
  std::vector<SSHConnection> out;
  for (const auto& alias : config->aliases) {
    if (out.size() >= kSSHMaxAliases) break;
    out.push_back(sshResolve(alias, sshDir, config->directives, knownHosts));
  }
  return out;
}

base::Result<std::vector<SSHImportedConnection>> sshImportSelected(
    const std::string& sshDir, const std::vector<std::string>& aliases) {
  if (aliases.empty() || aliases.size() > kSSHMaxImport) return base::fail(kSelectRange);
  auto found = sshDiscovery(sshDir);
  if (!found) return base::fail(found.error());
  auto root = openRoot(sshDir);
  if (!root) return base::fail(root.error());
  const std::string knownHosts = knownHostsIn(root->get());
  std::set<std::string> named;
  std::vector<SSHImportedConnection> out;
  for (const auto& alias : aliases) {
    auto it = std::find_if(found->begin(), found->end(),
                           [&](const SSHConnection& c) { return c.Alias == alias; });
    if (it == found->end() || !it->Importable || !named.insert(alias).second) {
      return base::fail(base::errorf("SSH alias %q cannot be imported", alias));
    }
    auto rel = relativeInside(sshDir, it->IdentityFile);
    auto key = readConfined(root->get(), rel.value_or(""), kSSHMaxKeyBytes, "unavailable");
    if (!key) return base::fail(base::errorf("private key for %q is unavailable", alias));
    if (!key->starts_with("-----BEGIN ") ||
        std::string_view(*key).substr(0, 80).find("PRIVATE KEY-----") == std::string_view::npos) {
      return base::fail(base::errorf("%q does not use a readable PEM/OpenSSH private key", alias));
    }
    std::string known;
    for (const auto& line : sshKnownHostLines(knownHosts, it->Host, it->Port, alias)) {
      if (!known.empty()) known += "\n";
      known += line;
    }
    out.push_back({alias, it->Host, it->Port, it->Username, std::move(*key), std::move(known)});
  }
  return out;
}

namespace {

// The "exp" claim of a three-part web token; none when the token is not one, its
// middle part is not unpadded URL-safe base64 of a JSON object, or "exp" is
// missing or 0.
std::optional<base::TimePoint> jwtExpiry(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto payload = base::base64RawUrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::nullopt;
  const double seconds = exp->get<double>();
  if (seconds == 0 || !std::isfinite(seconds)) return std::nullopt;
  return base::TimePoint{} + std::chrono::duration_cast<base::Duration>(
                                 std::chrono::duration<double>(std::trunc(seconds)));
}

std::string userID(const nlohmann::json& user) {
  if (!user.is_object()) return {};
  for (const auto& [key, value] : user.items()) {
    if (base::equalFold(key, "ID") && value.is_string()) return value.get<std::string>();
  }
  return {};
}

}  // namespace

sshPortalState sshPortalStateOf(App& app) {
  sshPortalState state;
  std::lock_guard lock(app.mu);
  state.websiteAllowed = account::websiteAllowedLocked(app);
  state.hasSession = app.cloudWeb != nullptr;
  if (app.cloudWeb) {
    state.user = nlohmann::json::parse(app.cloudWeb->user.dump());
    state.token = app.cloudWeb->token;
  }
  state.server = app.server;
  state.protectedLocalOrigin = app.protectedLocalOrigin;
  return state;
}

bool sshImportFrameAllowed(const sshPortalState& state, std::string_view origin,
                           base::TimePoint now) {
  if (!state.websiteAllowed || !state.hasSession || userID(state.user).empty()) return false;
  auto expiry = jwtExpiry(state.token);
  if (!expiry || *expiry <= now) return false;
  auto server = deployment::parseURL(deployment::Current().NormalizeServer(state.server));
  if (!server) return false;
  std::string host = server->hostname.find(':') != std::string::npos ? "[" + server->hostname + "]"
                                                                     : server->hostname;
  if (!server->port.empty()) host += ":" + server->port;
  if (!server->scheme.empty() && !host.empty() && origin == server->scheme + "://" + host) {
    return true;
  }
  return !state.protectedLocalOrigin.empty() && origin == state.protectedLocalOrigin;
}

nlohmann::json discoverSSHConnections(const sshGate& allowed, const std::string& sshDir) {
  if (!allowed()) return {{"error", kDiscoverSignIn}};
  nlohmann::json list = nlohmann::json::array();
  auto found = sshDiscovery(sshDir);
  if (found) {
    for (const auto& c : *found) list.push_back(toJson(c));
  } else if (!found.error().isNotExist()) {
    return {{"error", kUnreadable}};
  }
  if (!allowed()) return {{"error", kSessionChanged}};
  return {{"connections", std::move(list)}};
}

nlohmann::json importSSHConnections(const sshGate& allowed, webhost::Frontend* window,
                                    const std::string& sshDir,
                                    const std::vector<std::string>& aliases,
                                    const std::string& locale) {
  if (!allowed()) return {{"error", kImportSignIn}};
  if (aliases.empty() || aliases.size() > kSSHMaxImport) return {{"error", kSelectRangeReply}};
  for (const auto& alias : aliases) {
    if (!validSSHAlias(alias)) return {{"error", kInvalidAlias}};
  }
  if (window == nullptr) return {{"error", kNoConfirmation}};

  std::string joined;
  for (const auto& alias : aliases) joined += (joined.empty() ? "" : ", ") + alias;
  const bool romanian = locale.size() >= 2 && base::equalFold(locale.substr(0, 2), "ro");
  const importQuestion& q = romanian ? kQuestionRo : kQuestionEn;
  webhost::MessageDialogOptions question;
  question.type = "question";
  question.title = q.title;
  question.message = q.messageStart + joined + q.messageEnd;
  question.okLabel = q.importButton;
  question.cancelLabel = q.cancelButton;
  // Cancel is the default: a stray Enter imports nothing.
  question.defaultButton = "No";
  // A dialog that cannot be shown is a refusal, never a yes.
  auto answer = window->messageDialog(question);
  if (!answer || (*answer != q.importButton && *answer != kYes)) return {{"cancelled", true}};

  if (!allowed()) return {{"error", kSessionChanged}};
  auto imported = sshImportSelected(sshDir, aliases);
  if (!imported) return {{"error", imported.error().message()}};
  if (!allowed()) return {{"error", kSessionChanged}};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *imported) list.push_back(toJson(c));
  return {{"connections", std::move(list)}};
}

}  // namespace rizodiv::files
