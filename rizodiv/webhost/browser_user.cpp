#include "rizodiv/webhost/browser_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/private_file.h"
#include "base/socket_owner.h"
#include "base/strings.h"

namespace rizodiv::webhost {
namespace {

// Gives the folder open at `dir` (named `name` in errors), and what it holds, to `user`.
// The folder is the browser's to change while this runs, so every step goes from an
// open folder and never through a link: a link is given itself, never what it names.
// Only what this program owns is given: a file of another user, or one with other names
// (a link of a system file, where the computer lets anyone make one), is left as it is.
base::Status giveFolder(int dir, const std::string& name, uid_t user, int depth) {
  auto failed = [&](const std::string& what) {
    return base::fail(base::Error::fromErrno("give " + what + " to the browser", errno));
  };
  struct stat st {};
  if (::fstat(dir, &st) != 0) return failed(name);
  if (st.st_uid == ::geteuid() && ::fchown(dir, user, user) != 0) return failed(name);
  // A profile's folders go a few levels deep; a deeper one is the browser's own.
  if (depth > 32) return {};
  DIR* listing = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return failed(name);
  base::Status status;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // What is checked is what is given, whatever the name comes to mean meanwhile.
    base::UniqueFd held(::openat(dir, child.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid() || ::fstat(held.get(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!sub.valid()) {
        status = failed(name + "/" + child);
      } else {
        status = giveFolder(sub.get(), name + "/" + child, user, depth + 1);
      }
    } else if (st.st_uid == ::geteuid() && st.st_nlink == 1 &&
               ::fchownat(held.get(), "", user, user, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      status = failed(name + "/" + child);
    }
    if (!status) break;
  }
  ::closedir(listing);
  return status;
}

bool setsVariable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The store's own tool (libnss3-tools).
constexpr char kCertutil[] = "certutil";
// A store of a few hundred certificates lists in well under this.
constexpr std::chrono::seconds kCertutilTime{30};
// The store's tool and the programs around it are the system's, whatever PATH the
// program was given: a root program started with `su -m` has the person's.
constexpr char kSystemPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Runs `argv` (found on the system's PATH, with nothing else of our environment) to
// its end and answers what it printed; a failure names `what` with its cause.
base::Result<std::string> runStoreTool(std::vector<std::string> argv, std::string_view what,
                                       std::string_view input = {}, std::vector<int> fds = {}) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::vector<std::string>{kSystemPath, "TMPDIR=/tmp"};
  options.extraFds = std::move(fds);
  auto ran = base::runCapture(options, input, 16u << 20, 64u << 10, kCertutilTime);
  if (!ran) {
    return base::fail(
        base::Error::wrap(fmt::format("{}: {}", what, ran.error().message()), ran.error()));
  }
  if (ran->timedOut || ran->status.exitCodeLikeShell() != 0) {
    std::string why(base::trimSpace(ran->err));
    if (why.empty()) why = ran->timedOut ? "it did not end in time" : ran->status.text();
    return base::fail(fmt::format("{}: {}", what, why));
  }
  return std::move(ran->out);
}

base::Result<std::string> certutil(std::vector<std::string> args, std::string_view input = {}) {
  const std::string what = "certutil " + args.front();
  args.insert(args.begin(), kCertutil);
  return runStoreTool(std::move(args), what, input);
}

// The person's store is read by its owner, never by root on a folder another user
// owns: NSS loads every module the store's pkcs11.txt names into the program that
// opens it, and parses its databases. The owner reads a copy of the two databases
// alone (no pkcs11.txt, so no module the store names is loaded even for them), made
// in a private folder of their own. Root reads a store only when the store is root's
// alone. The reader is started through setpriv, which drops to the owner before it
// runs the tool: a child of ours that changed user itself would hold a copy of this
// program's memory until it ran the tool, open to that user meanwhile.
class StoreReader {
 public:
  // Copies the store open at `store` for its owner; an error when it is root's and
  // others may change it, or the copy fails.
  static base::Result<StoreReader> open(int store, const std::string& name) {
    struct stat st {};
    if (::fstat(store, &st) != 0) {
      return base::fail(base::Error::fromErrno("read the certificate store " + name, errno));
    }
    if (st.st_uid == 0 && (st.st_mode & 022) != 0) {
      return base::fail(fmt::format(
          "the certificate store {} is root's, but others may change what it holds", name));
    }
    StoreReader reader(st.st_uid);
    // Descriptor 3 of the copy's shell is the store held open here, so what is read
    // is the folder checked above, whatever its name comes to mean meanwhile.
    auto copied = runStoreTool(reader.as({"/bin/sh", "-c",
                                          "umask 077 && w=$(mktemp -d) || exit 1; "
                                          "cp -- /dev/fd/3/cert9.db /dev/fd/3/key4.db \"$w/\" || "
                                          "{ rm -rf -- \"$w\"; exit 1; }; printf %s \"$w\""}),
                               "copy the certificate store " + name, {}, {store});
    if (!copied) return base::fail(copied.error());
    if (!copied->starts_with('/') || copied->find('\n') != std::string::npos) {
      return base::fail("copy the certificate store " + name + ": no folder made for it");
    }
    reader.copy_ = std::move(*copied);
    return reader;
  }

  StoreReader(StoreReader&& other) noexcept
      : owner_(other.owner_), copy_(std::exchange(other.copy_, {})) {}
  StoreReader& operator=(StoreReader&&) = delete;
  ~StoreReader() {
    if (copy_.empty()) return;
    if (auto removed = runStoreTool(as({"rm", "-rf", "--", copy_}), "remove " + copy_); !removed) {
      base::logf("webhost: %s", removed.error().message());
    }
  }

  // certutil `args` run by the owner on the copy.
  base::Result<std::string> certutil(std::vector<std::string> args) const {
    const std::string what = "certutil " + args.front();
    args.insert(args.begin(), {kCertutil});
    args.insert(args.begin() + 2, {"-d", "sql:" + copy_});
    return runStoreTool(as(std::move(args)), what);
  }

 private:
  explicit StoreReader(uid_t owner) : owner_(owner) {}

  // `argv` as the owner runs it.
  std::vector<std::string> as(std::vector<std::string> argv) const {
    if (owner_ == 0) return argv;
    const std::string id = std::to_string(owner_);
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + id,  "--regid=" + id,
                                    "--clear-groups",   "--no-new-privs", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  uid_t owner_;
  std::string copy_;  // the copy's folder, the owner's
};

// Each "-----BEGIN CERTIFICATE-----" block of `pem`.
std::vector<std::string> pemBlocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    blocks.emplace_back(pem.substr(at, end + kEnd.size() - at));
    blocks.back() += '\n';
    at = end + kEnd.size();
  }
  return blocks;
}

// Copies the certificates of the person's store (a folder holding cert9.db, open at
// `person`, named `name`) with their trust into the new store `own`. The trust flag
// that says a private key goes with a certificate is dropped: none does here. A
// certificate that cannot be copied is left out and logged; the others still are.
base::Status copyCertificates(int person, const std::string& name, const std::string& own) {
  auto reader = StoreReader::open(person, name);
  if (!reader) return base::fail(reader.error());
  auto listing = reader->certutil({"-L"});
  if (!listing) return base::fail(listing.error());
  std::set<std::string> copied;
  for (StoredCertificate cert : parseCertificateList(*listing)) {
    if (!copied.insert(cert.nickname).second) continue;  // one name, several certificates
    std::erase(cert.trust, 'u');
    auto pem = reader->certutil({"-L", "-n", cert.nickname, "-a"});
    if (!pem) {
      base::logf("webhost: read the certificate \"%s\": %s", cert.nickname, pem.error().message());
      continue;
    }
    for (const std::string& block : pemBlocks(*pem)) {
      auto added =
          certutil({"-A", "-d", "sql:" + own, "-n", cert.nickname, "-t", cert.trust, "-a"}, block);
      if (!added) {
        base::logf("webhost: hand the certificate \"%s\" over to the browser: %s", cert.nickname,
                   added.error().message());
      }
    }
  }
  return {};
}

// A folder of the browser's home: root's, which the browser's user may read and enter.
base::Status makeHomeFolder(const std::string& folder, int browserUser) {
  if (::mkdir(folder.c_str(), 0750) != 0) {
    return base::fail(base::Error::fromErrno("make " + folder, errno));
  }
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchown(fd.get(), 0, static_cast<gid_t>(browserUser)) != 0 ||
      ::fchmod(fd.get(), 0750) != 0) {
    return base::fail(base::Error::fromErrno("prepare " + folder, errno));
  }
  return {};
}

base::Status buildBrowserHome(const std::string& home, const std::string& personStore,
                              int browserUser) {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (ec) return base::fail(fmt::format("remove {}: {}", home, ec.message()));
  const std::string store = home + "/.pki/nssdb";
  for (const std::string& folder : {home, home + "/.pki", store}) {
    if (auto made = makeHomeFolder(folder, browserUser); !made) return made;
  }
  // A store of its own, with no password: the browser asks for none.
  if (auto made = certutil({"-N", "-d", "sql:" + store, "--empty-password"}); !made) {
    return base::fail(made.error());
  }
  base::Status copied;
  if (!personStore.empty()) {
    base::UniqueFd person(
        ::open(personStore.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (person.valid() && ::fstatat(person.get(), "cert9.db", &st, 0) == 0) {
      copied = copyCertificates(person.get(), personStore, store);
    }
  }
  // The browser opens its store to write, or not at all, so both databases are its to
  // write; the folders stay the program's, so it adds no file and no link to them.
  for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt"}) {
    const std::string path = store + "/" + file;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const mode_t mode = std::string_view(file) == "pkcs11.txt" ? 0640 : 0660;
    if (fd.valid() && (::fchown(fd.get(), 0, static_cast<gid_t>(browserUser)) != 0 ||
                       ::fchmod(fd.get(), mode) != 0)) {
      return base::fail(base::Error::fromErrno("prepare " + path, errno));
    }
  }
  return copied;
}

}  // namespace

std::optional<std::string> environmentValue(const std::vector<std::string>& env,
                                            std::string_view name) {
  for (const auto& entry : env) {
    if (setsVariable(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void setEnvironmentValue(std::vector<std::string>& env, std::string_view name,
                         const std::string& value) {
  std::erase_if(env, [&](const std::string& entry) { return setsVariable(entry, name); });
  env.push_back(std::string(name) + "=" + value);
}

int browserUserOutside() {
  static const int chosen = [] {
    for (int uid = kFirstBrowserUserOutside; uid < kFirstBrowserUserOutside + 16; ++uid) {
      passwd account{};
      passwd* foundAccount = nullptr;
      group team{};
      group* foundGroup = nullptr;
      char buffer[16384];
      if (::getpwuid_r(static_cast<uid_t>(uid), &account, buffer, sizeof buffer, &foundAccount) !=
              0 ||
          foundAccount != nullptr) {
        continue;
      }
      if (::getgrgid_r(static_cast<gid_t>(uid), &team, buffer, sizeof buffer, &foundGroup) != 0 ||
          foundGroup != nullptr) {
        continue;
      }
      base::serveBrowserUser(uid);
      return uid;
    }
    return -1;
  }();
  return chosen;
}

base::Result<BrowserUser> browserUserForLaunch(std::string_view which) {
  if (::geteuid() != 0) return BrowserUser{};
  const int outside = browserUserOutside();
  if (outside < 0) {
    return base::fail(fmt::format(
        "{} cannot run as a user of its own: every user set aside for the browsers has an "
        "account or a group on this computer",
        which));
  }
  // Whether this computer makes user namespaces at all is found by making one, just as
  // the browser's is made but without its folders.
  base::SpawnOptions probe;
  probe.argv = {"/bin/true"};
  probe.asUser = outside;
  probe.userNamespaceUid = kBrowserUserInside;
  auto tried = base::Process::spawn(probe);
  if (tried) {
    tried->wait();
    return BrowserUser{outside, false};
  }
  if (tried.error().is(base::kNoUserNamespace)) {
    base::logf("webhost: %s; %s runs as root without its sandbox", tried.error().message(), which);
    return BrowserUser{-1, true};
  }
  return base::fail(base::Error::wrap(
      fmt::format("{} cannot run as a user of its own: {}", which, tried.error().message()),
      tried.error()));
}

std::string browserHomeFor(const std::string& profileDir) { return profileDir + "-home"; }

base::Status giveToBrowserUser(const std::string& folder, int browserUser) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return base::fail(base::Error::fromErrno("give " + folder + " to the browser", errno));
  }
  return giveFolder(dir.get(), folder, static_cast<uid_t>(browserUser), 0);
}

base::Status runAsBrowserUser(base::SpawnOptions& options, int browserUser,
                              const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (auto given = giveToBrowserUser(folder, browserUser); !given) return given;
  }
  options.asUser = browserUser;
  options.reachableFolders = folders;
  if (!folders.empty()) {
    const std::string home = browserHomeFor(folders.front());
    struct stat st {};
    if (::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      options.reachableFolders.push_back(home);
    }
  }
  options.userNamespaceUid = kBrowserUserInside;
  return {};
}

void handOverTrustedCertificates(std::vector<std::string>& env, const std::string& profileDir,
                                 int browserUser) {
  if (profileDir.empty() || browserUser < 0) return;
  std::string personStore;
  if (auto home = environmentValue(env, "HOME"); home && !home->empty()) {
    personStore = *home + "/.pki/nssdb";
  }
  const std::string home = browserHomeFor(profileDir);
  auto built = buildBrowserHome(home, personStore, browserUser);
  if (!built) {
    base::logf("webhost: the browser trusts none of the certificates the person added: %s",
               built.error().message());
  }
  struct stat st {};
  if (::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    setEnvironmentValue(env, "HOME", home);
  }
}

std::vector<StoredCertificate> parseCertificateList(std::string_view listing) {
  // Each line: the nickname, blanks, then the trust, three fields of flags.
  auto isTrust = [](std::string_view word) {
    return std::count(word.begin(), word.end(), ',') == 2 &&
           word.find_first_not_of("pPcCTuw,") == std::string_view::npos;
  };
  std::vector<StoredCertificate> found;
  while (!listing.empty()) {
    const size_t newline = std::min(listing.find('\n'), listing.size());
    const std::string_view line = base::trimSpace(listing.substr(0, newline));
    listing.remove_prefix(std::min(newline + 1, listing.size()));
    const size_t blank = line.find_last_of(" \t");
    if (blank == std::string_view::npos) continue;
    const std::string_view trust = line.substr(blank + 1);
    const std::string_view nickname = base::trimSpace(line.substr(0, blank));
    if (nickname.empty() || !isTrust(trust)) continue;
    found.push_back({std::string(nickname), std::string(trust)});
  }
  return found;
}

}  // namespace rizodiv::webhost
