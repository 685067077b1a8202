// TavrinFanHelper: reads no environment and no configuration; its only arguments are --help
// and --version.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "app/before_sleep.h"
#include "app/command_line.h"
#include "app/terminating.h"
#include "control/fan_controller.h"
#include "os/iokit.h"
#include "os/power.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "server/control_server.h"

using tavrin::control::FanController;
using tavrin::platform::log;
using tavrin::platform::MainLoop;
using tavrin::server::ControlServer;

int main(int argc, char** argv) {
  // Each of these ends the daemon the way SIGTERM does: every fan handed back first. Blocked
  // before any thread exists, so that every thread inherits it: a signal that arrives during
  // start-up waits for the main loop instead of ending the process with fans forced.
  const std::vector<int> terminating = tavrin::platform::terminatingSignals();
  MainLoop::blockSignals(terminating);
  std::signal(SIGPIPE, SIG_IGN);

  // Answered before anything opens the driver: asking for help touches no fan.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tavrin::app::CommandLine cmd = tavrin::app::parseCommandLine(arguments);
  if (cmd.action != tavrin::app::CommandLine::Run) {
    (cmd.action == tavrin::app::CommandLine::Misuse ? std::cerr : std::cout) << cmd.text;
    return cmd.status;
  }

  // Declared in the order of their lifetimes: each is torn down after what depends on it.
  MainLoop mainLoop;
  // The one owner of the controller; the server and the signal handlers borrow it. Declared
  // before the workers, which are joined first, so that no request outlives it.
  std::unique_ptr<FanController> ctl;
  // One worker, which serves each connection it accepts: every request meets the others in
  // the controller's queue anyway, and more workers only add hand-offs.
  tavrin::platform::BackgroundExecutor background(1);

  // Bound before the controller's start-up revert: a second daemon, which cannot have the
  // address, ends here having written no key, and the first one's fans stay as they are.
  std::optional<asio::ip::tcp::acceptor> bound;
  try {
    bound.emplace(ControlServer::bind(background.executor()));
  } catch (const std::system_error& e) {
    log(std::string("TavrinFanHelper: control server failed: ") + e.what());
    if (e.code() == asio::error::address_in_use) {
      log("TavrinFanHelper: another daemon or program holds 127.0.0.1:" +
          std::to_string(ControlServer::PORT) + " \u2014 stop it first");
    }
    return 1;
  } catch (const std::exception& e) {
    log(std::string("TavrinFanHelper: control server failed: ") + e.what());
    return 1;
  }

  // The sensor key lists and the thermal ceiling are compile-time constants (fan/temperature.h).
  auto created = FanController::open(tavrin::platform::systemIOKit(), {});
  if (const auto* refused = std::get_if<FanController::Refusal>(&created)) {
    // Nothing was written; launchd starts the daemon again.
    log(*refused == FanController::Refusal::KeysUnread
            ? "TavrinFanHelper: could not read the fans' keys \u2014 exiting"
            : "TavrinFanHelper: no AppleSMC / no fans \u2014 exiting");
#if !defined(__APPLE__)
    // Here the driver is the simulator's socket.
    if (*refused == FanController::Refusal::NoDriver)
      log("TavrinFanHelper: no tavrin-vsmc answers \u2014 the simulator must run first");
#endif
    return 1;
  }
  ctl = std::move(std::get<std::unique_ptr<FanController>>(created));

  if (geteuid() != 0) {
    log("TavrinFanHelper: WARNING not running as root \u2014 fan writes will fail (status "
        "still served)");
  }

  // Before the server takes a request: a daemon that SIGTERM or SIGINT could not stop with the
  // fans handed back does not run, and nothing has forced a fan yet.
  std::vector<tavrin::platform::SignalSource> signalSources;
  signalSources.reserve(terminating.size());
  const bool stoppable = tavrin::app::handleTerminating(
      terminating,
      [&controller = *ctl, &mainLoop](int signo) {
        return mainLoop.signalSource(signo, [&controller, &mainLoop] {
          // Commands that arrive from now on change nothing, and no tick runs again.
          controller.shutdownToAuto();
          log("TavrinFanHelper: terminating \u2014 reverted to Auto");
          mainLoop.stop();
        });
      },
      signalSources, tavrin::platform::systemLog());
  if (!stoppable) return 1;

  ControlServer server(*ctl, background);
  try {
    server.start(std::move(*bound));
  } catch (const std::exception& e) {
    log(std::string("TavrinFanHelper: control server failed: ") + e.what());
    return 1;
  }

  ctl->start();

  // While the Mac sleeps nothing watches the fans: what is forced goes back to the firmware
  // before the system may sleep. Declared after the controller, so they are gone first: the
  // notifications before the work they hand on.
  tavrin::app::PowerWork powerWork({
      .handBack = [&controller = *ctl] { controller.willSleep(); },
      .woken = [&controller = *ctl] { controller.hasWoken(); },
  });
  const auto power = tavrin::platform::systemPowerNotifications({
      .willSleep =
          [&powerWork](tavrin::platform::SleepAck ack) { powerWork.willSleep(std::move(ack)); },
      .hasWoken = [&powerWork] { powerWork.hasWoken(); },
  });
  if (!power) {
    log("TavrinFanHelper: no power notifications \u2014 fans are not handed back before sleep");
  }

  log("TavrinFanHelper: running on 127.0.0.1:" + std::to_string(ControlServer::PORT) + ", fans=" +
      std::to_string(ctl->fanCount()) + ", root=" + (geteuid() == 0 ? "true" : "false"));

  mainLoop.run();
  // Ordinary destruction from here: the power notifications, their work (what was handed on
  // runs first), the server (no new connections), the signal sources, the workers are joined
  // (the connections in flight end), then the controller.
  return 0;
}
