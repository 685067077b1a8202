// TavrinFanHelper: takes no arguments, reads no environment and no configuration.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "control/fan_controller.h"
#include "platform/background.h"
#include "platform/iokit.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "server/control_server.h"

using tavrin::control::FanController;
using tavrin::platform::log;
using tavrin::server::ControlServer;

// Held until the process exits; nothing is torn down before that.
std::unique_ptr<ControlServer> server;
std::vector<std::shared_ptr<void>> signalSources;

namespace {

constexpr int kHandledSignals[] = {SIGTERM, SIGINT};

// Ends the process without running destructors: worker threads may still be serving a
// request, and the server and controller they use must stay alive until the very end.
[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  // The sensor key lists and the thermal ceiling are compile-time constants (fan/temperature.h).
  tavrin::platform::BackgroundExecutor background;
  tavrin::platform::MainLoop mainLoop;

  std::shared_ptr<FanController> ctl = FanController::create(tavrin::platform::systemIOKit(), {});
  if (!ctl) {
    log("TavrinFanHelper: no AppleSMC / no fans \u2014 exiting");
    exitProcess(1);
  }

  if (geteuid() != 0) {
    log("TavrinFanHelper: WARNING not running as root \u2014 fan writes will fail (status "
        "still served)");
  }

  server = std::make_unique<ControlServer>(ctl, background);
  try {
    server->start();
  } catch (const std::exception& e) {
    log(std::string("TavrinFanHelper: control server failed: ") + e.what());
    exitProcess(1);
  }

  ctl->start();

  signalSources.clear();
  for (int signo : kHandledSignals) {
    signalSources.push_back(mainLoop.signalSource(signo, [ctl] {
      ctl->shutdownToAuto();
      log("TavrinFanHelper: terminating \u2014 reverted to Auto");
      exitProcess(0);
    }));
  }

  log("TavrinFanHelper: running on 127.0.0.1:" + std::to_string(ControlServer::port) + ", fans=" +
      std::to_string(ctl->fanCount()) + ", root=" + (geteuid() == 0 ? "true" : "false"));

  mainLoop.run();
}
