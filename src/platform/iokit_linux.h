#pragma once

#include <chrono>
#include <string>

#include "platform/iokit.h"

namespace tavrin::platform {

// The virtual AppleSMC's driver socket, in the abstract namespace of this network namespace.
inline constexpr const char* VSMC_SOCKET = "tavrin.vsmc";
inline constexpr std::chrono::milliseconds VSMC_CALL_TIMEOUT{1000};

// The seam over a tavrin-vsmc listening on abstract stream socket `name`: one connection per
// serviceOpen; each structure call sends the 80-byte request and waits at most `callTimeout`
// for the 4-byte return value and the 80-byte answer. systemIOKit() is
// socketIOKit(VSMC_SOCKET, VSMC_CALL_TIMEOUT).
IOKit socketIOKit(std::string name, std::chrono::milliseconds callTimeout);

}  // namespace tavrin::platform
