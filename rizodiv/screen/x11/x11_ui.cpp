#include "rizodiv/screen/x11/x11_ui.h"

#include <cairo-xcb.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "base/task_runner.h"
#include "platform/display.h"
#include "rizodiv/screen/x11/xcb_reply.h"

namespace rizodiv::screen {

void injectedKeys::expireLocked(base::TimePoint now) {
  while (!sent_.empty() && now - sent_.front().at > keep_) sent_.pop_front();
}

void injectedKeys::add(uint8_t keycode, bool press) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = base::Clock::real().now();
  expireLocked(now);
  // A short list: what the server has not echoed after a few hundred keys is lost.
  if (sent_.size() >= 256) sent_.pop_front();
  sent_.push_back({keycode, press, now});
}

bool injectedKeys::take(uint8_t keycode, bool press) {
  std::lock_guard lock(mu_);
  expireLocked(base::Clock::real().now());
  for (auto it = sent_.begin(); it != sent_.end(); ++it) {
    if (it->keycode == keycode && it->press == press) {
      sent_.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

constexpr uint32_t kKeysymEscape = 0xff1b;
constexpr uint32_t kKeysymF12 = 0xffc9;
constexpr size_t kMaxJobs = 32;
constexpr int kHUDWidth = 640, kHUDHeight = 88;
// The two buttons, as on the indicator: Pause (or Resume), then Stop.
constexpr xcb_rectangle_t kPauseButton = {14, 48, 110, 28};
constexpr xcb_rectangle_t kStopButton = {134, 48, 110, 28};

bool inside(const xcb_rectangle_t& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

}  // namespace

struct x11UI::state {
  std::string display;
  std::shared_ptr<injectedKeys> injected;
  std::function<OpResult<std::vector<Display>>()> displays;

  // Jobs from other threads; at most kMaxJobs wait.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool ready = false;
  std::string err;  // why the thread could not start
  bool stopping = false;
  std::thread thread;
  std::thread::id threadID;
  int wake = -1;

  // Owned by the UI thread.
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  uint8_t xiOpcode = 0;
  bool xiReady = false;
  std::set<uint16_t> xtestDevices;
  std::set<uint8_t> escapeCodes;
  std::vector<uint8_t> f12Codes;
  std::set<uint8_t> down;  // keys the person holds, so a repeat is not a new press
  std::function<void(const HumanInput&)> humanCB;
  std::function<void()> panicCB;
  xcb_timestamp_t lastHotkeyRelease = 0;
  bool hotkeyDown = false;
  xcb_window_t hud = 0;
  uint32_t hudID = 0;  // read from other threads under mu
  int hudW = kHUDWidth;
  bool hudVisible = false;
  HUDState hudState;
  std::string pausedText;
  std::function<void(const std::string&)> onButton;

  ~state() {
    if (wake >= 0) ::close(wake);
  }

  // Runs `job` on the UI thread and waits for it; the thread starts with the
  // first job.
  OpStatus onUI(std::function<OpStatus()> job) {
    std::unique_lock lock(mu);
    if (!started) {
      started = true;
      wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread = std::thread([this] { loop(); });
    }
    cv.wait(lock, [&] { return ready || !err.empty(); });
    if (!err.empty()) return rizodivError{"rizodiv_unexpected", err};
    if (std::this_thread::get_id() == threadID) return job();
    cv.wait(lock, [&] { return jobs.size() < kMaxJobs || stopping; });
    if (stopping) return errUnexpected();
    auto done = std::make_shared<std::promise<OpStatus>>();
    auto result = done->get_future();
    jobs.push_back([this, job = std::move(job), done] {
      OpStatus r = job();
      // Answered once the server has done what the job asked.
      std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
      done->set_value(std::move(r));
    });
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
    lock.unlock();
    return result.get();
  }

  void fail(std::string why) {
    std::lock_guard lock(mu);
    err = std::move(why);
    cv.notify_all();
  }

  void loop() {
    threadID = std::this_thread::get_id();
    platform::DisplayConnection made =
        platform::connectDisplay(display, platform::kDisplayConnectWait);
    if (made.conn == nullptr) return fail("Screen controls: cannot reach the X display");
    conn = made.conn;
    bool cutShort = false;
    {
      // A server that stops answering fails these first requests rather than
      // holding the thread (and whoever waits for it to be ready).
      platform::DisplayDeadline deadline(xcb_get_file_descriptor(conn),
                                         platform::kDisplayConnectWait);
      xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
      for (int i = 0; i < made.screen && it.rem > 0; ++i) xcb_screen_next(&it);
      screen = it.data;
      setUpKeys();
      // Stacking changes of other windows: the indicator goes back on top.
      const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      xcb_change_window_attributes(conn, screen->root, XCB_CW_EVENT_MASK, &rootMask);
      xcb_flush(conn);
      cutShort = deadline.stop();
    }
    if (cutShort || xcb_connection_has_error(conn) != 0) {
      xcb_disconnect(conn);
      conn = nullptr;
      return fail("Screen controls: cannot reach the X display");
    }
    {
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    }
    for (;;) {
      pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, -1);
      uint64_t n = 0;
      (void)::read(wake, &n, sizeof n);
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mu);
        now.swap(jobs);
        cv.notify_all();
      }
      for (auto& job : now) job();
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
        handle(e);
        std::free(e);
      }
      xcb_flush(conn);
      std::lock_guard lock(mu);
      if (stopping && jobs.empty()) break;
      if (xcb_connection_has_error(conn) != 0) {
        // The display is gone: nothing more can be heard or shown.
        stopping = true;
        cv.notify_all();
        break;
      }
    }
    // Jobs queued while the display went away still get their answer.
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu);
      stopping = true;
      left.swap(jobs);
      cv.notify_all();
    }
    for (auto& job : left) job();
    if (cairoSurface != nullptr) {
      // cairo keeps a device per connection; it must let go of this one before
      // the connection goes, or a later connection at the same address would
      // find the stale device.
      cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(cairoSurface));
      cairo_surface_destroy(cairoSurface);
      cairo_device_finish(device);
      cairo_device_destroy(device);
    }
    xcb_disconnect(conn);
  }

  void setUpKeys() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr));
    if (map) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
      const int per = map->keysyms_per_keycode;
      for (int i = 0; i < count && per > 0; ++i) {
        const auto code = static_cast<uint8_t>(setup->min_keycode + i);
        if (syms[i * per] == kKeysymEscape) escapeCodes.insert(code);
        if (syms[i * per] == kKeysymF12) f12Codes.push_back(code);
      }
    }
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn, &xcb_input_id);
    if (xi == nullptr || !xi->present) return;
    Reply<xcb_input_xi_query_version_reply_t> v(
        xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr));
    if (!v || (v->major_version < 2)) return;
    xiOpcode = xi->major_opcode;
    Reply<xcb_input_xi_query_device_reply_t> devices(xcb_input_xi_query_device_reply(
        conn, xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL), nullptr));
    if (devices) {
      for (auto d = xcb_input_xi_query_device_infos_iterator(devices.p); d.rem > 0;
           xcb_input_xi_device_info_next(&d)) {
        std::string name(xcb_input_xi_device_info_name(d.data),
                         xcb_input_xi_device_info_name_length(d.data));
        if (name.find("XTEST") != std::string::npos) xtestDevices.insert(d.data->deviceid);
      }
    }
    xiReady = true;
  }

  void selectRawKeys(bool on) {
    if (!xiReady) return;
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } mask = {{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              on ? static_cast<uint32_t>(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                                         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE)
                 : 0u};
    xcb_input_xi_select_events(conn, screen->root, 1, &mask.head);
    if (!on) down.clear();
  }

  void handle(xcb_generic_event_t* e) {
    const uint8_t type = e->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
      if (ge->extension != xiOpcode) return;
      auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(e);
      const auto code = static_cast<uint8_t>(raw->detail);
      const bool press = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
      if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS &&
          ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) {
        return;
      }
      // The operator's own keys come from the XTEST device and were recorded
      // when sent; another program's XTEST keys were not.
      if (xtestDevices.contains(raw->sourceid) && injected && injected->take(code, press)) return;
      if (!press) {
        down.erase(code);
        return;
      }
      if (!down.insert(code).second) return;  // held: the key repeats
      if (humanCB) humanCB({"key", 0, 0, escapeCodes.contains(code) ? 53 : 0});
      return;
    }
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      if (std::find(f12Codes.begin(), f12Codes.end(), k->detail) == f12Codes.end()) return;
      if (type == XCB_KEY_RELEASE) {
        hotkeyDown = false;
        lastHotkeyRelease = k->time;
        return;
      }
      // Auto-repeat sends a release and a press with one timestamp.
      const bool repeat = hotkeyDown || (lastHotkeyRelease != 0 && k->time == lastHotkeyRelease);
      hotkeyDown = true;
      if (!repeat && panicCB) base::spawnTask("panic hotkey", panicCB);
      return;
    }
    if (type == XCB_EXPOSE) {
      if (reinterpret_cast<xcb_expose_event_t*>(e)->window == hud) draw();
      return;
    }
    if (type == XCB_BUTTON_PRESS) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      std::function<void(const std::string&)> cb;
      {
        std::lock_guard lock(mu);
        cb = onButton;
      }
      if (b->event != hud || b->detail != 1 || !cb) return;
      std::string action;
      if (inside(kPauseButton, b->event_x, b->event_y)) {
        action = hudState.State == "paused" ? "resume" : "pause";
      } else if (inside(kStopButton, b->event_x, b->event_y)) {
        action = "stop";
      }
      if (!action.empty()) {
        base::spawnTask("indicator " + action, [cb, action] { cb(action); });
      }
      return;
    }
    if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY) {
      const xcb_window_t w = type == XCB_MAP_NOTIFY
                                 ? reinterpret_cast<xcb_map_notify_event_t*>(e)->window
                                 : reinterpret_cast<xcb_configure_notify_event_t*>(e)->window;
      if (hud != 0 && hudVisible && w != hud) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(conn, hud, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      }
    }
  }

  // ---- the indicator ----

  cairo_surface_t* cairoSurface = nullptr;

  xcb_visualtype_t* rootVisual() {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen->root_visual) return v.data;
      }
    }
    return nullptr;
  }

  OpStatus createHUD() {
    if (hud != 0) return std::nullopt;
    const xcb_window_t w = xcb_generate_id(conn);
    const uint32_t values[] = {0x202124, 1,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_generic_error_t* err = xcb_request_check(
        conn, xcb_create_window_checked(
                  conn, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, kHUDWidth, kHUDHeight, 0,
                  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                  XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
    if (err != nullptr) {
      std::free(err);
      return rizodivError{"rizodiv_unexpected", "Create screen controls: the X server refused"};
    }
    const std::string title = "Nimbrook Rizodiv — Screen control";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, internAtom(conn, "_NET_WM_NAME", true),
                        internAtom(conn, "UTF8_STRING", true), 8, title.size(), title.data());
    // Marked as this program's: captures black it out and the window list
    // leaves it out.
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, internAtom(conn, "_NET_WM_PID", true),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    hud = w;
    setInputRegion();
    if (xcb_visualtype_t* visual = rootVisual()) {
      cairoSurface = cairo_xcb_surface_create(conn, w, visual, kHUDWidth, kHUDHeight);
    }
    std::lock_guard lock(mu);
    hudID = w;
    return std::nullopt;
  }

  // Clicks pass through the indicator except on its two buttons.
  void setInputRegion() {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(conn, &xcb_shape_id);
    if (shape == nullptr || !shape->present) return;
    const xcb_rectangle_t buttons[] = {kPauseButton, kStopButton};
    xcb_shape_rectangles(conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         hud, 0, 0, 2, buttons);
  }

  void text(cairo_t* cr, const std::string& s, double x, double y, double w, int size, bool bold) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "DejaVu Sans");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_text(layout, s.c_str(), -1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
  }

  void button(cairo_t* cr, const xcb_rectangle_t& r, const std::string& label) {
    cairo_set_source_rgb(cr, 0.24, 0.25, 0.27);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    text(cr, label, r.x + 8, r.y + 6, r.width - 16, 13, false);
  }

  void draw() {
    if (cairoSurface == nullptr || !hudVisible) return;
    cairo_t* cr = cairo_create(cairoSurface);
    cairo_set_source_rgb(cr, 0.125, 0.129, 0.141);
    cairo_paint(cr);
    std::string first = hudState.Labels.Controlling;
    if (hudState.State == "paused") first += " · " + pausedText;
    cairo_set_source_rgb(cr, 1, 1, 1);
    text(cr, first, 14, 8, hudW - 28, 14, true);
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    text(cr, hudState.Labels.Hotkey, 14, 27, hudW - 28, 12, false);
    button(cr, kPauseButton,
           hudState.State == "paused" ? hudState.Labels.Resume : hudState.Labels.Pause);
    button(cr, kStopButton, hudState.Labels.Stop);
    cairo_destroy(cr);
    cairo_surface_flush(cairoSurface);
  }
};

