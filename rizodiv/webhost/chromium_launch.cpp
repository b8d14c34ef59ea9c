#include "rizodiv/webhost/chromium_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/dialogs.h"
#include "platform/display.h"
#include "platform/notifier.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::webhost {

LaunchSettings launchSettingsForThisComputer() {
  LaunchSettings settings;
  settings.headless = !platform::displayAnswers();
  return settings;
}

void disableBrowserFeatures(std::vector<std::string>& args, std::string_view features) {
  for (auto& arg : args) {
    if (arg.starts_with("--disable-features=")) arg.append(",").append(features);
  }
}

std::vector<std::string> chromiumArguments(const LaunchSettings& s) {
  std::vector<std::string> args = {
      s.binary,
      "--remote-debugging-pipe",
      "--user-data-dir=" + s.userDataDir,
      // A profile of its own that no person set up: no welcome pages, no questions.
      "--no-first-run",
      "--no-default-browser-check",
      // The profile keeps nothing in the desktop's keyring: a keyring without a
      // default collection would hold the window behind a "choose a password"
      // question, and the profile stores no password anyway.
      "--password-store=basic",
  };
  // A size given on the command line would open the window at that size, not
  // maximised.
  if (s.headless || !s.startMaximised) {
    args.push_back(fmt::format("--window-size={},{}", s.width, s.height));
  }
  // The browser asks nothing of any server on its own: only what the page asks for
  // leaves it. (The page's origin has no server anywhere: the host answers or fails
  // every request to its host name itself, whatever the port, so none reaches a
  // listener on this computer.)
  args.insert(args.end(), std::begin(kQuietBrowserSwitches), std::end(kQuietBrowserSwitches));
  if (!s.userDataDir.empty()) {
    args.push_back("--gaia-config=" + s.userDataDir + "/" + kSignInConfigFile);
  }
  if (s.noSandbox) args.push_back("--no-sandbox");
  if (s.headless) args.push_back("--headless");
  if (s.darkTheme) args.push_back("--force-dark-mode");
  if (s.fakeMediaDevices) args.push_back("--use-fake-device-for-media-stream");
  if (s.testServiceOnLoopback) {
    args.push_back("--ignore-certificate-errors");
    disableBrowserFeatures(args, "LocalNetworkAccessChecks");
  }
  if (s.noAddressBarPopup || s.headless) disableBrowserFeatures(args, kAddressBarPopupFeatures);
  if (s.debuggingPort >= 0) {
    args.push_back("--remote-debugging-address=127.0.0.1");
    args.push_back(fmt::format("--remote-debugging-port={}", s.debuggingPort));
  }
  if (s.framesInOneProcess) args.push_back("--disable-site-isolation-trials");
  // With a display the window is an app window (no tab strip, no address bar). It
  // starts on a page of its own that asks nothing of any server: the host navigates
  // it to the page's origin once it is listening for that origin's requests. The
  // browser shows the window as it creates it, before any page of ours can load into
  // it: it shows it maximised at once, and in the page's colours.
  if (!s.headless) {
    if (s.startMaximised) args.push_back("--start-maximized");
    args.push_back("--app=" + appWindowStart(s.title, s.background));
  } else {
    args.push_back("about:blank");
  }
  return args;
}

std::string appWindowStart(std::string_view title, std::string_view background) {
  std::string page = "<!doctype html><title>" + base::htmlEscape(title) + "</title>";
  if (!background.empty()) {
    page += "<style>html{background:" + base::htmlEscape(background) + "}</style>";
  }
  // A data address carries its page percent-encoded: nothing in it can end the
  // address or start its fragment.
  std::string out = "data:text/html,";
  for (unsigned char c : page) {
    if (std::isalnum(c) || std::string_view("<>/=!{}:").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// The folder `name` of the folder open at `dir`, open for reading; made when missing.
// Whatever else stands there (a link, a file) is removed first: the folder is never
// reached through a link, whatever the name comes to mean meanwhile.
base::Result<base::UniqueFd> openOwnFolder(int dir, const std::string& dirName,
                                           const std::string& name) {
  const std::string path = dirName + "/" + name;
  // A few rounds: another process may change the name between the steps.
  for (int round = 0; round < 8; ++round) {
    base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno == ENOENT) {
      if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(base::Error::fromErrno("make " + path, errno));
      }
    } else if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::fail(base::Error::fromErrno("remove " + path, errno));
      }
    } else {
      return base::fail(base::Error::fromErrno("open " + path, errno));
    }
  }
  return base::fail(base::Error::fromErrno("open " + path, EAGAIN));
}

// The content of the file `name` of the folder open at `dir`: only a plain file of one
// name, never one reached through a link nor another name of a file elsewhere.
std::optional<std::string> readOwnFile(int dir, const std::string& name, size_t cap) {
  base::UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<size_t>(st.st_size) > cap) {
    return std::nullopt;
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > cap) return std::nullopt;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// A profile's preferences stay well under this.
constexpr size_t kPreferencesCap = 16u << 20;

}  // namespace

