#include "rizodiv/screen/x11/x11_operator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hash.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "base/utf8.h"
#include "platform/display.h"
#include "platform/opener.h"
#include "rizodiv/screen/image_codec.h"
#include "rizodiv/screen/keys.h"
#include "rizodiv/screen/screen_services.h"
#include "rizodiv/screen/x11/logind_lock.h"
#include "rizodiv/screen/x11/x11_ui.h"
#include "rizodiv/screen/x11/xcb_reply.h"

namespace rizodiv::screen {
namespace {

// Extensions the operator cannot work without: input goes through XTEST, the
// person's own input is told apart through XInput 2, displays come from RandR
// and the pointer from XFixes.
constexpr const char* kRequiredExtensions[] = {"XTEST", "XInputExtension", "RANDR", "XFIXES"};

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.p), xcb_get_atom_name_name_length(r.p));
}

// The raw bytes of a window property of any type; empty when it is missing.
std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  if (prop == XCB_ATOM_NONE) return {};
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1 << 16), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return {};
  const int len = xcb_get_property_value_length(r.p);
  return std::string(static_cast<const char*>(xcb_get_property_value(r.p)), len);
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double overlap(const Rect& a, const Display& d) {
  double w = std::min(a.X + a.W, d.X + d.W) - std::max(a.X, d.X);
  double h = std::min(a.Y + a.H, d.Y + d.H) - std::max(a.Y, d.Y);
  return (w > 0 && h > 0) ? w * h : 0;
}


rizodivError inputBlocked() {
  return {"input_blocked",
          "The X server refused the input. Close any prompt that holds the keyboard and use an "
          "ordinary app on your unlocked desktop."};
}

rizodivError notOnDragStart() {
  return {"input_blocked", "Could not move the pointer to the drag start"};
}

rizodivError keyUnavailable() {
  return {kCodeInvalidArgs, "This key is unavailable in the active keyboard layout"};
}

rizodivError contextEnded() { return {"canceled", "The action was cancelled"}; }

// X keysyms of the named keys and the modifiers.
constexpr std::pair<KeyCode, xcb_keysym_t> kNamedKeysyms[] = {
    {36, 0xff0d},  {48, 0xff09},  {49, 0x0020},  {51, 0xff08},  {117, 0xffff}, {53, 0xff1b},
    {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52}, {115, 0xff50}, {119, 0xff57},
    {116, 0xff55}, {121, 0xff56}, {122, 0xffbe}, {120, 0xffbf}, {99, 0xffc0},  {118, 0xffc1},
    {96, 0xffc2},  {97, 0xffc3},  {98, 0xffc4},  {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7},
    {103, 0xffc8}, {111, 0xffc9}, {kKeyCmd, 0xffeb}, {kKeyShift, 0xffe1}, {kKeyAlt, 0xffe9},
    {kKeyCtrl, 0xffe3},
};
constexpr xcb_keysym_t kKeysymShiftL = 0xffe1;
constexpr xcb_keysym_t kKeysymTab = 0xff09;
constexpr xcb_keysym_t kKeysymReturn = 0xff0d;

// The keysym of a character: Latin-1 ones are their own code, the rest are
// Unicode keysyms.
xcb_keysym_t keysymOfRune(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000u + c;
}

std::optional<xcb_keysym_t> keysymOfKey(KeyCode key) {
  for (const auto& [k, sym] : kNamedKeysyms) {
    if (k == key) return sym;
  }
  if (char32_t c = runeForKeycode(key)) return keysymOfRune(c);
  return std::nullopt;
}

// The server's keyboard map: `per` keysyms for each keycode from `min` on.
struct KeyboardMap {
  xcb_keycode_t min = 0;
  int count = 0;
  int per = 0;
  std::vector<xcb_keysym_t> syms;

  xcb_keysym_t at(int keycode, int col) const {
    const int i = keycode - min;
    if (i < 0 || i >= count || col >= per) return 0;
    return syms[static_cast<size_t>(i) * per + col];
  }
  // The keycode that gives `sym` and whether Shift must be down for it; 0 when
  // no key of the first group gives it.
  std::pair<xcb_keycode_t, bool> find(xcb_keysym_t sym) const {
    for (int col = 0; col < std::min(per, 2); ++col) {
      for (int i = 0; i < count; ++i) {
        if (at(min + i, col) == sym) return {static_cast<xcb_keycode_t>(min + i), col == 1};
      }
    }
    return {0, false};
  }
  // Keycodes no keysym is bound to, highest first.
  std::vector<xcb_keycode_t> spares() const {
    std::vector<xcb_keycode_t> out;
    for (int i = count - 1; i >= 0; --i) {
      bool empty = true;
      for (int col = 0; col < per && empty; ++col) empty = at(min + i, col) == 0;
      if (empty) out.push_back(static_cast<xcb_keycode_t>(min + i));
    }
    return out;
  }
};

// The RandR monitors as displays, primary first, then by id; none when the
// server does not answer or lists no monitor with an area.
std::optional<std::vector<Display>> monitorList(xcb_connection_t* conn, xcb_window_t root) {
  Reply<xcb_randr_get_monitors_reply_t> r(
      xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
  if (!r) return std::nullopt;
  std::vector<Display> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    Display d;
    d.Name = atomName(conn, m->name);
    d.ID = displayID(d.Name);
    d.X = m->x;
    d.Y = m->y;
    d.W = m->width;
    d.H = m->height;
    // Capture, RandR and XTest all count in pixels, so a screen unit is a pixel.
    d.Scale = 1;
    d.Primary = m->primary != 0;
    out.push_back(std::move(d));
  }
  if (out.empty()) return std::nullopt;
  std::stable_sort(out.begin(), out.end(), [](const Display& a, const Display& b) {
    if (a.Primary != b.Primary) return a.Primary;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace

void redactProtectedPixels(std::vector<uint8_t>& pix, int w, int h,
                           const std::vector<Rect>& rects, const Rect& src) {
  if (src.W <= 0 || src.H <= 0) return;
  for (const Rect& r : rects) {
    int x0 = static_cast<int>(std::floor((r.X - src.X) * w / src.W)) - 2;
    int y0 = static_cast<int>(std::floor((r.Y - src.Y) * h / src.H)) - 2;
    int x1 = static_cast<int>(std::ceil((r.X + r.W - src.X) * w / src.W)) + 2;
    int y1 = static_cast<int>(std::ceil((r.Y + r.H - src.Y) * h / src.H)) + 2;
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w), y1 = std::min(y1, h);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = &pix[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
      }
    }
  }
}

bool protectedInterfaceTitle(const std::string& title) {
  std::string lower = title;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower.find("nimbrook") != std::string::npos;
}

namespace {

// The programs that ask for a password or guard the locked screen, by the
// instance or class name of their windows (any letter case): a name that
// contains one of the first list, or is one of the second.
constexpr std::string_view kPromptNameParts[] = {
    "pinentry",       "askpass",  "polkit",      "policykit",    "gcr-prompter",
    "keyring-prompt", "kwalletd", "screensaver", "screenlocker", "greeter"};
constexpr std::string_view kPromptNames[] = {"i3lock",       "xsecurelock", "slock",
                                             "light-locker", "xlock",       "xtrlock"};

bool promptName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower.empty()) return false;
  for (std::string_view part : kPromptNameParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return std::find(std::begin(kPromptNames), std::end(kPromptNames), lower) !=
         std::end(kPromptNames);
}

}  // namespace

bool passwordPromptClass(const std::string& wmClass) {
  const size_t nul = wmClass.find('\0');
  const std::string_view instance = std::string_view(wmClass).substr(0, nul);
  std::string_view cls;
  if (nul != std::string::npos) {
    cls = std::string_view(wmClass).substr(nul + 1);
    cls = cls.substr(0, cls.find('\0'));
  }
  return promptName(instance) || promptName(cls);
}

uint32_t displayID(const std::string& name) {
  uint32_t h = base::fnv1a32(name);
  return h == 0 ? 1 : h;
}

x11Options x11Options::fromEnvironment() {
  x11Options o;
  o.env = envOf;
  return o;
}

struct x11Operator::Impl {
  x11Options options;
  std::unique_ptr<logindLock> lock;

