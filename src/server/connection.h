#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::server {

// The one receive of a connection reads at most this much.
inline constexpr std::size_t RECEIVE_LIMIT = 8192;
// After a reply, at most this much input still coming is read and thrown away.
inline constexpr std::size_t DRAIN_BYTES = std::size_t{64} * 1024;

}  // namespace tavrin::server

// Serving one connection: each step on a plain non-blocking descriptor, none of them waits.
namespace tavrin::server::connection {

// Takes a waiting connection off the listening socket, non-blocking and without SIGPIPE on its
// sends; -1 (errno set) when there is none or it failed.
int accept(int listener);

// The descriptor calls that make an accepted socket ready where accept cannot (macOS); a test
// gives failing ones.
struct DescriptorCalls {
  int (*getFlags)(int fd);             // fcntl F_GETFL
  int (*setFlags)(int fd, int flags);  // fcntl F_SETFL
  int (*closeOnExec)(int fd);          // fcntl F_SETFD FD_CLOEXEC
};
DescriptorCalls systemDescriptorCalls();

// Makes an accepted socket close-on-exec and non-blocking (and on macOS free of SIGPIPE). When
// a switch fails the connection is closed, the failure logged, and false returned (errno set),
// so that no worker can block on it.
bool prepare(int fd, const DescriptorCalls& calls = systemDescriptorCalls());

// Running out of descriptors (which accept reports even when no connection is pending).
bool outOfDescriptors(int error);

// Whether the descriptor has something to read, or its peer has ended; never waits.
bool readable(int fd);

// The one receive, into `buffer`: the bytes that arrived (0 when the connection ended or
// failed first), or absent when nothing has arrived yet.
std::optional<std::size_t> receive(int fd, std::span<std::uint8_t> buffer);

// Sends what the socket takes at once: the bytes taken (0 when it takes none now), or absent
// when the send failed.
std::optional<std::size_t> sendWhatFits(int fd, std::string_view bytes);

// The reply has been sent. With nothing left to read the connection is done (absent: close
// it); otherwise closing would reset it and the client could lose the reply, so sending stops
// here and the input is to be drained: the bytes thrown away so far. `moreComing`: the request
// filled its receive, so the rest of it is still on its way.
std::optional<std::size_t> endReply(int fd, bool moreComing);

// Reads and throws away what has arrived. The bytes thrown away so far, or absent when the
// connection is done: ended, failed, or past DRAIN_BYTES.
std::optional<std::size_t> discard(int fd, std::size_t discarded);

}  // namespace tavrin::server::connection