x11UI::x11UI(std::string display, std::shared_ptr<injectedKeys> injected,
             std::function<OpResult<std::vector<Display>>()> displays)
    : s_(std::make_shared<state>()) {
  s_->display = std::move(display);
  s_->injected = std::move(injected);
  s_->displays = std::move(displays);
}

x11UI::~x11UI() {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started) return;
    s_->stopping = true;
    s_->cv.notify_all();
  }
  const uint64_t one = 1;
  (void)::write(s_->wake, &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
}

OpResult<StopFn> x11UI::watchHumanInput(std::function<void(const HumanInput&)> callback) {
  auto s = s_;
  if (auto err = s->onUI([&]() -> OpStatus {
        if (!s->xiReady) {
          return rizodivError{"rizodiv_unexpected",
                              "Listen for emergency Escape presses: XInput 2 is missing"};
        }
        s->humanCB = std::move(callback);
        s->selectRawKeys(true);
        return std::nullopt;
      })) {
    return OpResult<StopFn>::fail(*err);
  }
  StopFn stop = [s, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      (void)s->onUI([&]() -> OpStatus {
        s->humanCB = nullptr;
        s->selectRawKeys(false);
        return std::nullopt;
      });
    });
  };
  return {stop, std::nullopt};
}

namespace {

// The hotkey's modifiers, each also with CapsLock, NumLock (Mod2) and both.
std::vector<uint16_t> hotkeyModifiers() {
  const uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1;
  return {base, static_cast<uint16_t>(base | XCB_MOD_MASK_LOCK),
          static_cast<uint16_t>(base | XCB_MOD_MASK_2),
          static_cast<uint16_t>(base | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)};
}

void ungrabHotkey(x11UI::state& s) {
  for (uint8_t code : s.f12Codes) {
    for (uint16_t mods : hotkeyModifiers()) xcb_ungrab_key(s.conn, code, s.screen->root, mods);
  }
}

}  // namespace