  std::mutex mu;  // guards the connection and what was learnt about it
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::string reason;  // why the display cannot be used; empty once it can
  // Until when a display that did not answer in time is not tried again.
  std::chrono::steady_clock::time_point quietUntil;
  bool xfixesReady = false;
  // Pixels come through a shared segment while the server and system allow it.
  bool shmReady = false;
  xcb_shm_seg_t shmSeg = 0;
  uint8_t* shmAddr = nullptr;
  size_t shmSize = 0;
  bool lastCaptureShared = false;
  x11Operator::captureStages lastStages;
  // Picture buffers of finished captures, kept for the next: a stream asks for a
  // few full-screen pictures a second, and fresh ones of that size cost page
  // faults and zeroing each time. Guarded by spareMu, not mu.
  std::mutex spareMu;
  std::vector<std::vector<uint8_t>> spare;
  std::map<std::string, xcb_atom_t> atoms;  // guarded by mu

  std::vector<uint8_t> takeBuffer(size_t size) {
    std::vector<uint8_t> buf;
    {
      std::lock_guard lock(spareMu);
      if (!spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      }
    }
    buf.resize(size);
    return buf;
  }
  void giveBack(std::vector<uint8_t>&& buf) {
    std::lock_guard lock(spareMu);
    if (spare.size() < 2) spare.push_back(std::move(buf));
  }

  // Serialises every input path and guards what the operator holds down; taken
  // before mu.
  std::mutex inputMu;
  // Each held key with the X keycode it went down on (its release uses the same).
  std::map<KeyCode, xcb_keycode_t> keys;
  // Each held button with the modifier keys pressed for it.
  std::map<MouseButton, std::vector<KeyCode>> buttons;
  // Spare keycodes lent to held keys the keyboard map lacks, given back on release.
  std::map<KeyCode, xcb_keycode_t> lentToKeys;

  // What the operator typed lately, so the watch of the person's keys can
  // leave it out; and the thread of the indicator, that watch and the hotkey,
  // started when first needed.
  std::shared_ptr<injectedKeys> injected = std::make_shared<injectedKeys>();
  std::mutex uiMu;
  std::unique_ptr<x11UI> ui;
  std::function<void(const std::string&)> hudButton;
  std::function<std::string()> pausedText;

  std::string env(const char* name) const { return options.env ? options.env(name) : ""; }

  // Opens the display when it is not open (or was lost); the reason it cannot be
  // used, empty when it can. Caller holds mu.
  std::string connectLocked() {
    if (conn != nullptr && xcb_connection_has_error(conn) == 0 && reason.empty()) return {};
    disconnectLocked();
    if (env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty()) {
      // Even with Xwayland at hand: it shows no other program's windows and takes
      // no input for them, so control through it would be blind and inert.
      return reason = "wayland";
    }
    std::string name = options.display.empty() ? env("DISPLAY") : options.display;
    if (name.empty()) return reason = "no_display";
    // A display that did not answer in time is not asked again at once: every
    // caller would wait the whole time again, one after the other.
    if (std::chrono::steady_clock::now() < quietUntil) return reason = "no_display";
    platform::DisplayConnection made =
        platform::connectDisplay(name, platform::kDisplayConnectWait);
    if (made.conn == nullptr) {
      if (made.timedOut)
        quietUntil = std::chrono::steady_clock::now() + platform::kDisplayProbeLife;
      return reason = "no_display";
    }
    conn = made.conn;
    // A server that answered the handshake and then stops answering fails these
    // first requests rather than holding every caller of the operator.
    platform::DisplayDeadline deadline(xcb_get_file_descriptor(conn),
                                       platform::kDisplayConnectWait);
    const std::string why = setUpLocked(made.screen);
    const bool cutShort = deadline.stop();
    if (cutShort || xcb_connection_has_error(conn) != 0) {
      if (cutShort) quietUntil = std::chrono::steady_clock::now() + platform::kDisplayProbeLife;
      disconnectLocked();
      return reason = "no_display";
    }
    return reason = why;
  }

