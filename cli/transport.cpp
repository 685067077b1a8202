/*
 * Sends one request to the daemon over a new TCP connection and collects the reply until the
 * daemon closes it. In exchange, the connection, a deadline and optionally a signal wait run on
 * one asio loop in the calling thread. The first of them to call `finish` settles the result and
 * cancels the others, which lets the loop run dry and the function return. askDaemon adds the HTTP
 * layer: it builds the request text and parses the bytes that come back.
 */
#include "transport.h"

#include <array>
#include <asio.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

#include "reply.h"

namespace tavrin::cli {
namespace {

constexpr std::size_t MAX_REPLY = 1 << 20;

std::string where(unsigned short port) {
  return std::string(DAEMON_ADDRESS) + ":" + std::to_string(port);
}

// Lowers the first letter because the text follows a colon inside a longer message.
std::string describe(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::variant<std::string, TransportError> exchange(std::string_view request,
                                                   std::chrono::milliseconds timeout,
                                                   bool interruptible, unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::steady_timer deadline(io, timeout);
  std::optional<asio::signal_set> signals;
  const asio::ip::tcp::endpoint daemon(asio::ip::make_address_v4(DAEMON_ADDRESS), port);

  std::string reply;
  std::array<char, 4096> chunk{};
  std::optional<TransportError> failure;
  bool done = false;

  auto finish = [&](std::optional<TransportError> f) {
    // Cancelled operations still run their handlers, with an error, and may call this again.
    // Without the guard, a read aborted by the deadline would replace the timeout message.
    if (done) return;
    done = true;
    failure = std::move(f);
    // A timer or signal wait left pending would keep io.run() from returning after the reply is
    // in.
    deadline.cancel();
    if (signals) signals->cancel();
    std::error_code ignored;
    socket.close(ignored);
  };

  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](std::error_code ec, std::size_t n) {
      reply.append(chunk.data(), n);
      if (reply.size() > MAX_REPLY) {
        return finish(TransportError{"the daemon's reply is larger than 1 MiB"});
      }
      // End of file is the normal end of a reply; other errors discard what has been read.
      if (ec == asio::error::eof) return finish(std::nullopt);
      if (ec) return finish(TransportError{"lost the connection to the daemon: " + describe(ec)});
      readMore();
    });
  };

  socket.async_connect(daemon, [&](std::error_code ec) {
    if (ec) {
      return finish(
          TransportError{"cannot reach the daemon on " + where(port) + ": " + describe(ec)});
    }
    // asio does not copy the request, so the caller's text must live until exchange returns.
    asio::async_write(socket, asio::buffer(request), [&](std::error_code wec, std::size_t) {
      // The daemon reads one chunk and may answer and close before the whole request is in;
      // its reply still counts, so a failed send only ends the exchange if nothing comes back.
      (void)wec;
      readMore();
    });
  });
  if (interruptible) {
    // Created only on request, because a signal_set changes how the whole process handles these
    // signals.
    signals.emplace(io, SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([&](std::error_code ec, int) {
      if (!ec) finish(TransportError{"interrupted", true});
    });
  }
  deadline.async_wait([&](std::error_code ec) {
    if (ec) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000);
    finish(TransportError{"the daemon on " + where(port) + " did not answer within " + seconds +
                          " s"});
  });
  io.run();
  if (failure) return *failure;
  return reply;
}

std::variant<HttpReply, TransportError> askDaemon(std::string_view target,
                                                  std::chrono::milliseconds timeout,
                                                  bool interruptible, unsigned short port) {
  auto bytes = exchange(requestText(target), timeout, interruptible, port);
  if (auto* err = std::get_if<TransportError>(&bytes)) return *err;
  auto reply = parseHttpReply(std::get<std::string>(bytes));
  if (auto* err = std::get_if<std::string>(&reply)) return TransportError{*err};
  return std::get<HttpReply>(std::move(reply));
}

}  // namespace tavrin::cli
