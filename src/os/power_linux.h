#pragma once

#include <memory>
#include <string>

#include "os/power.h"

namespace tavrin::platform {

// The power notifications of a tavrin-vsmc whose power socket is the abstract stream socket
// `name` (wire/vsmc_wire.h), delivered on a thread of their own. Without a simulator the
// thread waits on a socket named after wire::powerWaiterPrefix(name), which a simulator that
// starts later connects to; when the simulator ends, it waits there again. It blocks all the
// while: nothing wakes it but a simulator. systemPowerNotifications is
// socketPowerNotifications(wire::POWER_SOCKET, ...).
std::unique_ptr<PowerNotifications> socketPowerNotifications(std::string name,
                                                             PowerHandlers handlers);

}  // namespace tavrin::platform
