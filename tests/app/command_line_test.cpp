#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"

namespace tavrin::app {
namespace {

struct Case {
  const char* name;
  std::vector<std::string_view> arguments;
  CommandLine::Action action;
  int status;
  std::string text;  // exactly, or the start of a misuse's text, which the usage follows
};

const std::string VERSION = "TavrinFanHelper " + std::string(platform::RELEASE_VERSION) + "\n";

class CommandLineCase : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCase, TellsWhatToDoAndWhatToPrint) {
  const Case& c = GetParam();
  const CommandLine cmd = parseCommandLine(c.arguments);
  EXPECT_EQ(cmd.action, c.action);
  EXPECT_EQ(cmd.status, c.status);
  if (c.action == CommandLine::Misuse) {
    EXPECT_EQ(cmd.text, c.text + "\n" + usage());
  } else {
    EXPECT_EQ(cmd.text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, CommandLineCase,
    ::testing::Values(
        Case{"None_RunsTheDaemon", {}, CommandLine::Run, 0, ""},
        Case{"Help_PrintsTheUsageAndExits0", {"--help"}, CommandLine::Help, 0, usage()},
        Case{"Version_PrintsTheReleaseAndExits0", {"--version"}, CommandLine::Version, 0, VERSION},
        Case{"Unknown_NamesItAndExits64",
             {"--port"},
             CommandLine::Misuse,
             64,
             "TavrinFanHelper: unexpected argument '--port'\n"},
        Case{"ShortHelp_PrintsTheUsageAndExits0", {"-h"}, CommandLine::Help, 0, usage()},
        Case{"ShortVersion_PrintsTheReleaseAndExits0", {"-V"}, CommandLine::Version, 0, VERSION},
        Case{"ShortHelpWithMore_NamesTheSecond",
             {"-h", "-V"},
             CommandLine::Misuse,
             64,
             "TavrinFanHelper: unexpected argument '-V'\n"},
        Case{"OtherShortOption_IsUnknown",
             {"-v"},
             CommandLine::Misuse,
             64,
             "TavrinFanHelper: unexpected argument '-v'\n"},
        Case{"Empty_IsUnknown",
             {""},
             CommandLine::Misuse,
             64,
             "TavrinFanHelper: unexpected argument ''\n"},
        Case{"HelpWithMore_NamesTheSecond",
             {"--help", "--version"},
             CommandLine::Misuse,
             64,
             "TavrinFanHelper: unexpected argument '--version'\n"},
        Case{"UnknownBeforeHelp_NamesTheUnknown",
             {"-x", "--help"},
             CommandLine::Misuse,
             64,
             "TavrinFanHelper: unexpected argument '-x'\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Usage, NamesBothOptionsAndTheManualPage) {
  const std::string u = usage();
  EXPECT_EQ(u.rfind("usage: TavrinFanHelper [-h | --help | -V | --version]\n", 0), 0u);
  EXPECT_NE(u.find("  -h, --help "), std::string::npos);
  EXPECT_NE(u.find("  -V, --version "), std::string::npos);
  EXPECT_NE(u.find("TavrinFanHelper(8)"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::app