OpResult<StopFn> x11UI::registerPanicHotkey(std::function<void()> callback) {
  auto s = s_;
  if (auto err = s->onUI([&]() -> OpStatus {
        if (s->panicCB) ungrabHotkey(*s);
        s->panicCB = nullptr;
        if (s->f12Codes.empty()) {
          return rizodivError{"rizodiv_unexpected",
                              "Register Ctrl+Alt+Shift+F12: the keyboard has no F12"};
        }
        // Checked: another client holding the same keys means no hotkey.
        bool taken = false;
        for (uint8_t code : s->f12Codes) {
          for (uint16_t mods : hotkeyModifiers()) {
            xcb_generic_error_t* e = xcb_request_check(
                s->conn, xcb_grab_key_checked(s->conn, 1, s->screen->root, mods, code,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            if (e != nullptr) {
              taken = true;
              std::free(e);
            }
          }
        }
        if (taken) {
          ungrabHotkey(*s);
          return rizodivError{"rizodiv_unexpected",
                              "Register Ctrl+Alt+Shift+F12: another program holds it"};
        }
        s->panicCB = std::move(callback);
        s->hotkeyDown = false;
        return std::nullopt;
      })) {
    return OpResult<StopFn>::fail(*err);
  }
  StopFn stop = [s, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      (void)s->onUI([&]() -> OpStatus {
        s->panicCB = nullptr;
        ungrabHotkey(*s);
        return std::nullopt;
      });
    });
  };
  return {stop, std::nullopt};
}