  // What the operator learns of a new connection: its root, the extensions it
  // needs, and the capture buffers; the reason it cannot be used, empty when it
  // can. Caller holds mu.
  std::string setUpLocked(int screenNumber) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return "no_display";
    root = it.data->root;
    for (const char* ext : kRequiredExtensions) {
      Reply<xcb_query_extension_reply_t> r(xcb_query_extension_reply(
          conn, xcb_query_extension(conn, std::strlen(ext), ext), nullptr));
      if (!r || !r->present) return "missing_extension";
    }
    Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
        conn, xcb_xfixes_query_version(conn, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    xfixesReady = static_cast<bool>(v);
    // A request of an extension the server lacks would close the connection.
    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(conn, &xcb_shm_id);
    shmReady = false;
    if (shmExt != nullptr && shmExt->present) {
      Reply<xcb_shm_query_version_reply_t> shm(
          xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
      shmReady = static_cast<bool>(shm);
    }
    warmCaptureLocked(it.data->width_in_pixels, it.data->height_in_pixels);
    return {};
  }

  // An atom by name, asked of the server once per connection: the window
  // checks of every capture name the same few. An atom that does not exist yet
  // is asked again next time, since a client may create it meanwhile.
  xcb_atom_t atomLocked(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    const xcb_atom_t atom = internAtom(conn, name.c_str());
    if (atom != XCB_ATOM_NONE) atoms.emplace(name, atom);
    return atom;
  }

  // A stream paces itself by how long captures take, from the very first; so
  // the shared segment for the whole screen and one picture buffer are made
  // with the connection, their pages touched, rather than by the first
  // capture. Only for screens of ordinary size: a huge one pays on first use.
  void warmCaptureLocked(int width, int height) {
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (bytes == 0 || bytes > size_t{2560} * 1600 * 4) return;
    if (uint8_t* shared = shmBufferLocked(bytes)) {
      std::memset(shared, 0, bytes);
      // The server's first read into the segment is slow too.
      free(xcb_shm_get_image_reply(conn,
                                   xcb_shm_get_image(conn, root, 0, 0, static_cast<uint16_t>(width),
                                                     static_cast<uint16_t>(height), ~0u,
                                                     XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg, 0),
                                   nullptr));
    }
    giveBack(std::vector<uint8_t>(bytes));
  }

  void disconnectLocked() {
    atoms.clear();
    releaseShmLocked();
    if (conn != nullptr) xcb_disconnect(conn);
    conn = nullptr;
    root = 0;
    xfixesReady = false;
  }

  OpResult<std::vector<Display>> displaysLocked() {
    if (!connectLocked().empty()) return OpResult<std::vector<Display>>::fail(errDisplayNotFound());
    auto out = monitorList(conn, root);
    if (!out) return OpResult<std::vector<Display>>::fail(errDisplayNotFound());
    return {std::move(*out), std::nullopt};
  }

  // A shared-memory segment of at least `size` bytes that the server has
  // attached; none when the server or this system cannot share memory, after
  // which this connection reads pixels through plain requests.
  uint8_t* shmBufferLocked(size_t size) {
    if (!shmReady) return nullptr;
    if (shmAddr != nullptr && shmSize >= size) return shmAddr;
    releaseShmLocked();
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      shmReady = false;
      return nullptr;
    }
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      shmReady = false;
      return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn);
    xcb_generic_error_t* err = xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, id, 0));
    // Marked for removal once both sides hold it: it goes with the last detach,
    // even when this process dies without cleaning up.
    ::shmctl(id, IPC_RMID, nullptr);
    if (err != nullptr) {
      std::free(err);
      ::shmdt(addr);
      shmReady = false;
      return nullptr;
    }
    shmSeg = seg;
    shmAddr = static_cast<uint8_t*>(addr);
    shmSize = size;
    return shmAddr;
  }

  void releaseShmLocked() {
    if (shmSeg != 0 && conn != nullptr) xcb_shm_detach(conn, shmSeg);
    if (shmAddr != nullptr) ::shmdt(shmAddr);
    shmSeg = 0;
    shmAddr = nullptr;
    shmSize = 0;
  }

  xcb_window_t activeWindowLocked() {
    std::string v = property(conn, root, atomLocked("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (v.size() < 4) return XCB_WINDOW_NONE;
    uint32_t w = 0;
    std::memcpy(&w, v.data(), 4);
    return w;
  }

  // The rectangles of the program's own viewable windows: every child of the
  // root (override-redirect menus included, not only the managed list) whose
  // client carries one of the program's process ids.
  std::vector<Rect> protectedRectsLocked(const std::vector<uint32_t>& pids) {
    std::vector<Rect> out;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr));
    if (!tree) return out;
    const xcb_atom_t pidAtom = atomLocked("_NET_WM_PID");
    const xcb_window_t* kids = xcb_query_tree_children(tree.p);
    const int n = xcb_query_tree_children_length(tree.p);
    // Every question about every window goes out before the first answer is
    // read: a capture asks this twice, and one wait on the server instead of
    // several per window keeps a busy machine from stretching it.
    std::vector<xcb_get_window_attributes_cookie_t> attrs(static_cast<size_t>(n));
    std::vector<xcb_get_geometry_cookie_t> geometry(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      attrs[static_cast<size_t>(i)] = xcb_get_window_attributes(conn, kids[i]);
      geometry[static_cast<size_t>(i)] = xcb_get_geometry(conn, kids[i]);
    }
    const std::vector<windowFacts> facts = factsLocked(kids, n, pidAtom);
    for (int i = 0; i < n; ++i) {
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(conn, attrs[static_cast<size_t>(i)], nullptr));
      Reply<xcb_get_geometry_reply_t> g(
          xcb_get_geometry_reply(conn, geometry[static_cast<size_t>(i)], nullptr));
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || !g) continue;
      if (!protectedByFacts(kids[i], facts[static_cast<size_t>(i)], pidAtom, pids, 2)) continue;
      const double b = g->border_width;
      out.push_back({g->x - b, g->y - b, g->width + 2 * b, g->height + 2 * b});
    }
    return out;
  }

  // What a window says of itself: its process id property and its title.
  struct windowFacts {
    std::string pid, title;
  };

  // The facts of `n` windows, all asked for before any answer is read.
  std::vector<windowFacts> factsLocked(const xcb_window_t* ws, int n, xcb_atom_t pidAtom) {
    const xcb_atom_t netName = atomLocked("_NET_WM_NAME"), utf8 = atomLocked("UTF8_STRING");
    using cookie = std::optional<xcb_get_property_cookie_t>;
    auto ask = [&](xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) -> cookie {
      // No request for a property whose name the server does not know yet.
      if (prop == XCB_ATOM_NONE) return std::nullopt;
      return xcb_get_property(conn, 0, w, prop, type, 0, 1 << 16);
    };
    auto answer = [&](const cookie& asked) -> std::string {
      if (!asked) return {};
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn, *asked, nullptr));
      if (!r || r->type == XCB_ATOM_NONE) return {};
      return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                         xcb_get_property_value_length(r.p));
    };
    std::vector<std::array<cookie, 3>> asked(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      asked[static_cast<size_t>(i)] = {ask(ws[i], pidAtom, XCB_ATOM_CARDINAL),
                                       ask(ws[i], netName, utf8),
                                       ask(ws[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING)};
    }
    std::vector<windowFacts> out(static_cast<size_t>(n));
    for (size_t i = 0; i < asked.size(); ++i) {
      out[i].pid = answer(asked[i][0]);
      out[i].title = answer(asked[i][1]);
      std::string plain = answer(asked[i][2]);
      // The plain title only stands in for a missing one in UTF-8.
      if (out[i].title.empty()) out[i].title = std::move(plain);
    }
    return out;
  }

  // Whether `w`, or a client window below it (a frame holds its client one or
  // two levels down), names one of `pids` or carries the product's name in its
  // title.
  bool protectedWindow(xcb_window_t w, xcb_atom_t pidAtom, const std::vector<uint32_t>& pids,
                       int depth) {
    return protectedByFacts(w, factsLocked(&w, 1, pidAtom).front(), pidAtom, pids, depth);
  }

  bool protectedByFacts(xcb_window_t w, const windowFacts& facts, xcb_atom_t pidAtom,
                        const std::vector<uint32_t>& pids, int depth) {
    if (facts.pid.size() >= 4) {
      uint32_t v = 0;
      std::memcpy(&v, facts.pid.data(), 4);
      if (std::find(pids.begin(), pids.end(), v) != pids.end()) return true;
    }
    if (protectedInterfaceTitle(facts.title)) return true;
    if (facts.pid.size() >= 4 || depth == 0) return false;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr));
    if (!tree) return false;
    const xcb_window_t* kids = xcb_query_tree_children(tree.p);
    const int n = xcb_query_tree_children_length(tree.p);
    const std::vector<windowFacts> below = factsLocked(kids, n, pidAtom);
    for (int i = 0; i < n; ++i) {
      if (protectedByFacts(kids[i], below[static_cast<size_t>(i)], pidAtom, pids, depth - 1)) {
        return true;
      }
    }
    return false;
  }

  std::string titleOfLocked(xcb_window_t w) {
    return factsLocked(&w, 1, atomLocked("_NET_WM_PID")).front().title;
  }

  // The child of the root that holds `w` (itself when it is one); none for the
  // root or a window that is gone.
  xcb_window_t topLevelLocked(xcb_window_t w) {
    for (int hops = 0; hops < 64 && w != XCB_WINDOW_NONE && w != root; ++hops) {
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr));
      if (!tree) return XCB_WINDOW_NONE;
      if (tree->parent == root) return w;
      w = tree->parent;
    }
    return XCB_WINDOW_NONE;
  }

  // This process and those the options name; read before mu is taken, since
  // the hook may take locks of its own.
  std::vector<uint32_t> ownPids() const {
    std::vector<uint32_t> pids = options.ownProcesses ? options.ownProcesses()
                                                      : std::vector<uint32_t>{};
    pids.push_back(static_cast<uint32_t>(::getpid()));
    return pids;
  }

  AppInfo appOfLocked(xcb_window_t w) {
    AppInfo app;
    std::string pid = property(conn, w, atomLocked("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (pid.size() >= 4) {
      uint32_t n = 0;
      std::memcpy(&n, pid.data(), 4);
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(n) + "/exe", ec);
      if (!ec) {
        app.BundleID = exe.string();
        app.Name = exe.filename().string();
        return app;
      }
    }
    // WM_CLASS is "instance\0class\0"; the class names the application.
    std::string cls = property(conn, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    size_t nul = cls.find('\0');
    if (nul != std::string::npos) {
      std::string second = cls.substr(nul + 1);
      app.Name = second.substr(0, second.find('\0'));
    }
    return app;
  }

  // Whether a password prompt or a screen locker shows a window. X11 has no
  // flag for a password field, and who holds a keyboard grab can only be learnt
  // by trying to take it, which moves the focus away from the person's window
  // and back and loses what they type meanwhile. A prompt that grabs the
  // keyboard gets the keys wherever the focus is, so any prompt on screen
  // counts, not only the focused one. Menus and drags grab too, and are no
  // secret: they are judged by who shows them, never by the grab.
  bool passwordPromptShownLocked() {
    // Both lists are asked for before either answer is read: the stream asks
    // this on every tick.
    const xcb_atom_t clientList = atomLocked("_NET_CLIENT_LIST");
    std::optional<xcb_get_property_cookie_t> clients;
    if (clientList != XCB_ATOM_NONE) {
      clients = xcb_get_property(conn, 0, root, clientList, XCB_ATOM_WINDOW, 0, 1 << 16);
    }
    const xcb_query_tree_cookie_t treeAsked = xcb_query_tree(conn, root);
    std::vector<xcb_window_t> ws;
    if (clients) {
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn, *clients, nullptr));
      if (r && r->type != XCB_ATOM_NONE) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.p));
        ws.assign(ids, ids + xcb_get_property_value_length(r.p) / 4);
      }
    }
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, treeAsked, nullptr));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.p);
      ws.insert(ws.end(), kids, kids + xcb_query_tree_children_length(tree.p));
    }
    std::vector<xcb_get_property_cookie_t> classes;
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    classes.reserve(ws.size());
    attrs.reserve(ws.size());
    for (xcb_window_t w : ws) {
      classes.push_back(xcb_get_property(conn, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
      attrs.push_back(xcb_get_window_attributes(conn, w));
    }
    bool shown = false;
    // Every answer is read, so none is left for a later request to trip over.
    for (size_t i = 0; i < ws.size(); ++i) {
      Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(conn, classes[i], nullptr));
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(conn, attrs[i], nullptr));
      if (shown || !cls || !a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      shown =
          passwordPromptClass(std::string(static_cast<const char*>(xcb_get_property_value(cls.p)),
                                          xcb_get_property_value_length(cls.p)));
    }
    return shown;
  }

  // ---- windows ----

  // The managed windows, the front-most first: the window manager's stacking
  // list (kept bottom to top), else its plain client list (oldest first). Without
  // a window manager: the viewable children of the root that no menu or tooltip
  // is (override-redirect), top first.
  std::vector<xcb_window_t> clientsLocked() {
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
      const xcb_atom_t atom = atomLocked(name);
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
          conn, xcb_get_property(conn, 0, root, atom, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
      if (!r || r->type == XCB_ATOM_NONE) continue;
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.p));
      std::vector<xcb_window_t> out(ids, ids + xcb_get_property_value_length(r.p) / 4);
      std::reverse(out.begin(), out.end());
      return out;
    }
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr));
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.p);
    for (int i = xcb_query_tree_children_length(tree.p) - 1; i >= 0; --i) {
      Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
          conn, xcb_get_window_attributes(conn, kids[i]), nullptr));
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) {
        out.push_back(kids[i]);
      }
    }
    return out;
  }

  bool hasAtomLocked(xcb_window_t w, const char* prop, const char* value) {
    const std::string v = property(conn, w, atomLocked(prop), XCB_ATOM_ATOM);
    const xcb_atom_t want = atomLocked(value);
    for (size_t i = 0; i + 4 <= v.size(); i += 4) {
      xcb_atom_t a = 0;
      std::memcpy(&a, v.data() + i, 4);
      if (a == want) return true;
    }
    return false;
  }

  // The record of client window `w`; none when it is gone.
  std::optional<Window> windowLocked(xcb_window_t w, const std::vector<Display>& displays,
                                     xcb_window_t active) {
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn, xcb_translate_coordinates(conn, w, root, 0, 0), nullptr));
    if (!g || !t) return std::nullopt;
    Window out;
    out.ID = w;
    out.Bounds = {static_cast<double>(t->dst_x), static_cast<double>(t->dst_y),
                  static_cast<double>(g->width), static_cast<double>(g->height)};
    std::string pid = property(conn, w, atomLocked("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (pid.size() >= 4) {
      uint32_t n = 0;
      std::memcpy(&n, pid.data(), 4);
      out.PID = n;
    }
    out.App = appOfLocked(w).Name;
    out.Title = titleOfLocked(w);
    out.Focused = w == active;
    out.Minimized = hasAtomLocked(w, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
    double best = 0;
    for (const Display& d : displays) {
      if (double area = overlap(out.Bounds, d); area > best) {
        best = area;
        out.DisplayID = d.ID;
      }
    }
    // A minimised or off-screen window belongs to the primary display.
    if (out.DisplayID == 0 && !displays.empty()) out.DisplayID = displays.front().ID;
    return out;
  }

  OpResult<std::vector<Window>> windowsLocked(const std::vector<uint32_t>& pids) {
    using R = OpResult<std::vector<Window>>;
    if (!connectLocked().empty()) return R::fail(errWindowList());
    auto displays = displaysLocked();
    if (!displays.value) return R::fail(errWindowList());
    const xcb_window_t active = activeWindowLocked();
    const xcb_atom_t pidAtom = atomLocked("_NET_WM_PID");
    std::vector<Window> out;
    for (xcb_window_t w : clientsLocked()) {
      // The program's own windows are not the agent's to list or bring forward.
      if (protectedWindow(w, pidAtom, pids, 0)) continue;
      if (auto win = windowLocked(w, *displays.value, active)) out.push_back(std::move(*win));
    }
    return {std::move(out), std::nullopt};
  }

  // Whether a window manager that follows EWMH runs.
  bool windowManagerLocked() {
    return property(conn, root, atomLocked("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).size() >=
           4;
  }

  OpStatus focusLocked(xcb_window_t w) {
    if (windowManagerLocked()) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = w;
      ev.type = atomLocked("_NET_ACTIVE_WINDOW");
      // Source 2, a pager: the person's own tool, which window managers obey
      // without the focus-stealing rules they apply to applications.
      ev.data.data32[0] = 2;
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_generic_error_t* err = xcb_request_check(
          conn, xcb_send_event_checked(conn, 0, root,
                                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                       reinterpret_cast<const char*>(&ev)));
      if (err != nullptr) {
        std::free(err);
        return errWindowFocus();
      }
      return std::nullopt;
    }
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_map_window(conn, w);
    xcb_configure_window(conn, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_generic_error_t* err = xcb_request_check(
        conn, xcb_set_input_focus_checked(conn, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME));
    if (err != nullptr) {
      std::free(err);
      return errWindowFocus();
    }
    return std::nullopt;
  }

  // ---- input; every *Input method is called with inputMu held ----

  // Sends one XTEST event and waits for the server to take it.
  OpStatus fakeInput(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    std::lock_guard lock(mu);
    if (!connectLocked().empty()) return inputBlocked();
    const xcb_window_t where = type == XCB_MOTION_NOTIFY ? root : XCB_NONE;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) injected->add(detail, type == XCB_KEY_PRESS);
    xcb_generic_error_t* err = xcb_request_check(
        conn, xcb_test_fake_input_checked(conn, type, detail, XCB_CURRENT_TIME, where, x, y, 0));
    if (err != nullptr) {
      std::free(err);
      return inputBlocked();
    }
    return std::nullopt;
  }

  // Moves the pointer; points off the screen land on its edge.
  // The pixel of the root window where a move to `to` lands.
  OpResult<std::pair<int16_t, int16_t>> landing(Point to) {
    using R = OpResult<std::pair<int16_t, int16_t>>;
    if (!std::isfinite(to.X) || !std::isfinite(to.Y)) return R::fail(errInvalidArgs());
    int w = 0, h = 0;
    {
      std::lock_guard lock(mu);
      if (!connectLocked().empty()) return R::fail(inputBlocked());
      Reply<xcb_get_geometry_reply_t> g(
          xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
      if (!g || g->width == 0 || g->height == 0) return R::fail(errInvalidArgs());
      w = g->width, h = g->height;
    }
    const auto x = static_cast<int16_t>(std::clamp(std::lround(to.X), 0L, static_cast<long>(w - 1)));
    const auto y = static_cast<int16_t>(std::clamp(std::lround(to.Y), 0L, static_cast<long>(h - 1)));
    return {std::pair{x, y}, std::nullopt};
  }

  OpStatus moveInput(Point to) {
    auto at = landing(to);
    if (at.err) return at.err;
    return fakeInput(XCB_MOTION_NOTIFY, 0, at.value->first, at.value->second);
  }

  std::optional<KeyboardMap> keyboardMap() {
    std::lock_guard lock(mu);
    if (!connectLocked().empty()) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(conn);
    KeyboardMap m;
    m.min = setup->min_keycode;
    m.count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, m.min, m.count), nullptr));
    if (!r) return std::nullopt;
    m.per = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.p);
    m.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.p));
    if (m.per <= 0 || m.syms.size() < static_cast<size_t>(m.count) * m.per) return std::nullopt;
    return m;
  }

  // Binds `sym` to the spare `keycode` (on both shift levels), or, for `sym` 0,
  // makes it spare again.
  OpStatus remapInput(xcb_keycode_t keycode, xcb_keysym_t sym, int per) {
    std::vector<xcb_keysym_t> row(static_cast<size_t>(per), 0);
    row[0] = sym;
    if (per > 1) row[1] = sym;
    std::lock_guard lock(mu);
    if (!connectLocked().empty()) return inputBlocked();
    xcb_generic_error_t* err = xcb_request_check(
        conn, xcb_change_keyboard_mapping_checked(conn, 1, keycode, per, row.data()));
    if (err != nullptr) {
      std::free(err);
      return inputBlocked();
    }
    return std::nullopt;
  }

  // Gives lent keycodes back, after clients have had time to read the events
  // sent through them: most turn a keycode into a keysym when they handle the
  // event, not when the server sends it.
  void restoreInput(std::vector<xcb_keycode_t>& lent, int per) {
    if (lent.empty()) return;
    std::this_thread::sleep_for(options.remapSettle);
    for (xcb_keycode_t k : lent) remapInput(k, 0, per);
    lent.clear();
  }

  bool lentToKey(xcb_keycode_t keycode) const {
    for (const auto& [key, k] : lentToKeys) {
      if (k == keycode) return true;
    }
    return false;
  }

  OpStatus keyInput(KeyCode key, bool down) {
    xcb_keycode_t keycode = 0;
    if (auto held = keys.find(key); held != keys.end()) {
      keycode = held->second;
    } else if (!down) {
      return std::nullopt;
    } else {
      const auto sym = keysymOfKey(key);
      if (!sym) return keyUnavailable();
      const auto map = keyboardMap();
      if (!map) return inputBlocked();
      keycode = map->find(*sym).first;
      if (keycode == 0) {
        // The layout lacks it: a spare keycode stands in while the key is held.
        for (xcb_keycode_t k : map->spares()) {
          if (!lentToKey(k)) {
            keycode = k;
            break;
          }
        }
        if (keycode == 0) return keyUnavailable();
        if (auto err = remapInput(keycode, *sym, map->per)) return err;
        lentToKeys[key] = keycode;
      }
    }
    auto err = fakeInput(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
    const bool giveBack = err ? (down && !keys.contains(key)) : !down;
    if (!err) {
      if (down) {
        keys[key] = keycode;
      } else {
        keys.erase(key);
      }
    }
    if (auto lent = lentToKeys.find(key); giveBack && lent != lentToKeys.end()) {
      std::vector<xcb_keycode_t> back = {lent->second};
      lentToKeys.erase(lent);
      if (const auto map = keyboardMap()) restoreInput(back, map->per);
    }
    return err;
  }

  void releaseInput() {
    for (auto it = buttons.begin(); it != buttons.end();) {
      if (fakeInput(XCB_BUTTON_RELEASE, xButton(it->first))) {
        ++it;
      } else {
        it = buttons.erase(it);
      }
    }
    std::vector<KeyCode> held;
    for (const auto& [key, keycode] : keys) held.push_back(key);
    for (KeyCode key : held) keyInput(key, false);
  }

  // The X button of a program button (0 left, 1 right, 2 middle).
  static uint8_t xButton(MouseButton b) { return b == 1 ? 3 : b == 2 ? 2 : 1; }
};

