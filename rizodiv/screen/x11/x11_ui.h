// The X11 operator's own thread, on a connection of its own: it hears the
// person's key presses (XInput 2 raw events), holds the panic hotkey (a key
// grab on the root window) and owns the indicator window. Other threads reach
// it only through jobs, run one at a time in the order they were queued.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

// The keys the operator itself sent through XTEST lately. The watch of the
// person's input takes a key event from the XTEST device as the operator's own
// only when it is listed here; every other one (another program injecting, a
// real keyboard) is the person's.
class injectedKeys {
 public:
  // Long enough for a busy machine to deliver the echo; an entry whose echo never
  // comes could only hide another program's XTEST key of the same code meanwhile.
  explicit injectedKeys(base::Duration keep = std::chrono::seconds(10)) : keep_(keep) {}
  void add(uint8_t keycode, bool press);
  // Whether (keycode, press) was sent by the operator; an entry counts once.
  bool take(uint8_t keycode, bool press);

 private:
  struct sent {
    uint8_t keycode;
    bool press;
    base::TimePoint at;
  };
  void expireLocked(base::TimePoint now);
  base::Duration keep_;
  std::mutex mu_;
  std::deque<sent> sent_;
};

class x11UI {
 public:
  // `display` names the X display; `displays` lists the monitors (for the
  // indicator's place).
  x11UI(std::string display, std::shared_ptr<injectedKeys> injected,
        std::function<OpResult<std::vector<Display>>()> displays);
  ~x11UI();
  x11UI(const x11UI&) = delete;
  x11UI& operator=(const x11UI&) = delete;

  // `callback` runs on the UI thread for each key the person presses (not its
  // releases, not key repeats); it must not block.
  OpResult<StopFn> watchHumanInput(std::function<void(const HumanInput&)> callback);
  // Ctrl+Alt+Shift+F12, with or without NumLock and CapsLock; `callback` runs
  // on a task of its own, once per press.
  OpResult<StopFn> registerPanicHotkey(std::function<void()> callback);
  OpStatus showHUD(const HUDState& state, const std::string& pausedText);
  void hideHUD();
  // What a click on the indicator's buttons asks for: "pause", "resume" or
  // "stop"; run on a task of its own.
  void setButtons(std::function<void(const std::string&)> onButton);
  // The indicator window's id; 0 before it exists.
  uint32_t hudWindow();

  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace rizodiv::screen