OpStatus x11UI::showHUD(const HUDState& state, const std::string& pausedText) {
  auto s = s_;
  const HUDState copy = state;
  return s->onUI([&]() -> OpStatus {
    if (auto err = s->createHUD()) return err;
    s->hudState = copy;
    s->pausedText = pausedText;
    if (!copy.Visible) {
      s->hudVisible = false;
      xcb_unmap_window(s->conn, s->hud);
      return std::nullopt;
    }
    auto displays = s->displays();
    if (displays.err) return displays.err;
    if (!displays.value || displays.value->empty()) return errDisplayNotFound();
    const Display* d = &displays.value->front();
    for (const Display& each : *displays.value) {
      if (each.ID == copy.DisplayID) d = &each;
    }
    const int dw = static_cast<int>(d->W);
    s->hudW = std::min(dw, kHUDWidth);
    const int x = static_cast<int>(d->X) + (dw - s->hudW) / 2;
    const int y = static_cast<int>(d->Y) + 12;
    const uint32_t place[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                              static_cast<uint32_t>(s->hudW), kHUDHeight, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(s->conn, s->hud,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         place);
    if (s->cairoSurface != nullptr) cairo_xcb_surface_set_size(s->cairoSurface, s->hudW, kHUDHeight);
    s->hudVisible = true;
    xcb_map_window(s->conn, s->hud);
    s->draw();
    return std::nullopt;
  });
}

void x11UI::hideHUD() {
  auto s = s_;
  (void)s->onUI([&]() -> OpStatus {
    s->hudVisible = false;
    if (s->hud != 0) xcb_unmap_window(s->conn, s->hud);
    return std::nullopt;
  });
}

void x11UI::setButtons(std::function<void(const std::string&)> onButton) {
  std::lock_guard lock(s_->mu);
  s_->onButton = std::move(onButton);
}

uint32_t x11UI::hudWindow() {
  std::lock_guard lock(s_->mu);
  return s_->hudID;
}

}  // namespace rizodiv::screen