x11Operator::x11Operator(x11Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->lock =
      std::make_unique<logindLock>(impl_->options.logindBus, impl_->env("XDG_SESSION_ID"));
}

x11Operator::~x11Operator() {
  // The UI thread may still ask for the displays; it ends first.
  impl_->ui.reset();
  std::lock_guard lock(impl_->mu);
  impl_->disconnectLocked();
}

std::string x11Operator::UnsupportedReason() {
  std::lock_guard lock(impl_->mu);
  return impl_->connectLocked();
}

bool x11Operator::Supported() { return UnsupportedReason().empty(); }

std::string x11Operator::PermissionsReason() {
  if (!Supported() || impl_->lock->probe().answered) return {};
  return kPermissionsLockStateUnreadable;
}

OpResult<std::vector<Display>> x11Operator::Displays() {
  std::lock_guard lock(impl_->mu);
  return impl_->displaysLocked();
}

OpResult<Point> x11Operator::CursorPosition() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->connectLocked().empty()) return OpResult<Point>::fail(errUnexpected());
  xcb_connection_t* c = impl_->conn;
  if (impl_->xfixesReady) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (r) return {Point{static_cast<double>(r->x), static_cast<double>(r->y)}, std::nullopt};
  }
  Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, impl_->root), nullptr));
  if (!p) return OpResult<Point>::fail(errUnexpected());
  return {Point{static_cast<double>(p->root_x), static_cast<double>(p->root_y)}, std::nullopt};
}

