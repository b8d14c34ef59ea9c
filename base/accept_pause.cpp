#include "base/accept_pause.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace base {

namespace {

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{500};

}  // namespace

std::optional<std::chrono::milliseconds> AcceptPause::failed(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      next_ = next_.count() == 0 ? kFirstPause : std::min(next_ * 2, kLongestPause);
      return next_;
    // What went wrong belongs to the connection that was on its way in (Linux hands
    // its pending network errors to accept): the next one may be fine.
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return std::chrono::milliseconds(0);
    default:
      return std::nullopt;
  }
}

bool AcceptPause::rideOut(int err, int wakeFd) {
  const auto pause = failed(err);
  if (!pause) return false;
  if (pause->count() == 0) return true;
  if (wakeFd < 0) {
    std::this_thread::sleep_for(*pause);
    return true;
  }
  pollfd wake{wakeFd, POLLIN, 0};
  return ::poll(&wake, 1, static_cast<int>(pause->count())) <= 0;
}

}  // namespace base
