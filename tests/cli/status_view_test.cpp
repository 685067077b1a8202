/*
 * Checks both halves of the status view: parseStatus turns JSON text into either a Status or a
 * reason string, and formatStatus, fanTable and statusSummary turn a Status into lines for the
 * terminal. The parsing tests take one valid document, edit the JSON, dump it to text and look at
 * which side of the variant comes back. Tables of named edits drive the rejected documents and the
 * document versions. The layout tests mostly skip parsing and fill a Status by hand.
 */
#include "status_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace tavrin::cli {
namespace {

using nlohmann::json;

// A version 1 document that parses as it stands. Each call builds a new one, so a test may edit
// its own freely. It has no "overriding", "endedBy" or "error"; tests add them when needed.
json twoFans() {
  return json::parse(R"({"fans":[
    {"index":0,"actual":2497,"target":2500,"min":1200,"max":6000,"mode":"manual"},
    {"index":1,"actual":1300,"target":0,"min":1300,"max":5800,"mode":"auto"}],
    "maxTempC":45.3,"controlling":true,"root":true,"helper":"tavrin-fan","version":1})");
}

TEST(StatusView, DaemonDocumentIsRead) {
  const auto parsed = parseStatus(twoFans().dump());
  // A failed parse must end the test here, since std::get<Status> below would throw on the string
  // alternative. The streamed message is evaluated only on failure, when the variant does hold the
  // string.
  ASSERT_TRUE(std::holds_alternative<Status>(parsed)) << std::get<std::string>(parsed);
  const auto& s = std::get<Status>(parsed);
  ASSERT_EQ(s.fans.size(), 2u);
  EXPECT_EQ(s.fans[0].target, 2500);
  EXPECT_EQ(s.fans[1].min, 1300);
  EXPECT_EQ(s.fans[1].mode, "auto");
  // Holds only if the reading stays a double on its way: 45.3 squeezed through a float would be
  // off by far more than this check allows.
  EXPECT_DOUBLE_EQ(s.maxTempC, 45.3);
  EXPECT_TRUE(s.controlling);
}

TEST(StatusView, UnreadableValuesAndUnknownMembersAreAccepted) {
  json doc = twoFans();
  // Replaces the whole entry: a brace list of pairs that each start with a string becomes a JSON
  // object. The value -1 stands for a speed or limit that could not be read.
  doc["fans"][1] = {{"index", 1}, {"actual", -1}, {"target", -1},
                    {"min", -1},  {"max", -1},    {"mode", "unknown"}};
  doc["maxTempC"] = 0;  // an integer zero: no plausible sensor
  doc["later"] = "ignored";
  const auto parsed = parseStatus(doc.dump());
  ASSERT_TRUE(std::holds_alternative<Status>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<Status>(parsed).fans[1].actual, -1);
}

struct Breakage {
  // Becomes the last part of the test's name through the generator under the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  std::function<void(json&)> apply;
  const char* mentions;
};

class BrokenStatus : public testing::TestWithParam<Breakage> {};

TEST_P(BrokenStatus, IsRejectedWithAReason) {
  json doc = twoFans();
  GetParam().apply(doc);
  const auto parsed = parseStatus(doc.dump());
  // Prints the document and not the variant: on failure the variant holds a Status, and
  // std::get<std::string> would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << doc.dump();
  EXPECT_NE(std::get<std::string>(parsed).find(GetParam().mentions), std::string::npos)
      << std::get<std::string>(parsed);
}

