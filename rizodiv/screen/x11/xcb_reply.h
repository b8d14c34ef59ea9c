// Small pieces shared by the X11 back-end's connections.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace rizodiv::screen {

// Owns a reply from XCB, which the caller must free.
template <typename T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The atom of `name`; XCB_ATOM_NONE when the server does not know it and `create`
// is false, or when the request fails.
inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool create = false) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, create ? 0 : 1, std::strlen(name), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace rizodiv::screen
