/*
 * Turns the daemon's arguments into an action, a text and an exit status; nothing is printed here,
 * main writes the text and returns the status.
 */
#include "app/command_line.h"

#include "base/version.h"

namespace tavrin::app {

std::string usage() {
  return R"(usage: TavrinFanHelper [-h | --help | -V | --version]

The root daemon that lets a client program on this machine control the fans,
safely: it serves 127.0.0.1:53844 and hands every fan back to automatic control
when it starts, when asked, when its client goes quiet for 6 s and when it stops
on a signal. It is started without arguments, by launchd; see
TavrinFanHelper(8), and tavrin-fan(1) for a client.

options:
  -h, --help      this text
  -V, --version   the daemon's version
)";
}

namespace {

bool isHelp(std::string_view a) {
  return a == "-h" || a == "--help";
}
bool isVersion(std::string_view a) {
  return a == "-V" || a == "--version";
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> arguments) {
  // Must come first: every line below reads arguments[0]. The default CommandLine is Run with an
  // empty text and status 0.
  if (arguments.empty()) return {};
  if (arguments.size() == 1 && isHelp(arguments[0])) return {CommandLine::Help, usage(), 0};
  if (arguments.size() == 1 && isVersion(arguments[0]))
    return {CommandLine::Version,
            "TavrinFanHelper " + std::string(platform::RELEASE_VERSION) + "\n", 0};
  // The first argument that cannot stand where it is: a second one after --help or --version.
  const bool known = isHelp(arguments[0]) || isVersion(arguments[0]);
  std::string text = "TavrinFanHelper: unexpected argument '";
  // A lone help or version option has already returned, so when `known` holds there are at least
  // two arguments and arguments[1] exists. "-h -V" names '-V', "foo -h" names 'foo'.
  text += known ? arguments[1] : arguments[0];
  text += "'\n\n" + usage();
  return {CommandLine::Misuse, text, EXIT_USAGE};
}

}  // namespace tavrin::app