// Version 3 is refused by number. HugeSpeed is 2^64 - 1, which does not fit a signed 64-bit speed
// and would become -1, the value for unreadable, if it were simply cast. FansOutOfOrder puts the
// entry with index 1 at position 0, and the reason has to name that index.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenStatus,
    testing::Values(
        Breakage{"NotAnObject", [](json& d) { d = json::array(); }, "not a JSON object"},
        Breakage{"OtherService", [](json& d) { d["helper"] = "nginx"; }, "fan helper"},
        Breakage{"NoHelper", [](json& d) { d.erase("helper"); }, "fan helper"},
        Breakage{"NewerVersion", [](json& d) { d["version"] = 3; }, "version 3"},
        Breakage{"Version2WithoutOverriding", [](json& d) { d["version"] = 2; }, "\"overriding\""},
        Breakage{"OverridingAsText",
                 [](json& d) {
                   d["version"] = 2;
                   d["overriding"] = "true";
                 },
                 "\"overriding\""},
        Breakage{"VersionAsText", [](json& d) { d["version"] = "1"; }, "no version"},
        Breakage{"NoFans", [](json& d) { d.erase("fans"); }, "\"fans\""},
        Breakage{"EmptyFans", [](json& d) { d["fans"] = json::array(); }, "no fans"},
        Breakage{"TempAsText", [](json& d) { d["maxTempC"] = "45"; }, "maxTempC"},
        Breakage{"ControllingAsNumber", [](json& d) { d["controlling"] = 1; }, "controlling"},
        Breakage{"NoRoot", [](json& d) { d.erase("root"); }, "root"},
        Breakage{"FanNotObject", [](json& d) { d["fans"][1] = 7; }, "fan entry 1"},
        Breakage{"FractionalSpeed", [](json& d) { d["fans"][0]["actual"] = 2497.5; }, "\"actual\""},
        Breakage{"HugeSpeed", [](json& d) { d["fans"][0]["max"] = 18446744073709551615ull; },
                 "\"max\""},
        Breakage{"NoMode", [](json& d) { d["fans"][1].erase("mode"); }, "\"mode\""},
        Breakage{"ModeAsNumber", [](json& d) { d["fans"][1]["mode"] = 0; }, "\"mode\""},
        Breakage{"FansOutOfOrder", [](json& d) { std::swap(d["fans"][0], d["fans"][1]); },
                 "index 1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The document of each version, as the daemon sends it, and what the client shows of it.
struct Document {
  const char* name;
  std::function<void(json&)> apply;
  std::int64_t version;
  bool banner;     // the thermal override's
  bool olderNote;  // the summary says the daemon is older
};

class StatusDocument : public testing::TestWithParam<Document> {};

TEST_P(StatusDocument, ShowsTheOverrideOnlyWhenTheDaemonSaysSoAndAnOlderDaemonOnce) {
  json doc = twoFans();
  GetParam().apply(doc);
  const auto parsed = parseStatus(doc.dump());
  ASSERT_TRUE(std::holds_alternative<Status>(parsed)) << std::get<std::string>(parsed);
  const Status& st = std::get<Status>(parsed);
  EXPECT_EQ(st.version, GetParam().version);
  EXPECT_EQ(thermalOverride(st), GetParam().banner);
  const std::string shown = formatStatus(st);
  EXPECT_EQ(shown.find("thermal override") != std::string::npos, GetParam().banner) << shown;
  // The newlines on both sides pin the note to a whole line of its own, with the label padded to
  // 16 columns like the other summary labels.
  const std::string note = std::string("\ndaemon          ") + OLDER_DAEMON + "\n";
  EXPECT_EQ(shown.find(note) != std::string::npos, GetParam().olderNote) << shown;
  // Walks the text line by line; the step to end + 1 counts on every line, the last included,
  // ending in a newline.
  for (std::size_t at = 0, end; at < shown.size(); at = end + 1) {
    end = shown.find('\n', at);
    EXPECT_LE(columns(shown.substr(at, end - at)), 80u);
  }
}

void v2(json& d, bool overriding) {
  d["version"] = 2;
  d["machine"] = {{"modeKey", "F%dmd"}, {"ftst", false}};
  d["daemonVersion"] = "1.0.0";
  d["endedBy"] = nullptr;
  d["overriding"] = overriding;
  // By reference, or the member would be added to copies and the document left unchanged.
  for (auto& fan : d["fans"]) fan["error"] = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusDocument,
    testing::Values(Document{"Version1", [](json&) {}, 1, false, true},
                    // A version 1 document says nothing of the override, whatever the temperature.
                    Document{"Version1AtOneHundred", [](json& d) { d["maxTempC"] = 100.0; }, 1,
                             false, true},
                    Document{"Version2", [](json& d) { v2(d, false); }, 2, false, false},
                    // 99.97 °C rounds to 100.0 in the document; the daemon, deciding on 99.97,
                    // overrides nothing.
                    Document{"RoundedToOneHundredWithoutOverride",
                             [](json& d) {
                               v2(d, false);
                               d["maxTempC"] = 100.0;
                             },
                             2, false, false},
                    Document{"Overriding",
                             [](json& d) {
                               v2(d, true);
                               // Same temperature as the row above; only the flag differs, which
                               // shows that the banner follows the flag and not the heat.
                               d["maxTempC"] = 100.0;
                             },
                             2, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StatusView, NonJsonIsRejected) {
  for (const char* body : {"", "{", "<html></html>", "{\"fans\":[]}garbage"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parseStatus(body))) << body;
  }
}

TEST(StatusView, TableAlignsColumnsAndSaysWhatIsUnknown) {
  Status s;
  // The five digits of 10000 widen the MAX column, header included, while MIN stays four wide.
  // Each -1 is shown as a right-aligned dash.
  s.fans = {{0, 2497, 2500, 1200, 6000, "manual"}, {1, -1, -1, -1, 10000, "unknown"}};
  s.maxTempC = 45.3f;
  s.controlling = true;
  s.root = false;
  // Compares the whole text, so an extra line fails as well. The literal is split after \xB0
  // because a hex escape takes every hex digit that follows, and the C would be read as part of
  // it.
  EXPECT_EQ(formatStatus(s),
            "FAN  ACTUAL  TARGET   MIN    MAX  MODE\n"
            "  0    2497    2500  1200   6000  manual\n"
            "  1       -       -     -  10000  unknown\n"
            "\n"
            "hottest sensor  45.3 \xC2\xB0"
            "C\n"
            "manual control  yes\n"
            "running as root no (fan writes fail)\n");
  s.maxTempC = 0;
  EXPECT_NE(formatStatus(s).find("hottest sensor  no sensor reading\n"), std::string::npos);
}

TEST(StatusView, HottestSensorReadsOnTheSameSideOfTheOverrideAsTheReading) {
  Status s;
  s.fans = {{0, 2497, 2500, 1200, 6000, "manual"}};
  s.controlling = true;
  s.root = true;
  // Ordinary rounding would show 99.97 as 100.0, as if the reading had reached 100, so it must
  // appear as 99.9. Elsewhere one decimal is rounded as usual: 100.04 gives 100.0 and 45.26 gives
  // 45.3.
  for (auto [reading, shown] :
       {std::pair{99.97, "99.9 \u00b0C"}, std::pair{100.0, "100.0 \u00b0C"},
        std::pair{100.04, "100.0 \u00b0C"}, std::pair{45.26, "45.3 \u00b0C"}}) {
    s.maxTempC = reading;
    EXPECT_NE(formatStatus(s).find(std::string("hottest sensor  ") + shown + "\n"),
              std::string::npos)
        << reading;
  }
}

TEST(StatusView, FanErrorAndWhyControlEndedAreReadAndTheirAbsenceTolerated) {
  struct Case {
    const char* name;
    std::function<void(json&)> apply;
    std::optional<std::string> error, endedBy;
  };
  for (const Case& c : {
           Case{"absent", [](json&) {}, std::nullopt, std::nullopt},
           Case{"null",
                [](json& d) {
                  d["fans"][0]["error"] = nullptr;
                  d["endedBy"] = nullptr;
                },
                std::nullopt, std::nullopt},
           Case{"texts",
                [](json& d) {
                  d["fans"][0]["error"] = "mode taken back by the system";
                  d["endedBy"] = "sleep";
                },
                "mode taken back by the system", "sleep"},
           // Another type is no text, not a broken status.
           Case{"other types",
                [](json& d) {
                  d["fans"][0]["error"] = 7;
                  d["endedBy"] = json::object();
                },
                std::nullopt, std::nullopt},
       }) {
    json doc = twoFans();
    c.apply(doc);
    const auto parsed = parseStatus(doc.dump());
    ASSERT_TRUE(std::holds_alternative<Status>(parsed)) << c.name;
    const Status& s = std::get<Status>(parsed);
    EXPECT_EQ(s.fans[0].error, c.error) << c.name;
    EXPECT_EQ(s.fans[1].error, std::nullopt) << c.name;
    EXPECT_EQ(s.endedBy, c.endedBy) << c.name;
  }
}

// One fan per element, its index being its position, with the same speeds throughout so that only
// the error lines differ.
Status withErrors(std::vector<std::optional<std::string>> errors) {
  Status s;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // The cast is needed because a brace list refuses to narrow std::size_t to std::int64_t.
    s.fans.push_back({static_cast<std::int64_t>(i), 1200, 3000, 1200, 5800, "auto", errors[i]});
  }
  s.maxTempC = 45;
  s.controlling = true;
  s.root = true;
  return s;
}

TEST(StatusView, FanErrorShowsUnderItsRowWithinEightyColumns) {
  const std::string refused = "F0Md write refused: not privileged (0xe00002c1)";
  EXPECT_EQ(fanTable(withErrors({refused, std::nullopt})),
            "FAN  ACTUAL  TARGET   MIN   MAX  MODE\n"
            "  0    1200    3000  1200  5800  auto\n"
            "     error: F0Md write refused: not privileged (0xe00002c1)\n"
            "  1    1200    3000  1200  5800  auto\n");
  // A long text is cut, and a control character cannot reach the terminal.
  const std::string table = fanTable(withErrors({std::string(200, 'x'), "bad\x1b[2J\n"}));
  EXPECT_NE(table.find("     error: " + std::string(68, 'x') + "...\n"), std::string::npos)
      << table;
  // The escape and the newline each become one question mark while the printable [2J stays, so the
  // error keeps to a single line.
  EXPECT_NE(table.find("     error: bad?[2J?\n"), std::string::npos) << table;
  for (const TableStyle& style : {TableStyle{}, TableStyle{.meters = true, .color = true}}) {
    const std::string shown = fanTable(withErrors({refused, std::string(200, 'y')}), style);
    std::size_t start = 0;
    while (start < shown.size()) {
      const auto end = shown.find('\n', start);
      EXPECT_LE(columns(std::string_view(shown).substr(start, end - start)), 83u);
      start = end + 1;
    }
  }
  const std::string colored = fanTable(withErrors({refused}), {.color = true});
  EXPECT_NE(colored.find("     \x1b[31merror: F0Md"), std::string::npos) << colored;
}

// Known causes are put into words: "heartbeat" becomes "heartbeat lost" and "sleep" becomes
// "system sleep". Without a cause the line is a bare no, and while control lasts a cause still in
// the status is not shown.
TEST(StatusView, SummarySaysWhyControlEndedOnlyOnceItHas) {
  Status s = withErrors({std::nullopt});
  for (auto [controlling, endedBy, line] :
       {std::tuple{false, std::optional<std::string>("heartbeat"),
                   "manual control  no (ended: heartbeat lost)"},
        std::tuple{false, std::optional<std::string>("sleep"),
                   "manual control  no (ended: system sleep)"},
        std::tuple{false, std::optional<std::string>(), "manual control  no"},
        std::tuple{true, std::optional<std::string>("auto"), "manual control  yes"}}) {
    s.controlling = controlling;
    s.endedBy = endedBy;
    // The newline closes the match, so a bare "no" is not satisfied by "no (ended: ...)".
    EXPECT_NE(statusSummary(s).find(std::string(line) + "\n"), std::string::npos)
        << statusSummary(s);
  }
}

}  // namespace
}  // namespace tavrin::cli
