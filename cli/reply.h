#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::cli {

inline constexpr const char* DAEMON_ADDRESS = "127.0.0.1";
inline constexpr unsigned short DAEMON_PORT = 53844;

struct HttpReply {
  int status = 0;  // 200; 403 for a request from a web page, 400 for one that came cut short
  std::string body;
};

// The request the client sends for `target`. The Host names the loopback address, which the
// daemon requires of requests that carry one.
std::string requestText(std::string_view target);

// The daemon's complete reply (everything up to its close), or why it is not one.
std::variant<HttpReply, std::string> parseHttpReply(std::string_view bytes);

// Nothing when a command ("/set", "/auto", "/heartbeat") was carried out, else why not.
std::optional<std::string> commandFailure(const HttpReply& reply);

}  // namespace tavrin::cli
