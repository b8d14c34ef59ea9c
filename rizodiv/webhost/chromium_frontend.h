// The window host on Debian's Chromium, driven over the DevTools protocol on a private
// pipe: it serves the embedded page under the start origin from memory, carries the
// page's calls through the bridge origin gate to the bound methods (each on a task of
// its own) and the answers and UI events back, keeps the window's state, and runs the
// single-instance mechanism. With no display the browser runs headless.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/devtools.h"
#include "base/task_runner.h"
#include "platform/clipboard.h"
#include "platform/notifier.h"
#include "platform/screens.h"
#include "rizodiv/webhost/bridge.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "rizodiv/webhost/dialogs.h"
#include "rizodiv/webhost/frontend.h"
#include "rizodiv/webhost/page_delivery.h"
#include "rizodiv/webhost/window_model.h"

namespace rizodiv::webhost {

class SingleInstance;

struct HostSettings {
  // Browser switches beyond those the window options decide.
  LaunchSettings launch = launchSettingsForThisComputer();
  // Where the single-instance lock and socket live.
  std::string runtimeDir;
  // Take SIGINT and SIGTERM as quit (they must be blocked in every thread).
  bool handleSignals = true;
  // The browser ended on its own, after the error box was shown. Default: end the
  // process with status 255, without the shutdown callback, as nothing can be shown
  // any more.
  std::function<void(const base::Error&)> onBrowserGone;
  // Where the dialogs come from; zenity when a display exists, else none.
  std::optional<HostDialogs> dialogs;
  // The desktop's screens and clipboard; those of this session when null.
  std::shared_ptr<platform::Screens> screens;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Tests: runs after each completed top-level navigation, after the page-ready callback
  // was started.
  std::function<void()> onPageReady;
  // Tests: runs on the window's set-up thread just before a new window is sent to the
  // page (a page that takes its time to come).
  std::function<void()> beforePageNavigation;
  // Where a window that cannot open is told; null: the desktop's notifications.
  std::shared_ptr<platform::Notifier> notifier;
};

// Tells the person that the window could not open, away from the caller's thread:
// a desktop notification, else a box (with no session bus there are no
// notifications), else one line in the log. A box still open is closed by end().
class WindowNotice {
 public:
  WindowNotice(std::shared_ptr<platform::Notifier> notifier, HostDialogs dialogs);
  ~WindowNotice() { end(); }
  WindowNotice(const WindowNotice&) = delete;
  WindowNotice& operator=(const WindowNotice&) = delete;

  // `why` completes "The window could not open (...)"; a box carries `title`.
  void tell(const std::string& title, const std::string& why);
  void end();

 private:
  struct Shared;
  std::shared_ptr<platform::Notifier> notifier_;
  HostDialogs dialogs_;
  std::shared_ptr<Shared> shared_;
};

class ChromiumFrontend : public Frontend {
 public:
  explicit ChromiumFrontend(HostSettings settings);
  ~ChromiumFrontend() override;

  // Runs until quit. Returns at once, with ok, when another instance with the same
  // identity was told to come to the front (the process should then exit with 0).
  base::Status run(const Options& options);

  void emitEvent(const std::string& name, const nlohmann::ordered_json& payload) override;
  void show() override;
  void hide() override;
  void unminimise() override;
  void quit() override;
  // Only http and https URLs, in the desktop's default browser.
  base::Status openURL(const std::string& url) override;

  void setMediaOrigins(const std::vector<std::string>& origins) override;
  // The portal's cache storage and service workers; the count is of the caches the
  // page's session saw for the origin, since the browser reports no count itself.
  void installPortalSessionScript(const std::string& text) override { installFrameScript(0, text); }
  void installPortalSidebarScript(const std::string& text) override { installFrameScript(1, text); }
  int64_t clearPortalCache(const std::string& origin, base::Duration limit) override;
  // The browser's main process, which owns every window the page shows.
  std::vector<uint32_t> windowProcesses() override;
  bool showsWindow() const override { return !settings_.launch.headless; }

  base::Result<std::string> messageDialog(const MessageDialogOptions& o) override {
    return dialogs_.messageDialog(o);
  }
  base::Result<std::string> openDirectoryDialog(const FileDialogOptions& o) override {
    return dialogs_.openDirectoryDialog(o);
  }
  base::Result<std::string> openFileDialog(const FileDialogOptions& o) override {
    return dialogs_.openFileDialog(o);
  }
  base::Result<std::vector<std::string>> openMultipleFilesDialog(
      const FileDialogOptions& o) override {
    return dialogs_.openMultipleFilesDialog(o);
  }
  base::Result<std::string> saveFileDialog(const FileDialogOptions& o) override {
    return dialogs_.saveFileDialog(o);
  }

  // Asks the browser where the window is, so the screen it is on is marked current.
  platform::ScreenList screenGetAll() override;
  base::Result<std::string> clipboardGetText() override { return clipboard_->getText(); }
  base::Status clipboardSetText(const std::string& text) override {
    return clipboard_->setText(text);
  }

  // The DevTools port opened for tests, 0 when none.
  int debuggingPort() const { return debuggingPort_.load(); }
  bool forwardedToFirstInstance() const { return forwarded_; }
  // The browser started and the program's callbacks ran (or run).
  bool started() const { return started_; }