AppInfo x11Operator::FrontmostApp() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->connectLocked().empty()) return {};
  xcb_window_t w = impl_->activeWindowLocked();
  if (w == XCB_WINDOW_NONE) return {};
  return impl_->appOfLocked(w);
}

std::optional<WindowInfo> x11Operator::FrontmostWindows() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->connectLocked().empty()) return std::nullopt;
  xcb_connection_t* c = impl_->conn;
  xcb_window_t w = impl_->activeWindowLocked();
  if (w == XCB_WINDOW_NONE) return std::nullopt;
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, w, impl_->root, 0, 0), nullptr));
  if (!g || !t || g->width == 0 || g->height == 0) return std::nullopt;
  WindowInfo info;
  info.Bounds = {static_cast<double>(t->dst_x), static_cast<double>(t->dst_y),
                 static_cast<double>(g->width), static_cast<double>(g->height)};
  info.Title = impl_->titleOfLocked(w);
  auto displays = impl_->displaysLocked();
  if (!displays.value) return std::nullopt;
  double best = 0;
  for (const Display& d : *displays.value) {
    double area = overlap(info.Bounds, d);
    if (area > best) {
      best = area;
      info.DisplayID = d.ID;
    }
  }
  if (info.DisplayID == 0) return std::nullopt;
  info.App = impl_->appOfLocked(w);
  return info;
}

bool x11Operator::ScreenLocked() { return impl_->lock->locked(); }

bool x11Operator::SecureInputActive() {
  if (ScreenLocked()) return true;
  std::lock_guard lock(impl_->mu);
  if (!impl_->connectLocked().empty()) return false;
  return impl_->passwordPromptShownLocked();
}

std::string x11Operator::OSVersion() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  // The kernel release's leading numbers, "6.1.0-18-amd64" giving "6.1.0".
  std::string release = u.release;
  size_t end = release.find_first_not_of("0123456789.");
  if (end != std::string::npos) release.resize(end);
  while (!release.empty() && release.back() == '.') release.pop_back();
  return release;
}

Permissions x11Operator::GetPermissions(bool prompt) {
  (void)prompt;  // nothing on X11 can be asked for
  bool held = Supported() && !ScreenLocked();
  return {held, held};
}

OpStatus x11Operator::OpenPermissionPane(const std::string& pane) {
  (void)pane;  // there is no settings pane for either permission
  if (ScreenLocked()) return errScreenLocked();
  return std::nullopt;
}

Caps x11Operator::Capabilities() { return {true, true, true, ""}; }

OpStatus x11Operator::protectPoint(Point at) {
  const std::vector<uint32_t> pids = impl_->ownPids();
  std::vector<Rect> rects;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->connectLocked().empty()) return std::nullopt;
    rects = impl_->protectedRectsLocked(pids);
  }
  for (const Rect& r : rects) {
    if (at.X >= r.X && at.Y >= r.Y && at.X < r.X + r.W && at.Y < r.Y + r.H) {
      return errInterfaceProtected();
    }
  }
  return std::nullopt;
}

OpStatus x11Operator::protectKeyboard() {
  const std::vector<uint32_t> pids = impl_->ownPids();
  std::lock_guard lock(impl_->mu);
  if (!impl_->connectLocked().empty()) return std::nullopt;
  xcb_connection_t* c = impl_->conn;
  // Keys sent through XTEST land in the window that has the input focus.
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
    return std::nullopt;
  }
  const xcb_window_t top = impl_->topLevelLocked(focus->focus);
  if (top == XCB_WINDOW_NONE) return std::nullopt;
  const xcb_atom_t pidAtom = impl_->atomLocked("_NET_WM_PID");
  if (impl_->protectedWindow(top, pidAtom, pids, 2) ||
      impl_->protectedWindow(focus->focus, pidAtom, pids, 0)) {
    return errInterfaceProtected();
  }
  return std::nullopt;
}

namespace {

constexpr int kMaxSide = 16384;
constexpr int64_t kMaxPixels = 67108864;  // 16384 x 4096

// Lays the pointer's picture (premultiplied ARGB) over `pix`, a `w` x `h`
// picture in the screen's own blue-green-red-unused order whose top-left pixel
// is desktop point (sx, sy).
void paintCursor(xcb_connection_t* c, uint8_t* pix, int w, int h, int sx, int sy) {
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!r) return;
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r.p);
  const int left = r->x - r->xhot - sx, top = r->y - r->yhot - sy;
  for (int y = 0; y < r->height; ++y) {
    const int iy = top + y;
    if (iy < 0 || iy >= h) continue;
    for (int x = 0; x < r->width; ++x) {
      const int ix = left + x;
      if (ix < 0 || ix >= w) continue;
      const uint32_t p = argb[static_cast<size_t>(y) * r->width + x];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = &pix[(static_cast<size_t>(iy) * w + ix) * 4];
      const uint32_t bgr[3] = {p & 255, (p >> 8) & 255, (p >> 16) & 255};
      for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(bgr[k] + d[k] * (255 - a) / 255);
    }
  }
}

}  // namespace

