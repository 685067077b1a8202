#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "platform/unique_fd.h"

namespace tavrin::platform {

// Many sockets watched through one descriptor of its own, so that a single reactor wait on
// `fd()` serves all of them and a watched socket costs only the kernel's bookkeeping. A socket
// is reported once, when it has something to read or its peer has ended or failed; after that
// (or after `remove`) it is no longer watched. Not thread-safe: the owner serialises the calls.
class ReadinessSet {
 public:
  static std::optional<ReadinessSet> create();  // absent when the kernel refuses one

  int fd() const { return fd_.get(); }  // readable while a report waits
  bool add(int socket);                 // false when the kernel refuses to watch it
  void remove(int socket);              // no report for it after this returns
  // Up to `out.size()` reported sockets; never blocks.
  std::size_t take(std::span<int> out);

 private:
  explicit ReadinessSet(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavrin::platform
