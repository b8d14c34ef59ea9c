#include "rizodiv/webhost/window_model.h"

namespace rizodiv::webhost {

std::string_view browserWindowState(WindowState state) {
  switch (state) {
    case WindowState::Maximised:
      return "maximized";
    case WindowState::Minimised:
      return "minimized";
    case WindowState::Fullscreen:
      return "fullscreen";
    case WindowState::Normal:
      break;
  }
  return "normal";
}

WindowState windowStateFromBrowser(std::string_view name) {
  if (name == "maximized") return WindowState::Maximised;
  if (name == "minimized") return WindowState::Minimised;
  if (name == "fullscreen") return WindowState::Fullscreen;
  return WindowState::Normal;
}

WindowModel::WindowModel(WindowStartState start)
    : start_(start == WindowStartState::Maximised ? WindowState::Maximised : WindowState::Normal) {}

std::optional<WindowState> WindowModel::become(WindowState next) {
  if (next == WindowState::Minimised && state_ != WindowState::Minimised) beforeMinimise_ = state_;
  state_ = next;
  return next;
}

std::optional<WindowState> WindowModel::firstShow(bool fromShow) {
  shown_ = true;
  hidden_ = false;
  WindowState first = start_;
  if (first == WindowState::Minimised && fromShow) first = WindowState::Normal;
  return become(first);
}

std::optional<WindowState> WindowModel::navigationCompleted() {
  bool first = !started_;
  started_ = true;
  if (!first || shown_) return std::nullopt;
  return firstShow(/*fromShow=*/false);
}

std::optional<WindowState> WindowModel::show() {
  if (!shown_) return firstShow(/*fromShow=*/true);
  hidden_ = false;
  if (state_ == WindowState::Minimised) return become(beforeMinimise_);
  return state_;
}

std::optional<WindowState> WindowModel::hide() {
  hidden_ = true;
  if (!shown_) return std::nullopt;
  return become(WindowState::Minimised);
}

std::optional<WindowState> WindowModel::unminimise() {
  if (!shown_ || state_ == WindowState::Fullscreen) return std::nullopt;
  hidden_ = false;
  // Only a minimised window changes: bringing a maximised window to the front (a
  // permission prompt does) must not shrink it.
  if (state_ == WindowState::Minimised) return become(beforeMinimise_);
  return std::nullopt;
}

std::optional<WindowState> WindowModel::maximise() {
  if (!started_) {
    start_ = WindowState::Maximised;
    return std::nullopt;
  }
  if (state_ == WindowState::Fullscreen) return std::nullopt;
  return become(WindowState::Maximised);
}

std::optional<WindowState> WindowModel::minimise() {
  if (!started_) {
    start_ = WindowState::Minimised;
    return std::nullopt;
  }
  return become(WindowState::Minimised);
}

std::optional<WindowState> WindowModel::toggleMaximise() {
  if (!started_ || state_ == WindowState::Fullscreen) return std::nullopt;
  return become(state_ == WindowState::Maximised ? WindowState::Normal : WindowState::Maximised);
}

std::optional<WindowState> WindowModel::fullscreen() {
  if (state_ == WindowState::Fullscreen) return std::nullopt;
  if (!shown_) {
    start_ = WindowState::Fullscreen;
    return std::nullopt;
  }
  beforeFullscreen_ = state_ == WindowState::Minimised ? beforeMinimise_ : state_;
  return become(WindowState::Fullscreen);
}

std::optional<WindowState> WindowModel::unfullscreen() {
  if (state_ != WindowState::Fullscreen) return std::nullopt;
  return become(beforeFullscreen_);
}

void WindowModel::observed(WindowState state) {
  if (state == state_) return;
  become(state);
  if (state != WindowState::Minimised) hidden_ = false;
}

}  // namespace rizodiv::webhost
