// The driver seam on macOS: the real IOKit calls, passing the main port and this task.
#include <IOKit/IOKitLib.h>
#include <mach/mach.h>

#include <type_traits>

#include "os/iokit.h"

namespace tavrin::platform {

static_assert(sizeof(::io_object_t) == sizeof(io_object_t));
static_assert(sizeof(::io_connect_t) == sizeof(io_connect_t));
static_assert(std::is_same_v<::kern_return_t, kern_return_t>);

IOKit systemIOKit() {
  IOKit io;
  io.serviceMatching = [](const char* serviceClass) -> MatchingDict {
    return IOServiceMatching(serviceClass);
  };
  io.getMatchingServices = [](MatchingDict matching, io_iterator_t* iterator) -> kern_return_t {
    // Out-parameters are written, never read: the caller's may be uninitialised.
    ::io_iterator_t found = 0;
    // Takes over the matching description, as the driver's callers expect.
    const kern_return_t r = IOServiceGetMatchingServices(
        kIOMainPortDefault, static_cast<CFMutableDictionaryRef>(matching), &found);
    *iterator = found;
    return r;
  };
  io.iteratorNext = [](io_iterator_t iterator) -> io_object_t { return IOIteratorNext(iterator); };
  io.serviceOpen = [](io_service_t service, std::uint32_t type,
                      io_connect_t* connect) -> kern_return_t {
    ::io_connect_t opened = 0;
    const kern_return_t r = IOServiceOpen(service, mach_task_self(), type, &opened);
    *connect = opened;
    return r;
  };
  io.objectRelease = [](io_object_t object) -> kern_return_t { return IOObjectRelease(object); };
  io.connectCallStructMethod = [](io_connect_t connect, std::uint32_t selector, const void* input,
                                  std::size_t inputSize, void* output,
                                  std::size_t* outputSize) -> kern_return_t {
    return IOConnectCallStructMethod(connect, selector, input, inputSize, output, outputSize);
  };
  io.serviceClose = [](io_connect_t connect) -> kern_return_t { return IOServiceClose(connect); };
  return io;
}

}  // namespace tavrin::platform
