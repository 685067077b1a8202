#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "reply.h"

namespace tavrin::cli {

struct TransportError {
  std::string message;  // complete, e.g. "cannot reach the daemon on 127.0.0.1:53844: ..."
  bool interrupted = false;
};

// One connection to the daemon on 127.0.0.1:`port`: connect, send `request`, read until the
// daemon closes. Gives up after `timeout` in all, and, when `interruptible`, at SIGINT, SIGTERM
// or SIGHUP, which the caller must be catching too (it then sees the signal as well).
std::variant<std::string, TransportError> exchange(std::string_view request,
                                                   std::chrono::milliseconds timeout,
                                                   bool interruptible = false,
                                                   unsigned short port = DAEMON_PORT);

// The request for `target` over one exchange, and the daemon's reply read as HTTP; a reply that
// is not one is a TransportError too (never `interrupted`).
std::variant<HttpReply, TransportError> askDaemon(std::string_view target,
                                                  std::chrono::milliseconds timeout,
                                                  bool interruptible = false,
                                                  unsigned short port = DAEMON_PORT);

}  // namespace tavrin::cli
