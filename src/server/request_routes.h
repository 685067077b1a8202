#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "control/fan_controller.h"

namespace tavrin::server {

// The reply bytes for one received chunk (empty when none came). Never fails. `Controller`
// is FanController in the daemon; tests pass a recording stand-in with the same operations:
// auto_(), heartbeat(), set(DesiredMap), statusJSON(StatusVersion), fanCount().
template <class Controller>
std::string makeReply(std::span<const std::uint8_t> chunk, Controller& ctl);

namespace detail {

enum class Route { Incomplete, Forbidden, Auto, Heartbeat, Set, Status };

struct Request {
  Route route = Route::Status;
  std::string_view query;  // a piece of the chunk; only set on Route::Set
  // On Route::Status: version 2 when the query holds the piece "v=2", else version 1.
  control::StatusVersion version = control::StatusVersion::V1;
};

// Everything about a chunk that needs no controller: which route, and the query of a "/set".
Request parseRequest(std::string_view chunk);

// Whether the chunk holds the end of a request's header block: an empty line (CR LF CR LF, or
// LF LF from a client that ends its lines with a bare LF) after the request line.
bool wholeHeader(std::string_view chunk);

// The set map of a "/set" query; "all" covers fans 0 ..< fanCount.
control::DesiredMap setMap(std::string_view query, std::int64_t fanCount);

// A complete "200 OK" reply around `body`.
std::string frame(std::string_view body);
std::string forbiddenReply();   // "403 Forbidden", for requests sent for a web page
std::string incompleteReply();  // "400 Bad Request", for a chunk without a whole header block

inline constexpr std::string_view OK_BODY = R"({"ok":true})";
inline constexpr std::string_view EMPTY_BODY = R"({"ok":false,"error":"empty"})";

}  // namespace detail

template <class Controller>
std::string makeReply(std::span<const std::uint8_t> chunk, Controller& ctl) {
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  const detail::Request request = detail::parseRequest(bytes);
  switch (request.route) {
    case detail::Route::Incomplete:
      return detail::incompleteReply();
    case detail::Route::Forbidden:
      return detail::forbiddenReply();
    case detail::Route::Auto:
      ctl.auto_();
      return detail::frame(detail::OK_BODY);
    case detail::Route::Heartbeat:
      ctl.heartbeat();
      return detail::frame(detail::OK_BODY);
    case detail::Route::Set: {
      const control::DesiredMap map = detail::setMap(request.query, ctl.fanCount());
      if (map.empty()) return detail::frame(detail::EMPTY_BODY);
      ctl.set(map);
      return detail::frame(detail::OK_BODY);
    }
    case detail::Route::Status:
      break;
  }
  return detail::frame(ctl.statusJSON(request.version));
}

}  // namespace tavrin::server
