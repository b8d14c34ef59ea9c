#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

Result<std::string> secureRandomBytes(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  return bytes;
}

}  // namespace base