base::Status prepareWindowProfile(const std::string& userDataDir) {
  if (userDataDir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(userDataDir, ec);
  if (ec) {
    return base::fail(fmt::format("create the window profile {}: {}", userDataDir, ec.message()));
  }
  // A root program's browser owns its profile and may still run as that user: every
  // step goes from a folder held open, never through a link it left, so that this
  // program neither reads nor writes a file of root's in its place.
  base::UniqueFd profile(
      ::open(userDataDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!profile.valid()) {
    return base::fail(base::Error::fromErrno("open the window profile " + userDataDir, errno));
  }
  auto folder = openOwnFolder(profile.get(), userDataDir, "Default");
  if (!folder) return base::fail(folder.error());
  nlohmann::json prefs = nlohmann::json::object();
  if (auto held = readOwnFile(folder->get(), "Preferences", kPreferencesCap)) {
    prefs = nlohmann::json::parse(*held, nullptr, false);
    // A profile the browser cannot read is one it starts afresh.
    if (!prefs.is_object()) prefs = nlohmann::json::object();
  }
  // The window shows secrets (API keys, sign-in tokens) in password fields; the
  // browser must never offer to keep one, nor fill a form from what it kept.
  prefs["credentials_enable_service"] = false;
  prefs["credentials_enable_autosignin"] = false;
  prefs["profile"]["password_manager_enabled"] = false;
  prefs["profile"]["password_manager_leak_detection"] = false;
  prefs["autofill"]["enabled"] = false;
  prefs["autofill"]["profile_enabled"] = false;
  prefs["autofill"]["credit_card_enabled"] = false;
  // Nobody signs in to the browser itself.
  prefs["signin"]["allowed"] = false;
  if (auto written = base::writePrivateFileAt(
          folder->get(), userDataDir + "/Default", "Preferences",
          prefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      !written) {
    return written;
  }
  // Yet the browser would still fetch the account list of its sign-in at start.
  const nlohmann::json signIn = {{"urls", {{"gaia_url", {{"url", "http://0.0.0.0:9"}}}}}};
  return base::writePrivateFileAt(profile.get(), userDataDir, kSignInConfigFile, signIn.dump());
}

namespace {

struct Pipe {
  base::UniqueFd read, write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno("pipe", errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

}  // namespace

void giveDisplayKey(std::vector<std::string>& env, const std::string& userDataDir) {
  if (userDataDir.empty()) return;
  std::string file;
  if (auto named = environmentValue(env, "XAUTHORITY"); named && !named->empty()) {
    file = *named;
  } else if (auto home = environmentValue(env, "HOME"); home && !home->empty()) {
    file = *home + "/.Xauthority";
  } else {
    return;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  // A display key file holds a few short entries.
  auto key = base::readFileCapped(file, 1 << 20);
  const std::string copy = userDataDir + "/Xauthority";
  if (!key) {
    base::logf("webhost: read the display key %s: %s", file, key.error().message());
    return;
  }
  if (auto written = base::writePrivateFile(copy, *key); !written) {
    base::logf("webhost: copy the display key: %s", written.error().message());
    return;
  }
  setEnvironmentValue(env, "XAUTHORITY", copy);
}

void keepBrowserFilesInProfile(std::vector<std::string>& env, const std::string& userDataDir,
                               bool ownRuntime) {
  if (userDataDir.empty()) return;
  // The browser keeps its crash reports in its default profile's folder, whatever
  // profile it runs on: ~/.config/chromium unless this names another.
  setEnvironmentValue(env, "CHROME_CONFIG_HOME", userDataDir);
  // Without a runtime folder, the settings store the toolkit reads keeps its runtime
  // file in ~/.cache.
  if (ownRuntime || !environmentValue(env, "XDG_RUNTIME_DIR")) {
    setEnvironmentValue(env, "XDG_RUNTIME_DIR", userDataDir);
  }
  // The browser makes the folder of its single-instance socket in its temporary
  // folder, and one ended at once (killed, or the computer stopping) leaves it there.
  // Its profile takes that folder wherever the socket's path fits a Unix socket
  // address, so nothing of it stays outside the program's folders. Where it does not
  // fit, a browser of its own user, who cannot write the temporary folder of ours
  // (root's own, or a private one) and would not start, takes the system's shared one.
  constexpr std::string_view kSocketInTemp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
  const bool fits = userDataDir.size() + kSocketInTemp.size() < sizeof(sockaddr_un{}.sun_path);
  if (fits) {
    setEnvironmentValue(env, "TMPDIR", userDataDir);
  } else if (ownRuntime) {
    setEnvironmentValue(env, "TMPDIR", "/tmp");
  }
}

// The last bytes the browser wrote on its standard error, read on a thread of
// its own until every process of the browser has closed the stream.
struct BrowserProcess::ErrorTail {
  std::mutex mu;
  std::string kept;
  bool done = false;
  std::condition_variable finished;

  static std::shared_ptr<ErrorTail> keep(base::UniqueFd stream) {
    auto tail = std::make_shared<ErrorTail>();
    if (!stream.valid()) {
      tail->done = true;
      return tail;
    }
    std::thread([tail, stream = std::move(stream)] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(tail->mu);
        tail->kept.append(buffer, static_cast<size_t>(n));
        if (tail->kept.size() > kKeptErrorBytes) {
          tail->kept.erase(0, tail->kept.size() - kKeptErrorBytes);
        }
      }
      std::lock_guard lock(tail->mu);
      tail->done = true;
      tail->finished.notify_all();
    }).detach();
    return tail;
  }

  // What was kept, once the stream ended or `wait` passed; the last lines only,
  // a cut first line dropped.
  std::string lastLines(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    finished.wait_for(lock, wait, [&] { return done; });
    std::string text = kept;
    if (text.size() == kKeptErrorBytes) {
      if (const size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    }
    return std::string(base::trimSpace(text));
  }
};

base::Result<BrowserProcess> BrowserProcess::launch(const LaunchSettings& settings) {
  if (auto prepared = prepareWindowProfile(settings.userDataDir); !prepared) {
    return std::unexpected(prepared.error());
  }
  auto toBrowser = makePipe();
  if (!toBrowser) return std::unexpected(toBrowser.error());
  auto fromBrowser = makePipe();
  if (!fromBrowser) return std::unexpected(fromBrowser.error());

  LaunchSettings running = settings;
  if (!settings.noSandbox) {
    auto user = browserUserForLaunch("the window's browser");
    if (!user) return base::fail(user.error());
    running.browserUser = user->outside;
    running.noSandbox = user->noSandbox;
  }

  base::SpawnOptions options;
  options.argv = chromiumArguments(running);
  // The browser talks a lot on its standard streams; only the end of what it says
  // on its error stream is kept, for the log should it end unasked.
  options.stdinMode = options.stdoutMode = base::StdioMode::kNull;
  options.stderrMode = base::StdioMode::kPipe;
  // The DevTools pipe: the browser reads commands on 3 and answers on 4.
  options.extraFds = {toBrowser->read.get(), fromBrowser->write.get()};
  // A group of its own, so that ending it reaches every helper it started.
  options.newProcessGroup = true;
  // Where this login has no session bus, the browser launches none of its own.
  options.env = platform::desktopChildEnvironment();
  const bool ownUser = running.browserUser >= 0;
  if (ownUser && !running.headless) giveDisplayKey(*options.env, running.userDataDir);
  if (ownUser) handOverTrustedCertificates(*options.env, running.userDataDir, running.browserUser);
  keepBrowserFilesInProfile(*options.env, running.userDataDir, ownUser);
  if (ownUser) {
    if (auto given = runAsBrowserUser(options, running.browserUser, {running.userDataDir});
        !given) {
      return std::unexpected(given.error());
    }
  }
  auto child = base::Process::spawn(options);
  if (!child) {
    return base::fail(base::Error::wrap(
        fmt::format("start the browser {}: {}", settings.binary, child.error().message()),
        child.error()));
  }
  BrowserProcess browser;
  browser.settings_ = std::move(running);
  browser.errors_ = ErrorTail::keep(std::move(child->stderrFd()));
  browser.process_.emplace(std::move(*child));
  browser.transport_ = std::make_unique<base::PipeTransport>(std::move(toBrowser->write),
                                                             std::move(fromBrowser->read));
  return browser;
}

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : settings_(std::move(other.settings_)),
      process_(std::move(other.process_)),
      ended_(other.ended_),
      errors_(std::move(other.errors_)),
      transport_(std::move(other.transport_)) {
  other.process_.reset();
}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
  if (this != &other) {
    kill();
    settings_ = std::move(other.settings_);
    process_ = std::move(other.process_);
    other.process_.reset();
    ended_ = other.ended_;
    errors_ = std::move(other.errors_);
    transport_ = std::move(other.transport_);
  }
  return *this;
}

BrowserProcess::~BrowserProcess() { kill(); }

pid_t BrowserProcess::pid() const { return process_ ? process_->pid() : -1; }

bool BrowserProcess::waitFor(std::chrono::milliseconds timeout) {
  if (!process_) return true;
  if (ended_) return true;
  ended_ = process_->waitFor(timeout);
  return ended_.has_value();
}

std::string BrowserProcess::howItEnded() {
  if (!ended_) return {};
  std::string how = ended_->text();
  // Its helpers hold the stream a moment longer than the browser's own process.
  const std::string said = errors_ ? errors_->lastLines(std::chrono::seconds(2)) : std::string();
  if (!said.empty()) how += "; the end of its error output:\n" + said;
  return how;
}

void BrowserProcess::kill() {
  if (!process_) return;
  // The group outlives the browser's own process when a helper lingers.
  (void)process_->killGroup(SIGKILL);
  process_->wait();
  process_.reset();
}

base::Result<int> readDevToolsPort(const std::string& userDataDir,
                                   std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(userDataDir + "/DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) return port;
    if (std::chrono::steady_clock::now() >= until) {
      return base::fail("the browser opened no DevTools port in " + userDataDir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace rizodiv::webhost
