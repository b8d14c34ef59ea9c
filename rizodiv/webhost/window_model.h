// The top-level window as a state model over what the browser can do with a window
// (Browser.setWindowBounds): normal, maximised, minimised or full screen. The browser
// has no hidden window, so hiding minimises; it has no minimum size either.
#pragma once

#include <optional>
#include <string_view>

#include "rizodiv/webhost/frontend.h"

namespace rizodiv::webhost {

enum class WindowState { Normal, Maximised, Minimised, Fullscreen };

// The browser's name of a state ("normal", "maximized", "minimized", "fullscreen").
std::string_view browserWindowState(WindowState state);
// The state a browser name stands for; Normal for a name it does not know.
WindowState windowStateFromBrowser(std::string_view name);

// Each operation answers the state the browser window must be put in now, or nothing
// when the window stays as it is. Not thread-safe: the host serialises calls.
class WindowModel {
 public:
  explicit WindowModel(WindowStartState start);

  // The first completed top-level navigation shows the window by its start state;
  // later ones change nothing.
  std::optional<WindowState> navigationCompleted();
  // Shows the window: the first show by the start state (a minimised start restores),
  // later a hidden or minimised window comes back as it was before.
  std::optional<WindowState> show();
  std::optional<WindowState> hide();
  // Restores a minimised window to its earlier state; any other window stays as it
  // is (nothing in full screen either).
  std::optional<WindowState> unminimise();
  // Before the first show these only change the start state.
  std::optional<WindowState> maximise();
  std::optional<WindowState> minimise();
  std::optional<WindowState> toggleMaximise();
  std::optional<WindowState> fullscreen();
  std::optional<WindowState> unfullscreen();
  // The person changed the window (the browser reported its new state).
  void observed(WindowState state);

  bool started() const { return started_; }
  bool shown() const { return shown_; }
  bool hidden() const { return hidden_; }
  WindowState state() const { return state_; }

 private:
  std::optional<WindowState> become(WindowState next);
  std::optional<WindowState> firstShow(bool fromShow);

  WindowState start_;
  WindowState state_ = WindowState::Normal;
  WindowState beforeMinimise_ = WindowState::Normal;
  WindowState beforeFullscreen_ = WindowState::Normal;
  bool started_ = false;
  bool shown_ = false;
  bool hidden_ = false;
};

}  // namespace rizodiv::webhost