OpResult<Frame> x11Operator::Capture(const CaptureRequest& req) {
  using R = OpResult<Frame>;
  if (ScreenLocked()) return R::fail(errScreenLocked());
  auto displays = Displays();
  if (!displays.value) return R::fail(*displays.err);
  const Display* d = nullptr;
  for (const Display& each : *displays.value) {
    if (each.ID == req.DisplayID) d = &each;
  }
  if (d == nullptr) return R::fail(errDisplayNotFound());
  const Rect src = req.Region.value_or(Rect{0, 0, d->W, d->H});
  if (!std::isfinite(src.X + src.Y + src.W + src.H) || src.X < 0 || src.Y < 0 || src.W <= 0 ||
      src.H <= 0 || src.X + src.W > d->W + 1 || src.Y + src.H > d->H + 1) {
    return R::fail(errInvalidArgs());
  }
  const int tw = req.TargetW > 0 ? req.TargetW : static_cast<int>(std::round(src.W));
  const int th = req.TargetH > 0 ? req.TargetH : static_cast<int>(std::round(src.H));
  if (tw < 1 || th < 1 || tw > kMaxSide || th > kMaxSide ||
      static_cast<int64_t>(tw) * th > kMaxPixels) {
    return R::fail(errInvalidArgs());
  }
  if (req.Format != "png" && req.Format != "jpeg" && req.Format != "jpg" && !req.Format.empty()) {
    return R::fail(errInvalidArgs());
  }
  const int sx = static_cast<int>(std::round(d->X + src.X));
  const int sy = static_cast<int>(std::round(d->Y + src.Y));
  const int sw = static_cast<int>(std::round(src.W));
  const int sh = static_cast<int>(std::round(src.H));
  if (sw < 1 || sh < 1) return R::fail(errInvalidArgs());

  return captureArea({static_cast<double>(sx), static_cast<double>(sy), static_cast<double>(sw),
                      static_cast<double>(sh)},
                     tw, th, req.Format, req.Quality, req.ShowCursor);
}

OpResult<Frame> x11Operator::captureArea(const Rect& area, int tw, int th,
                                         const std::string& format, int quality, bool cursor) {
  using R = OpResult<Frame>;
  const int sx = static_cast<int>(area.X), sy = static_cast<int>(area.Y);
  const int sw = static_cast<int>(area.W), sh = static_cast<int>(area.H);
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  const std::vector<uint32_t> pids = impl_->ownPids();
  rgbaImage img;
  std::vector<Rect> protectedRects;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->connectLocked().empty()) return R::fail(errCaptureFailed());
    xcb_connection_t* c = impl_->conn;
    protectedRects = impl_->protectedRectsLocked(pids);
    // The pixel of slack past a display's edge may lie outside the screen; the
    // server refuses to read there, so that part stays black.
    Reply<xcb_get_geometry_reply_t> screen(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, impl_->root), nullptr));
    if (!screen) return R::fail(errCaptureFailed());
    // A window may also reach past the left or top edge: the part outside is
    // black as well, and the part inside is read from where it starts.
    const int ox = std::max(0, -sx), oy = std::max(0, -sy);
    const int rx = sx + ox, ry = sy + oy;
    const int rw = std::min(sw - ox, screen->width - rx), rh = std::min(sh - oy, screen->height - ry);
    if (rw < 1 || rh < 1) return R::fail(errCaptureFailed());
    const size_t bytes = static_cast<size_t>(rw) * rh * 4;
    // 32 bits a pixel, blue-green-red-unused in memory, from the shared segment
    // when there is one, else in the reply itself.
    const uint8_t* data = nullptr;
    impl_->lastCaptureShared = false;
    if (uint8_t* shared = impl_->shmBufferLocked(bytes)) {
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, impl_->root, static_cast<int16_t>(rx), static_cast<int16_t>(ry),
                            static_cast<uint16_t>(rw), static_cast<uint16_t>(rh), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->shmSeg, 0),
          nullptr));
      if (r && r->depth >= 24 && r->size >= bytes) {
        data = shared;
        impl_->lastCaptureShared = true;
      }
    }
    Reply<xcb_get_image_reply_t> plain(nullptr);
    if (data == nullptr) {
      plain.p = xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->root, static_cast<int16_t>(rx),
                        static_cast<int16_t>(ry), static_cast<uint16_t>(rw),
                        static_cast<uint16_t>(rh), ~0u),
          nullptr);
      if (!plain || plain->depth < 24 ||
          static_cast<size_t>(xcb_get_image_data_length(plain.p)) < bytes) {
        return R::fail(errCaptureFailed());
      }
      data = xcb_get_image_data(plain.p);
    }
    // The picture stays in the screen's blue-green-red-unused order until the
    // end, which the JPEG encoder takes as it is: no pass converts it. The
    // shared segment (or the reply) is this connection's own until the next
    // read, so the pointer is painted straight into it and the resize reads
    // from it, with no copy of the whole screen.
    uint8_t* pix = const_cast<uint8_t*>(data);
    std::vector<uint8_t> padded;
    if (ox != 0 || oy != 0 || rw != sw || rh != sh) {
      padded.assign(static_cast<size_t>(sw) * sh * 4, 0);
      for (int y = 0; y < rh; ++y) {
        std::memcpy(&padded[(static_cast<size_t>(y + oy) * sw + ox) * 4],
                    &data[static_cast<size_t>(y) * rw * 4], static_cast<size_t>(rw) * 4);
      }
      pix = padded.data();
    }
    if (cursor && impl_->xfixesReady) paintCursor(c, pix, sw, sh, sx, sy);
    img.w = tw;
    img.h = th;
    img.pix = impl_->takeBuffer(static_cast<size_t>(tw) * th * 4);
    if (tw == sw && th == sh) {
      std::memcpy(img.pix.data(), pix, img.pix.size());
    } else {
      scalePixels(pix, sw, sh, img.pix.data(), tw, th);
    }
    auto after = impl_->protectedRectsLocked(pids);
    protectedRects.insert(protectedRects.end(), after.begin(), after.end());
  }
  // The buffer goes back for the next capture however this one ends.
  struct keep {
    Impl& impl;
    rgbaImage& img;
    ~keep() { impl.giveBack(std::move(img.pix)); }
  } kept{*impl_, img};
  if (ScreenLocked()) return R::fail(errScreenLocked());
  // The program's own windows never reach an agent.
  redactProtectedPixels(img.pix, tw, th, protectedRects, area);
  captureStages stages;
  const auto read = clock::now();
  stages.read = read - started;

  Frame frame;
  frame.W = tw;
  frame.H = th;
  frame.Hash = base::quickHash64(
      std::string_view(reinterpret_cast<const char*>(img.pix.data()), img.pix.size()));
  const auto hashed = clock::now();
  stages.hash = hashed - read;
  if (format == "png") {
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      std::swap(img.pix[i], img.pix[i + 2]);
      img.pix[i + 3] = 255;
    }
    auto png = encodePNG(img);
    if (!png) return R::fail(errCaptureFailed());
    frame.Data = std::move(*png);
    frame.Format = "png";
  } else {
    auto jpeg =
        encodeJPEGPixels(img.pix.data(), tw, th, true, quality <= 0 ? 80 : std::min(quality, 100));
    if (!jpeg) return R::fail(errCaptureFailed());
    frame.Data = std::move(*jpeg);
    frame.Format = "jpeg";
  }
  stages.encode = clock::now() - hashed;
  {
    std::lock_guard lock(impl_->mu);
    impl_->lastStages = stages;
  }
  return {std::move(frame), std::nullopt};
}

bool x11Operator::lastCaptureShared() {
  std::lock_guard lock(impl_->mu);
  return impl_->lastCaptureShared;
}

x11Operator::captureStages x11Operator::lastCaptureStages() {
  std::lock_guard lock(impl_->mu);
  return impl_->lastStages;
}

namespace {

// One display watch: its own connection, woken by X events, by its poll
// interval, or by `wake` when it is stopped.
struct displayWatchState {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  // The code of RandR's first event on this connection.
  uint8_t randrBase = 0;
  int wake = -1;
  std::thread thread;

  ~displayWatchState() {
    if (conn != nullptr) xcb_disconnect(conn);
    if (wake >= 0) ::close(wake);
  }

  // Waits up to `ms` for X events or the stop; false once stopped.
  bool waitFor(int ms) {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, ms);
    return (fds[1].revents & POLLIN) == 0;
  }

