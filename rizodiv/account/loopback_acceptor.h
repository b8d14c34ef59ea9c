// Opening a listener on a loopback address for the program's sign-in receivers.
// Included only by the .cpp files that already work with Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"

namespace rizodiv::account {

// Opens, binds and listens `acceptor` on `endpoint` (an IPv6 one takes IPv6 only);
// the error names the address as "listen tcp <address>:<port>: <reason>".
base::Status listenLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                            const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace rizodiv::account