 private:
  // Starts the browser and, on a thread of its own, the conversation that sets its
  // window up: nothing waits for a browser that is slow to answer or never does.
  base::Status openWindow();
  std::string profileFolder() const;
  base::Status launchBrowser();
  base::Status setUpWindow(const std::shared_ptr<base::DevToolsClient>& client);
  // Cuts a set-up still running short (its browser is ended) and waits for its thread.
  void endWindowSetUp();
  // The set-up failed: the program runs on without a window and says so.
  void windowFailed(const base::Error& why);
  void stopBrowser();
  base::Status attachPage(const std::shared_ptr<base::DevToolsClient>& client);
  void attachChild(const std::shared_ptr<base::DevToolsClient>& client,
                   const std::string& sessionId);
  // Follows the frames and workers a session attaches, and forgets them when they go.
  // `appFrames`: the children are the app page's own frames and workers; else they
  // belong to a guarded target and are guarded in turn.
  void watchChildren(const std::shared_ptr<base::DevToolsClient>& client,
                     const std::string& sessionId, bool appFrames);
  // Every target the browser has or opens besides the app's page (popups, service
  // and shared workers), and theirs in turn: none of them may load the start origin.
  void guardTargets(const std::shared_ptr<base::DevToolsClient>& client);
  void guardTarget(const std::shared_ptr<base::DevToolsClient>& client, const nlohmann::json& info);
  // Fails, in the browser, a request to the start origin that the host does not answer.
  void refuseStartOriginRequests(const std::shared_ptr<base::DevToolsClient>& client,
                                 const std::string& sessionId);
  void onBindingCalled(const nlohmann::json& params);
  void onRequestPaused(const nlohmann::json& params);
  void onPageLoaded();
  // `mustShow`: a window brought to the front that then shows nothing is replaced by a
  // new one.
  void applyWindow(std::optional<WindowState> state, bool bringToFront, WindowState before,
                   bool mustShow = false);
  // A state asked for before the window manager has taken the window is lost; the
  // first state is asked again until the browser reports it, for a few seconds.
  void settleFirstState(WindowState wanted);
  // Runs one operation of the window model and applies what it decided.
  void changeWindow(std::optional<WindowState> (WindowModel::*op)());
  // What carries UI events and call results to the page of `session`.
  static std::shared_ptr<PageDelivery> newPageDelivery(
      const std::shared_ptr<base::DevToolsClient>& client, const std::string& session);
  void wake();

  void applyPermissions(const std::shared_ptr<base::DevToolsClient>& client,
                        const std::vector<std::string>& revoked);
  // Frame scripts: slot 0 the portal session script, slot 1 the sidebar script.
  void installFrameScript(size_t slot, const std::string& text);
  // Keeps the identifier of a frame script added to `sessionId`, or removes the script
  // again when it is no longer current.
  void rememberFrameScript(const std::string& sessionId, size_t slot, const std::string& text,
                           const nlohmann::json& added);

  HostSettings settings_;
  HostDialogs dialogs_;
  std::shared_ptr<platform::Screens> screens_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  Options options_;
  std::string signInScript_;
  std::shared_ptr<const Bindings> bindings_;
  std::vector<std::string> boundNames_;
  base::TaskRunner calls_;
  // Changes of the window's state, one at a time.
  base::TaskRunner windowChanges_;
  RuntimeContextPtr runtime_;
  std::unique_ptr<SingleInstance> singleInstance_;
  int wakeFd_ = -1;
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> browserClosed_{false};
  std::atomic<bool> relaunchRequested_{false};
  std::atomic<int> debuggingPort_{0};
  std::atomic<uint64_t> browserGeneration_{0};
  bool forwarded_ = false;
  bool started_ = false;

  // Owned by the run() thread; others reach the browser only through `client_`.
  std::optional<BrowserProcess> browser_;
  // browser_'s pid for other threads; 0 while none runs.
  std::atomic<pid_t> browserPid_{0};

  std::mutex mu_;  // guards every member below; never held across a wait for the browser
  std::shared_ptr<base::DevToolsClient> client_;
  std::string pageSession_;
  // The page session's delivery; replaced with the session, dropped with the browser.
  std::shared_ptr<PageDelivery> delivery_;
  std::string pageTarget_;
  // Why the current browser's DevTools connection ended, once it has.
  std::string browserClosedWhy_;
  int64_t windowId_ = -1;
  std::string mainFrameId_;
  std::map<std::string, std::string> frameUrls_;  // frame id -> document URL
  std::map<int64_t, std::string> contextFrames_;  // main-world context id -> frame id
  // Frames whose next document the host has just served, and frames whose current
  // document it served: the bridge trusts only the latter.
  std::set<std::string> servingFrames_;
  std::set<std::string> servedFrames_;
  WindowModel model_;
  bool pageClosedByPerson_ = false;
  std::vector<std::string> mediaOrigins_;  // lower-cased web origins
  // The microphone header the page's current document was served with; empty before.
  std::string servedMediaPolicy_;
  static constexpr size_t kFrameScriptSlots = 2;
  std::array<std::string, kFrameScriptSlots> frameScripts_;
  // session id -> the identifiers of its added frame scripts, per slot
  std::map<std::string, std::array<std::string, kFrameScriptSlots>> frameScriptIds_;
  // session id -> the event subscriptions that follow its children
  std::map<std::string, std::vector<uint64_t>> childSubscriptions_;

  // Last, so that it ends first: it reads the members above.
  std::jthread windowSettle_;

  // The window's set-up (openWindow); its result is read once `windowSetUpDone_`.
  std::thread windowSetUp_;
  std::shared_ptr<base::DevToolsClient> setUpClient_;
  std::atomic<bool> windowSetUpDone_{false};
  base::Status windowSetUpResult_;
  WindowNotice notice_;
};

}  // namespace rizodiv::webhost