  // Takes every queued event; whether one of them came from RandR. The server
  // sends every client other events it never asked for: MappingNotify after a
  // keyboard map change, which typing a character the layout lacks, the first
  // key of a new input device and the person's own xmodmap all make. None of
  // them moves a display.
  bool drain() {
    bool randr = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == randrBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
          type == randrBase + XCB_RANDR_NOTIFY) {
        randr = true;
      }
      std::free(e);
    }
    return randr;
  }

  void run(const std::function<void()>& changed, int pollMS) {
    auto last = monitorList(conn, root);
    while (waitFor(pollMS)) {
      bool event = drain();
      // One mode change brings several notifications; they are taken as one.
      if (event && !waitFor(100)) return;
      event = drain() || event;
      if (xcb_connection_has_error(conn) != 0) return;
      auto now = monitorList(conn, root);
      if (event || now != last) {
        last = std::move(now);
        changed();
      }
    }
  }
};

}  // namespace

OpResult<StopFn> x11Operator::WatchDisplays(std::function<void()> changed) {
  using R = OpResult<StopFn>;
  if (!UnsupportedReason().empty()) return R::fail(errRizodivUnsupported());
  auto state = std::make_shared<displayWatchState>();
  const std::string name =
      impl_->options.display.empty() ? impl_->env("DISPLAY") : impl_->options.display;
  platform::DisplayConnection made = platform::connectDisplay(name, platform::kDisplayConnectWait);
  if (made.conn == nullptr) return R::fail(errUnexpected());
  state->conn = made.conn;
  const int screenNumber = made.screen;
  platform::DisplayDeadline deadline(xcb_get_file_descriptor(state->conn),
                                     platform::kDisplayConnectWait);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(state->conn));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return R::fail(errUnexpected());
  state->root = it.data->root;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(state->conn, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return R::fail(errUnexpected());
  state->randrBase = randr->first_event;
  // Output and CRTC events come only to clients that announced RandR 1.2 or later.
  std::free(xcb_randr_query_version_reply(
      state->conn, xcb_randr_query_version(state->conn, 1, 5), nullptr));
  xcb_randr_select_input(state->conn, state->root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  xcb_flush(state->conn);
  if (deadline.stop() || xcb_connection_has_error(state->conn) != 0) {
    return R::fail(errUnexpected());
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return R::fail(errUnexpected());
  const int pollMS = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(impl_->options.monitorPoll)
             .count()));
  state->thread = std::thread([state, changed = std::move(changed), pollMS] {
    state->run(changed, pollMS);
  });
  StopFn stop = [state, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      const uint64_t one = 1;
      (void)::write(state->wake, &one, sizeof one);
      // A watch waiting on a server that stopped answering is woken too: the
      // connection ends with the watch, and a stop must never wait on the display.
      ::shutdown(xcb_get_file_descriptor(state->conn), SHUT_RDWR);
      // The callback itself may drop the last owner of what stops the watch.
      if (state->thread.get_id() == std::this_thread::get_id()) {
        state->thread.detach();
      } else {
        state->thread.join();
      }
    });
  };
  return {std::move(stop), std::nullopt};
}

OpResult<std::vector<Window>> x11Operator::Windows() {
  const std::vector<uint32_t> pids = impl_->ownPids();
  std::lock_guard lock(impl_->mu);
  return impl_->windowsLocked(pids);
}

OpStatus x11Operator::FocusWindow(uint32_t id) {
  const std::vector<uint32_t> pids = impl_->ownPids();
  std::lock_guard lock(impl_->mu);
  auto listed = impl_->windowsLocked(pids);
  if (listed.err) return listed.err;
  const bool known = std::any_of(listed.value->begin(), listed.value->end(),
                                 [&](const Window& w) { return w.ID == id; });
  if (!known) return errWindowNotFound();
  return impl_->focusLocked(id);
}

namespace {

// Starts `argv` for the person: it outlives this program and its own
// process group, and is reaped in the background.
OpStatus launchFor(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.newSession = true;
  options.killOnParentDeath = false;
  auto child = base::Process::spawn(options);
  if (!child) return errOpenFailed();
  auto running = std::make_shared<base::Process>(std::move(*child));
  base::spawnTask("reap " + options.argv.front(), [running] { running->wait(); });
  return std::nullopt;
}

}  // namespace

OpStatus x11Operator::Open(const OpenRequest& req) {
  const x11Options& o = impl_->options;
  if (req.App == "terminal") return launchFor({o.terminalProgram});
  if (req.App == "browser") return launchFor({o.browserProgram});
  std::string target = !req.Path.empty() ? req.Path : req.URL;
  if (req.App == "files") {
    target = impl_->env("HOME");
    if (target.empty()) target = envOf("HOME");
  }
  if (target.empty()) return errOpenFailed();
  // A viewer xdg-open runs itself, with no desktop to hand it to, may last; it
  // counts as opened once it has run this long.
  auto opened = platform::Opener(o.openProgram, std::chrono::seconds(3)).open(target);
  if (!opened) return errOpenFailed();
  if (*opened && !(*opened)->exited) return errOpenFailed();
  if (*opened && (*opened)->code != 0) return errOpenFailed();
  return std::nullopt;
}

OpResult<Frame> x11Operator::CaptureWindow(const WindowCaptureRequest& req) {
  using R = OpResult<Frame>;
  if (ScreenLocked()) return R::fail(errScreenLocked());
  auto listed = Windows();
  if (listed.err) return R::fail(*listed.err);
  const bool known = std::any_of(listed.value->begin(), listed.value->end(),
                                 [&](const Window& w) { return w.ID == req.WindowID; });
  if (!known) return R::fail(errWindowNotFound());
  Rect area = req.Bounds;
  if (req.SourceRect) {
    area = {req.Bounds.X + req.SourceRect->X, req.Bounds.Y + req.SourceRect->Y, req.SourceRect->W,
            req.SourceRect->H};
  }
  if (!std::isfinite(area.X + area.Y + area.W + area.H)) return R::fail(errInvalidArgs());
  area = {std::round(area.X), std::round(area.Y), std::round(area.W), std::round(area.H)};
  if (area.W < 1 || area.H < 1) return R::fail(errInvalidArgs());
  const int tw = req.TargetW > 0 ? req.TargetW : static_cast<int>(area.W);
  const int th = req.TargetH > 0 ? req.TargetH : static_cast<int>(area.H);
  if (tw > kMaxSide || th > kMaxSide || static_cast<int64_t>(tw) * th > kMaxPixels) {
    return R::fail(errInvalidArgs());
  }
  return captureArea(area, tw, th, req.Format, req.Quality, req.ShowCursor);
}

x11UI* x11Operator::uiThread() {
  std::lock_guard lock(impl_->uiMu);
  if (!impl_->ui) {
    const std::string name =
        impl_->options.display.empty() ? impl_->env("DISPLAY") : impl_->options.display;
    impl_->ui = std::make_unique<x11UI>(name, impl_->injected, [this] { return Displays(); });
    impl_->ui->setButtons(impl_->hudButton);
  }
  return impl_->ui.get();
}

void x11Operator::SetHUDControls(std::function<void(const std::string&)> onButton,
                                 std::function<std::string()> pausedText) {
  std::lock_guard lock(impl_->uiMu);
  impl_->hudButton = std::move(onButton);
  impl_->pausedText = std::move(pausedText);
  if (impl_->ui) impl_->ui->setButtons(impl_->hudButton);
}

uint32_t x11Operator::indicatorWindow() {
  std::lock_guard lock(impl_->uiMu);
  return impl_->ui ? impl_->ui->hudWindow() : 0;
}

void x11Operator::HideHUD() {
  if (!UnsupportedReason().empty()) return;
  uiThread()->hideHUD();
}

OpResult<StopFn> x11Operator::RegisterPanicHotkey(std::function<void()> callback) {
  if (!UnsupportedReason().empty()) return OpResult<StopFn>::fail(errRizodivUnsupported());
  return uiThread()->registerPanicHotkey(std::move(callback));
}

OpStatus x11Operator::ShowHUD(const HUDState& state) {
  if (!UnsupportedReason().empty()) return errRizodivUnsupported();
  std::function<std::string()> paused;
  {
    std::lock_guard lock(impl_->uiMu);
    paused = impl_->pausedText;
  }
  return uiThread()->showHUD(state, paused ? paused() : "Paused");
}

