// Who owns the other end of a TCP connection inside this computer, as the
// kernel's socket tables tell it. Another local user can listen on every port
// of the loopback interface and of this computer's own addresses; these answer
// whether it is the person's own program at the other end. The HTTP and
// websocket clients judge every connection they make with checkDialedSocket
// before anything goes out on it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// The error code of a refusal to send to another user's listener (or to one
// whose owner cannot be told).
inline constexpr char kOtherUserListensCode[] = "other_user_listens";

// The two ends of a connected TCP socket, addresses as numeric text.
struct TcpEnds {
  std::string localIp;
  int localPort = 0;
  std::string peerIp;
  int peerPort = 0;
};

// The ends of the connected TCP socket `fd`.
Result<TcpEnds> tcpEnds(int fd);

// The uid owning the socket at the other end of `fd`, a connection accepted
// from this computer. An error when no process holds that socket any more or
// the tables cannot be read.
Result<uid_t> peerOwner(int fd);

// Whether the connection `fd` accepted by one of the program's loopback servers
// comes from a program of this process's own user, or, when that is root, from its
// browsers (the user given to serveBrowserUser). False when that cannot be told: such a
// connection is closed unserved.
bool peerIsOwnUser(int fd);

// A root program's browsers run as a user of their own, which no account has; its
// loopback servers serve that user as they serve root from then on. Set where the
// browsers are launched, once that user is chosen.
void serveBrowserUser(int uid);

// The uid owning the listening socket that the connection `ends`, made by this
// process, reached.
Result<uid_t> listenerOwner(const TcpEnds& ends);

// UID_MIN of a login.defs file: the first uid of an ordinary account; 1000
// when the file does not set it or cannot be read.
uid_t firstOrdinaryUid(const std::string& loginDefs = "/etc/login.defs");

// Before anything goes out on a connection this process made: fine when the
// peer is not an address of this computer (isThisComputer) or its listener
// belongs to this process's user, root or a system account (a uid below
// firstOrdinaryUid()); otherwise an error with the code kOtherUserListensCode,
// also when the owner cannot be told.
Status checkLocalListener(const TcpEnds& ends);

// checkLocalListener for the socket `fd` this process connected. A socket
// that is not TCP/IP (a Unix socket, guarded by its folder's rights) passes;
// a TCP/IP one whose ends cannot be read is refused.
Status checkDialedSocket(int fd);

// Whether a dial to `ip` (numeric text) reaches this computer itself, where
// another user can listen: a loopback address, the wildcard, or any address the
// kernel routes to itself (its interfaces' own addresses: a LAN address, a
// public one).
bool isThisComputer(const std::string& ip);

// Whether `ip` (numeric text) is a loopback address: 127.0.0.0/8, ::1 or
// ::ffff:127.x.x.x.
bool isLoopbackIp(const std::string& ip);

// The address of `address`, an IPv4 or IPv6 one, as numeric text ("127.0.0.1",
// "::1"; an IPv4-mapped one in its IPv6 form, "::ffff:127.0.0.1"); with its
// port after a colon when `withPort`, an IPv6 address then in brackets
// ("[::1]:443"). Empty for any other family.
std::string addressText(const sockaddr& address, bool withPort = false);

}  // namespace base
