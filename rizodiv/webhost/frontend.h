// The window framework as the rest of the program sees it: the window options, the
// three lifecycle callbacks, and the operations the program calls on a running
// window (emit a UI event, show, hide, quit, open a URL in the default browser).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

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
};

// The application context handed to the callbacks: it ends when the program quits
// and carries the window operations.
struct RuntimeContext {
  base::ContextPtr ctx;
  Frontend* frontend = nullptr;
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
  std::function<void(RuntimeContextPtr)> onStartup;
  std::function<void(RuntimeContextPtr)> onDomReady;
  std::function<void(RuntimeContextPtr)> onShutdown;
  std::function<void()> onSecondInstanceLaunch;
};

// Runs the window framework until the program quits.
base::Status run(const Options& options);

}  // namespace rizodiv::webhost
