// Placeholder until the virtual driver's backend lands: no AppleSMC on this machine.
#include "platform/iokit.h"

namespace tavrin::platform {

// Fills the table with captureless stubs: lookups, opens and structure calls fail and leave their
// out-parameters unwritten, so a caller must check the result before reading one.
IOKit systemIOKit() {
  IOKit io;
  io.serviceMatching = [](const char*) -> MatchingDict { return nullptr; };
  io.getMatchingServices = [](MatchingDict, io_iterator_t*) { return kIOReturnError; };
  io.iteratorNext = [](io_iterator_t) -> io_object_t { return 0; };
  io.serviceOpen = [](io_service_t, std::uint32_t, io_connect_t*) { return kIOReturnError; };
  // Release and close report success, as there is nothing to undo.
  io.objectRelease = [](io_object_t) { return kIOReturnSuccess; };
  io.connectCallStructMethod = [](io_connect_t, std::uint32_t, const void*, std::size_t, void*,
                                  std::size_t*) { return kIOReturnError; };
  io.serviceClose = [](io_connect_t) { return kIOReturnSuccess; };
  return io;
}

}  // namespace tavrin::platform
