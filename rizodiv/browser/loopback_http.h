// Small pieces the program's own loopback HTTP servers share.
#pragma once

#include <string_view>

namespace rizodiv::browser {

// Sends all of `data` on a blocking socket; false when the peer went away.
bool sendAll(int fd, std::string_view data);

// One plain-text answer after which the connection closes; `extraHeaders` are
// whole header lines, each ending with CR LF.
void answerPlain(int fd, int status, std::string_view reason, std::string_view body,
                 std::string_view extraHeaders = {});

}  // namespace rizodiv::browser
