// The window framework as the rest of the program sees it: the window options, the
// three lifecycle callbacks, and the operations the program calls on a running
// window (emit a UI event, show, hide, quit, open a URL in the default browser).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/screens.h"
#include "rizodiv/webhost/bridge.h"
#include "rizodiv/webhost/dialogs.h"
#include "rizodiv/webhost/single_instance.h"

namespace rizodiv::webhost {

class Frontend {
 public:
  virtual ~Frontend() = default;
  // Delivers a UI event to the page's current listeners; dropped when none listen.
  virtual void emitEvent(const std::string& name, const nlohmann::ordered_json& payload) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimise() = 0;
  // Ends the run: the start-up context ends, then the shutdown callback runs.
  virtual void quit() = 0;
  virtual base::Status openURL(const std::string& url) = 0;
  // Whether the page is in a window on the person's display, rather than in a
  // browser nobody sees.
  virtual bool showsWindow() const { return false; }

  // The origins whose pages may use the microphone (the cloud portal and the protected
  // local origin); every other origin is refused every permission.
  virtual void setMediaOrigins(const std::vector<std::string>& origins) { (void)origins; }

  // Removes the cached pages of `origin` (its cache storage and service workers, never
  // its local storage or cookies) within `limit`: the count of records removed, or
  // kPortalCacheNoAnswer, kPortalCacheNoWebView, or another negative value when the
  // host cannot clear them.
  static constexpr int64_t kPortalCacheNoAnswer = -1;
  static constexpr int64_t kPortalCacheNoWebView = -2;
  static constexpr int64_t kPortalCacheUnsupported = -3;
  virtual int64_t clearPortalCache(const std::string& origin, base::Duration limit) {
    (void)origin, (void)limit;
    return kPortalCacheUnsupported;
  }

  // Scripts that run at the start of every document of the app page's frames (each
  // script checks for itself where it runs); empty text removes the script. A host
  // that cannot add such scripts ignores them.
  virtual void installPortalSessionScript(const std::string& text) { (void)text; }
  virtual void installPortalSidebarScript(const std::string& text) { (void)text; }

  // Dialogs. A host that cannot ask answers an error, which callers take as a refusal.
  virtual base::Result<std::string> messageDialog(const MessageDialogOptions& options) {
    (void)options;
    return base::fail("cannot ask: no window on this computer");
  }
  virtual base::Result<std::string> openDirectoryDialog(const FileDialogOptions& options) {
    (void)options;
    return base::fail("cannot ask: no window on this computer");
  }
  virtual base::Result<std::string> openFileDialog(const FileDialogOptions& options) {
    (void)options;
    return base::fail("cannot ask: no window on this computer");
  }
  virtual base::Result<std::vector<std::string>> openMultipleFilesDialog(
      const FileDialogOptions& options) {
    (void)options;
    return base::fail("cannot ask: no window on this computer");
  }
  virtual base::Result<std::string> saveFileDialog(const FileDialogOptions& options) {
    (void)options;
    return base::fail("cannot ask: no window on this computer");
  }

  // The monitors, with the one the window is on marked current; screens that could not
  // be read are listed empty beside an error.
  virtual platform::ScreenList screenGetAll() {
    return {{}, base::fail("no screens: no window on this computer")};
  }
  // The desktop clipboard's text ("" when it holds none), and replacing it.
  virtual base::Result<std::string> clipboardGetText() {
    return base::fail("no clipboard: no window on this computer");
  }
  virtual base::Status clipboardSetText(const std::string& text) {
    (void)text;
    return base::fail("no clipboard: no window on this computer");
  }
  // The processes that draw this window host's windows (beside this one).
  virtual std::vector<uint32_t> windowProcesses() { return {}; }
};

// A window host as the rest of the program holds it. Background work can outlive the
// host it was started with (a portal check that answers after the quit), so the host
// detaches when its run ends: a call already inside finishes first, and a call that
// comes later reaches a host with no window, which does nothing or answers that there
// is none. Copies share the detachment.
class FrontendRef {
 public:
  // One call into the host; the host cannot detach while it lasts.
  class Use {
   public:
    Use(Use&& other) noexcept;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use();
    Frontend* operator->() const { return host_; }
    Frontend& operator*() const { return *host_; }
    Frontend* get() const { return host_; }

   private:
    friend class FrontendRef;
    struct State;
    Use(std::shared_ptr<State> state, Frontend* host);
    std::shared_ptr<State> state_;
    Frontend* host_;
  };

  FrontendRef() = default;
  FrontendRef(Frontend* host);  // NOLINT(google-explicit-constructor): a host is a ref
  FrontendRef& operator=(Frontend* host);

  // Whether the host is still attached (a call may still find it gone).
  explicit operator bool() const;
  bool operator==(std::nullptr_t) const { return !static_cast<bool>(*this); }
  // Whether `host` is the attached host.
  bool operator==(const Frontend* host) const;

  Use use() const;
  Use operator->() const { return use(); }

  // Called by the host as its run ends, before it is destroyed: later calls reach no
  // window; waits for calls already inside. A call that stays inside longer than a
  // quit may wait ends the program, as every other part of a quit does.
  void detach() const;

 private:
  std::shared_ptr<Use::State> state_;
};

// The application context handed to the callbacks: it ends when the program quits
// and carries the window operations.
struct RuntimeContext {
  base::ContextPtr ctx;
  FrontendRef frontend;
};
using RuntimeContextPtr = std::shared_ptr<RuntimeContext>;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class WindowStartState { Normal, Maximised };

struct Options {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  WindowStartState startState = WindowStartState::Normal;
  Rgba background;
  bool hideOnClose = false;
  bool darkTheme = false;
  std::string userDataFolder;  // "" = the host's default
  std::string singleInstanceId;
  // The command line after the program name, handed to the running instance by a
  // second launch.
  std::vector<std::string> args;
  // The embedded folder served at the start origin.
  std::string assetRoot = "frontend/dist/";
  // The page's `App` methods; none when null.
  std::shared_ptr<const Bindings> bindings;
  std::function<void(RuntimeContextPtr)> onStartup;
  std::function<void(RuntimeContextPtr)> onDomReady;
  std::function<void(RuntimeContextPtr)> onShutdown;
  std::function<void()> onSecondInstanceLaunch;
};

// Runs the window host until the program quits: Chromium when it is installed, else
// the host without a window.
base::Status run(const Options& options);

// Runs `modes` under the single-instance lock of `options.singleInstanceId` (none when
// empty), held whichever mode `modes` picks. A later launch with the same identity
// asks the first to come to the front and returns ok at once without running `modes`;
// when the first shows no window and this launch can show one (`launch`), the first
// ends and this launch runs `modes` in its place.
base::Status runAsOneInstance(const Options& options, const std::string& runtimeDir,
                              const std::function<base::Status(const Options&)>& modes,
                              SingleInstanceLaunch launch = {});

}  // namespace rizodiv::webhost