OpResult<StopFn> x11Operator::WatchHumanInput(std::function<void(const HumanInput&)> callback) {
  if (!UnsupportedReason().empty()) return OpResult<StopFn>::fail(errRizodivUnsupported());
  return uiThread()->watchHumanInput(std::move(callback));
}

}  // namespace rizodiv::screen

namespace rizodiv::screen {

OpStatus x11Operator::Move(Point to) {
  if (auto refused = protectPoint(to)) return refused;
  std::lock_guard input(impl_->inputMu);
  if (ScreenLocked()) return errScreenLocked();
  return impl_->moveInput(to);
}

OpStatus x11Operator::Button(MouseButton button, bool down, Point at, int clicks, Modifiers mods) {
  (void)clicks;  // the server counts clicks itself from their timing
  Impl& m = *impl_;
  if (!down) {
    std::lock_guard input(m.inputMu);
    if (button < 0 || button > 2) return errInvalidArgs();
    auto held = m.buttons.find(button);
    if (held == m.buttons.end()) return std::nullopt;
    if (auto err = m.fakeInput(XCB_BUTTON_RELEASE, Impl::xButton(button))) return err;
    const std::vector<KeyCode> pressed = std::move(held->second);
    m.buttons.erase(held);
    OpStatus first;
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
      auto err = m.keyInput(*it, false);
      if (err && !first) first = std::move(err);
    }
    return first;
  }
  return press(button, at, mods, false);
}

OpStatus x11Operator::PressPositioned(MouseButton button, Point at, int clicks, Modifiers mods) {
  (void)clicks;
  return press(button, at, mods, true);
}

OpStatus x11Operator::press(MouseButton button, Point at, Modifiers mods, bool positioned) {
  Impl& m = *impl_;
  if (auto refused = protectPoint(at)) return refused;
  std::lock_guard input(m.inputMu);
  if (button < 0 || button > 2) return errInvalidArgs();
  if (ScreenLocked()) return errScreenLocked();
  if (positioned) {
    // Another client may hold the pointer elsewhere (a confining grab, a
    // barrier): read it back, and press only where it was asked to be.
    auto target = m.landing(at);
    if (target.err) return target.err;
    auto onTarget = [&] {
      auto now = CursorPosition();
      return now.value && now.value->X == target.value->first &&
             now.value->Y == target.value->second;
    };
    if (!onTarget()) {
      if (auto err = m.moveInput(at)) return err;
      if (auto refused = protectPoint(at)) return refused;
      if (!onTarget()) return notOnDragStart();
    }
  } else if (auto err = m.moveInput(at)) {
    return err;
  }
  std::vector<KeyCode> pressed;
  const std::pair<bool, KeyCode> order[] = {
      {mods.Ctrl, kKeyCtrl}, {mods.Alt, kKeyAlt}, {mods.Shift, kKeyShift}, {mods.Cmd, kKeyCmd}};
  for (const auto& [set, key] : order) {
    if (!set || m.keys.contains(key)) continue;
    if (auto err = m.keyInput(key, true)) {
      m.releaseInput();
      return err;
    }
    pressed.push_back(key);
  }
  if (auto err = m.fakeInput(XCB_BUTTON_PRESS, Impl::xButton(button))) {
    m.releaseInput();
    return err;
  }
  m.buttons[button] = std::move(pressed);
  return std::nullopt;
}

OpStatus x11Operator::Key(KeyCode key, bool down, Modifiers) {
  // Releases always go out, so nothing stays held.
  if (down) {
    if (auto refused = protectKeyboard()) return refused;
  }
  std::lock_guard input(impl_->inputMu);
  if (down && ScreenLocked()) return errScreenLocked();
  return impl_->keyInput(key, down);
}

OpStatus x11Operator::Scroll(Point at, int dx, int dy) {
  if (auto refused = protectPoint(at)) return refused;
  Impl& m = *impl_;
  std::lock_guard input(m.inputMu);
  if (ScreenLocked()) return errScreenLocked();
  if (auto err = m.moveInput(at)) return err;
  // A notch is one click of a wheel button: 4 up, 5 down, 6 left, 7 right.
  const std::pair<int, uint8_t> turns[] = {{dy, dy > 0 ? 4 : 5}, {dx, dx > 0 ? 6 : 7}};
  for (const auto& [n, xb] : turns) {
    for (int i = 0; i < std::abs(n); ++i) {
      if (auto err = m.fakeInput(XCB_BUTTON_PRESS, xb)) return err;
      if (auto err = m.fakeInput(XCB_BUTTON_RELEASE, xb)) return err;
    }
  }
  return std::nullopt;
}

void x11Operator::ReleaseAll() {
  std::lock_guard input(impl_->inputMu);
  impl_->releaseInput();
}

bool x11Operator::hasHeldPointerButton() {
  std::lock_guard input(impl_->inputMu);
  return !impl_->buttons.empty();
}

base::Duration typingGap(char32_t prev, char32_t next, base::Duration gap) {
  auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; };
  if (lower(prev) == lower(next) && gap < std::chrono::milliseconds(20)) {
    return std::chrono::milliseconds(20);
  }
  return gap;
}

OpStatus x11Operator::TypeText(const base::ContextPtr& ctx, const std::string& text,
                               base::Duration gap) {
  Impl& m = *impl_;
  // Spare keycodes lent to characters the layout lacks during this call; given
  // back on every way out.
  std::vector<xcb_keycode_t> lent;
  int per = 0;
  struct GiveBack {
    Impl& m;
    std::vector<xcb_keycode_t>& lent;
    int& per;
    ~GiveBack() {
      std::lock_guard input(m.inputMu);
      m.restoreInput(lent, per);
    }
  } giveBack{m, lent, per};

  std::string_view rest = text;
  char32_t prev = 0;
  bool first = true;
  while (!rest.empty()) {
    const base::DecodedRune r = base::decodeRune(rest);
    rest.remove_prefix(r.size);
    const char32_t c = r.codepoint;
    if (auto refused = protectKeyboard()) return refused;
    if (!first && !base::sleepFor(base::Clock::real(), *ctx, typingGap(prev, c, gap))) {
      return contextEnded();
    }
    if (ctx->done()) return contextEnded();
    const bool crlf = c == U'\n' && prev == U'\r';
    prev = c;
    first = false;
    if (crlf) continue;

    std::lock_guard input(m.inputMu);
    if (ScreenLocked()) return errScreenLocked();
    if (SecureInputActive()) return errSecureInput();
    const xcb_keysym_t sym = c == U'\t'                  ? kKeysymTab
                             : c == U'\r' || c == U'\n' ? kKeysymReturn
                                                        : keysymOfRune(c);
    const auto map = m.keyboardMap();
    if (!map) return inputBlocked();
    per = map->per;
    auto [keycode, shift] = map->find(sym);
    if (keycode == 0) {
      std::vector<xcb_keycode_t> free;
      for (xcb_keycode_t k : map->spares()) {
        if (!m.lentToKey(k)) free.push_back(k);
      }
      // Every spare was lent already in this call: wait until clients have
      // read what went through them, then lend them again.
      if (free.empty() && !lent.empty()) {
        m.restoreInput(lent, per);
        for (xcb_keycode_t k : map->spares()) {
          if (!m.lentToKey(k)) free.push_back(k);
        }
      }
      if (free.empty()) return keyUnavailable();
      keycode = free.front();
      if (auto err = m.remapInput(keycode, sym, per)) return err;
      lent.push_back(keycode);
      shift = false;
    }
    xcb_keycode_t shiftCode = 0;
    if (shift && !m.keys.contains(kKeyShift)) {
      shiftCode = map->find(kKeysymShiftL).first;
      if (shiftCode != 0) {
        if (auto err = m.fakeInput(XCB_KEY_PRESS, shiftCode)) return err;
      }
    }
    OpStatus err = m.fakeInput(XCB_KEY_PRESS, keycode);
    if (!err) err = m.fakeInput(XCB_KEY_RELEASE, keycode);
    if (shiftCode != 0) {
      auto up = m.fakeInput(XCB_KEY_RELEASE, shiftCode);
      if (!err) err = std::move(up);
    }
    if (err) return err;
  }
  return ctx->done() ? OpStatus(contextEnded()) : std::nullopt;
}

}  // namespace rizodiv::screen
