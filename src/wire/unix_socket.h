#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tavrin::platform {

// A name in the abstract namespace: nothing on disk, one per network namespace.
inline socklen_t abstractAddress(std::string_view name, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  for (std::size_t i = 0; i < n; ++i) addr->sun_path[i + 1] = name[i];
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

#if defined(__linux__)
// Connects once to every listening abstract socket of this network namespace whose name starts
// with `prefix` (/proc/net/unix lists it as "@name", with the flags 00010000), and hangs up at
// once: a knock that tells whoever listens there that something has started. Returns the number of
// sockets knocked on.
inline int knockOnAbstract(std::string_view prefix) {
  constexpr std::string_view listeningFlags = "00010000";
  std::ifstream table("/proc/self/net/unix");
  int knocked = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (flags != listeningFlags || path.size() < 1 + prefix.size() || path[0] != '@' ||
        std::string_view(path).substr(1, prefix.size()) != prefix)
      continue;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr;
    const socklen_t len = abstractAddress(std::string_view(path).substr(1), &addr);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) ++knocked;
  }
  return knocked;
}
#endif

}  // namespace tavrin::platform
