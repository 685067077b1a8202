#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavrin::platform {

using kern_return_t = std::int32_t;
using io_object_t = std::uint32_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
using io_connect_t = std::uint32_t;
// A matching description; getMatchingServices takes it over.
using MatchingDict = void*;

inline constexpr kern_return_t kIOReturnSuccess = 0;
inline constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xE00002BC);
inline constexpr kern_return_t kIOReturnNotPrivileged = static_cast<kern_return_t>(0xE00002C1);
inline constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xE00002C2);
inline constexpr kern_return_t kIOReturnTimeout = static_cast<kern_return_t>(0xE00002D6);

// The seven driver calls the SMC client is built on, and nothing else. The main port and the
// calling task are the backend's business: every backend passes the platform's own.
struct IOKit {
  std::function<MatchingDict(const char* serviceClass)> serviceMatching;
  std::function<kern_return_t(MatchingDict matching, io_iterator_t* iterator)> getMatchingServices;
  std::function<io_object_t(io_iterator_t iterator)> iteratorNext;
  std::function<kern_return_t(io_service_t service, std::uint32_t type, io_connect_t* connect)>
      serviceOpen;
  std::function<kern_return_t(io_object_t object)> objectRelease;
  std::function<kern_return_t(io_connect_t connect, std::uint32_t selector, const void* input,
                              std::size_t inputSize, void* output, std::size_t* outputSize)>
      connectCallStructMethod;
  std::function<kern_return_t(io_connect_t connect)> serviceClose;
};

// This machine's driver: IOKit on macOS, the virtual AppleSMC (tavrin-vsmc) elsewhere.
IOKit systemIOKit();

}  // namespace tavrin::platform
