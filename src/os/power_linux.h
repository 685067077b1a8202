#pragma once

#include <memory>
#include <string>

#include "os/power.h"

namespace tavrin::platform {

// The power notifications of a tavrin-vsmc whose power socket is the abstract stream socket
// `name` (wire/vsmc_wire.h), delivered on a thread of their own. Without a simulator the
// thread waits on a socket named after wire::powerWaiterPrefix(name), which a simulator that
// starts later connects to; when the simulator ends, it waits there again. Without a simulator
// nothing wakes it but one that starts. A connect that fails for another reason (descriptors
// or memory short), and a knock it cannot take, are tried again after 50 ms, doubled each time
// up to 1 s, until the link is up; two unconnected sockets kept ready spare a reconnect the need
// for a new descriptor, which a daemon at its limit may not get. systemPowerNotifications is
// socketPowerNotifications(wire::POWER_SOCKET, ...).
std::unique_ptr<PowerNotifications> socketPowerNotifications(std::string name,
                                                             PowerHandlers handlers);

}  // namespace tavrin::platform
