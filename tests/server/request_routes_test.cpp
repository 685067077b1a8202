/*
 * Runs raw request bytes through makeReply with a Recorder in the controller's place, then
 * compares both the reply and the recorded calls with what is expected. Requests come from get,
 * paddedRequest or browserRequest, or are written out as literals; reply views them as a byte
 * span, and http200 frames the expected bodies. Three parameterized tables carry most of the
 * cases: routes and set maps, UTF-8 sequences, and browser headers crossed with targets. Each
 * Recorder serves a single request, so its call list never mixes two of them.
 */
#include "server/request_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::server {
namespace {

using control::DesiredMap;

// Records every controller operation that a request reaches.
struct Recorder {
  // Names in the order the calls arrive. Tests compare the whole vector, so a second or unexpected
  // operation fails as surely as a missing one.
  std::vector<std::string> calls;
  // The maps passed to set, one per "set" entry in calls. They are kept apart because the call
  // list holds only the name.
  std::vector<DesiredMap> sets;
  // What fanCount reports, and so what an "all" piece of a set query covers: with 2, "all=1800"
  // gives indices 0 and 1. It must be changed before the request is made.
  std::int64_t fans = 2;
  std::string status = R"({"fans":[],"helper":"tavrin-fan"})";

  void auto_() { calls.push_back("auto"); }
  void heartbeat() { calls.push_back("heartbeat"); }
  void set(const DesiredMap& m) {
    calls.push_back("set");
    sets.push_back(m);
  }
  std::string statusJSON(control::StatusVersion version) {
    // The version goes into the recorded name because the returned text is the same for both
    // versions, so the reply alone could not show which one was asked for.
    calls.push_back(version == control::StatusVersion::V2 ? "status v2" : "status");
    return status;
  }
  // Leaves no entry in calls. A request may therefore ask for the number of fans and still satisfy
  // a test that expects no controller operation.
  std::int64_t fanCount() const { return fans; }
};

// Views the string's own storage with its explicit length, so NUL bytes inside a request are
// passed on and an empty string becomes a chunk of length zero. The view needs the string to live
// only until makeReply returns.
std::string reply(const std::string& request, Recorder& ctl) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                            request.size());
  return makeReply(bytes, ctl);
}

// Builds the expected reply independently of makeReply. The length is body.size(), which counts
// bytes, so a multi-byte character adds more than one.
std::string http200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// OK and EMPTY are bodies only and have to be wrapped in http200 before a comparison. FORBIDDEN
// and INCOMPLETE below are whole replies with their own status line and length.
const std::string OK = R"({"ok":true})";
const std::string EMPTY = R"({"ok":false,"error":"empty"})";
// The length is written by hand: the body is 32 bytes, one fewer than the incomplete body, because
// "forbidden" has 9 letters and "incomplete" has 10. A changed body needs a changed number.
const std::string FORBIDDEN =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\n"
    R"({"ok":false,"error":"forbidden"})";
const std::string INCOMPLETE =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
    "Connection: close\r\n\r\n"
    R"({"ok":false,"error":"incomplete"})";

// Shared by firstReceive and paddedRequest, which must agree on it: the padding is computed so
// that a request crosses or exactly meets the point where firstReceive cuts.
constexpr std::size_t RECEIVE_LIMIT = 8192;

// What one receive holds of `request`: at most its first RECEIVE_LIMIT bytes.
std::string firstReceive(std::string request) {
  // Without the minimum, resize would lengthen a shorter request with NUL bytes up to the limit
  // instead of leaving it as it is.
  request.resize(std::min(request.size(), RECEIVE_LIMIT));
  return request;
}

// A request whose pad header ends 4 bytes before the limit, so that `tail` (header lines) and
// the empty line fall past it; with an empty tail the whole request is exactly RECEIVE_LIMIT.
std::string paddedRequest(const std::string& target, const std::string& tail) {
  std::string request = "GET " + target + " HTTP/1.1\r\nX-Pad: ";
  // For "/set?f1=3000" the text so far is 34 bytes, so 8192 - 34 - 4 = 8154 letters bring it to
  // 8188, and the two CR LF pairs end it at 8192. With a tail, the first CR LF leaves room for
  // just two bytes of it, so neither that header nor the empty line is received whole. The
  // subtraction is unsigned, so the text before the padding must not exceed 8188 bytes.
  request.append(RECEIVE_LIMIT - request.size() - 4, 'a');
  return request + "\r\n" + tail + "\r\n";
}

// The target is inserted as it stands, with no encoding, so a row controls each byte of it. The
// headers name a loopback host and carry no Origin or Sec-Fetch line, which keeps the browser
// rules from deciding the outcome of route cases.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:53844\r\nAccept: */*\r\n\r\n";
}

// ---- Framing: exact bytes -------------------------------------------------------------------

TEST(ReplyFraming, Heartbeat_Is101BytesWithExactHeader) {
  Recorder ctl;
  const std::string r = reply(get("/heartbeat"), ctl);
  EXPECT_EQ(r,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");
  // The sum is 17 bytes of status line, 32 of content type, 16 up to the length's digits, 2
  // digits, 23 from there through the empty line, and 11 of body.
  EXPECT_EQ(r.size(), 101u);
}

TEST(ReplyFraming, SetWithoutUsableEntry_Is118Bytes) {
  Recorder ctl;
  // The key is valid but the value is missing, so no entry remains. That still answers 200; the
  // failure shows only in the body.
  const std::string r = reply(get("/set?f0="), ctl);
  EXPECT_EQ(r,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
            "Connection: close\r\n\r\n{\"ok\":false,\"error\":\"empty\"}");
  EXPECT_EQ(r.size(), 118u);
}

TEST(ReplyFraming, StatusContentLength_CountsBytesNotCharacters) {
  Recorder ctl;
  // The 9 bytes join 8 bytes of ASCII around them, giving 17. Counting characters would give 11
  // and make a client stop reading before the end of the body.
  ctl.status = "{\"x\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x80\"}";  // 3 characters, 9 bytes
  const std::string r = reply(get("/"), ctl);
  EXPECT_EQ(r,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
            "Connection: close\r\n\r\n" +
                ctl.status);
}

TEST(ReplyFraming, LargeStatus_LengthHasNoPaddingOrSeparators) {
  Recorder ctl;
  // Six digits are enough to expose a grouping separator, which a number below one thousand would
  // not show.
  ctl.status = std::string(123456, 'x');
  const std::string r = reply(get("/"), ctl);
  EXPECT_NE(r.find("\r\nContent-Length: 123456\r\nConnection: close\r\n\r\nxxx"),
            std::string::npos);
  // 65 bytes precede the digits, 6 are the digits and 23 run from the CR LF after them through the
  // empty line, so the whole reply is 123550 bytes.
  EXPECT_EQ(r.size(), 65 + 6 + 23 + 123456u);
}

TEST(ReplyFraming, Incomplete_Is400FramedLikeEveryReply) {
  Recorder ctl;
  // The request line is whole and names a valid route, but the empty line that ends the header
  // block is absent, so the heartbeat must not reach the controller.
  const std::string r = reply("GET /heartbeat HTTP/1.1\r\n", ctl);
  EXPECT_EQ(r,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n{\"ok\":false,\"error\":\"incomplete\"}");
  EXPECT_TRUE(ctl.calls.empty());
}

TEST(ReplyFraming, AbsentChunk_GetsStatus) {
  Recorder ctl;
  // Passes a default span, which has no data pointer at all, whereas an empty string passed
  // through reply can have one. A chunk of length zero is the exception to the empty-line rule: it
  // gets the status document rather than a 400.
  EXPECT_EQ(makeReply({}, ctl), http200(ctl.status));
  EXPECT_EQ(ctl.calls, std::vector<std::string>{"status"});
}

// ---- Routes and set maps: request bytes -> reply and controller calls -----------------------

enum class Call { None, Auto, Heartbeat, Set, Status, StatusV2, Incomplete };

// One row of the route table: the bytes to send, and the outcome that selects a branch in
// RouteTable's switch. A new kind of outcome needs both an enumerator and a branch there.
struct RouteCase {
  // Becomes the last part of the test's name through caseName, so it must be unique within the
  // table and free of spaces and punctuation other than underscores.
  std::string name;
  std::string request;
  Call call;
  DesiredMap map = {};  // for Call::Set
  // Copied into the Recorder before the request. Rows override it to show that "all" follows the
  // controller's count: 3 gives three entries, and 0 gives an empty map and no call.
  std::int64_t fans = 2;
};

// GoogleTest prints a parameter with this operator when it describes a test. Without it, the whole
// structure would be dumped as raw bytes.
std::ostream& operator<<(std::ostream& os, const RouteCase& c) {
  return os << c.name;
}

// The ends of the range a fan index may have. An index one past either end makes its piece
// unusable; it is neither wrapped nor clamped.
constexpr std::int64_t I64MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64MIN = std::numeric_limits<std::int64_t>::min();

// Set queries are cut at "&" and applied from left to right. With two fans, "all=1800&f0=0" first
// gives {0: 1800, 1: 1800}, then index 0 becomes 0; in the order "f1=2500&all=1800" the later
// "all" replaces index 1. An unusable piece is skipped without spoiling its neighbours, and set is
// called only if an entry remains. Indices are not checked against the fan count, so -1 and 99
// pass through. The escaped question marks are plain ones, written so that no pair can form a
// trigraph.
const RouteCase ROUTE_CASES[] = {
    // Routes.
    {"Auto", get("/auto"), Call::Auto},
    {"Heartbeat", get("/heartbeat"), Call::Heartbeat},
    {"SetOneFan", get("/set?f0=2500"), Call::Set, {{0, 2500.0f}}},
    {"RootPath_Status", get("/"), Call::Status},
    {"StatusPath_Status", get("/status"), Call::Status},
    {"UnknownPath_Status", get("/fans"), Call::Status},
    {"EmptyChunk_Status", "", Call::Status},
    {"AnyMethod_Heartbeat", "BREW /heartbeat HTTP/1.1\r\n\r\n", Call::Heartbeat},
    {"NoVersion_TwoWordsSuffice", "GET /auto\r\n\r\n", Call::Auto},
    {"ExtraWords_Ignored", "GET /auto HTTP/1.1 and more\r\n\r\n", Call::Auto},
    // Request line and words.
    {"SeveralSpaces_OneSeparator", "GET    /heartbeat   HTTP/1.1\r\n\r\n", Call::Heartbeat},
    {"LeadingSpaces_Ignored", "   GET /heartbeat HTTP/1.1\r\n\r\n", Call::Heartbeat},
    {"SingleWord_Status", "/heartbeat\r\n\r\n", Call::Status},
    {"TabIsNoSeparator_Status", "GET\t/heartbeat HTTP/1.1\r\n\r\n", Call::Status},
    {"CrLfPairsBeforeRequestLine_Skipped", "\r\n\r\nGET /auto HTTP/1.1\r\n\r\n", Call::Auto},
    {"BareLfAfterTarget_PartOfTarget", "GET /auto\n\n", Call::Status},
    {"BareLfLines_OneLongLineTargetStillSecondWord", "GET /auto HTTP/1.1\nHost: 127.0.0.1\n\n",
     Call::Auto},
    {"LoneCrAfterTarget_PartOfTarget", "GET /auto\r HTTP/1.1\r\n\r\n", Call::Status},
    {"CrBeforeCrLf_IsRequestLine", "\r\r\nGET /auto HTTP/1.1\r\n\r\n", Call::Status},
    {"HeaderOnSecondLine_NotTheRequestLine", "GET\r\n/auto x\r\n\r\n", Call::Status},
    // Paths.
    {"TrailingSlash_Status", get("/auto/"), Call::Status},
    {"UpperCase_Status", get("/AUTO"), Call::Status},
    {"QueryIgnoredOnAuto", get("/auto?x=1"), Call::Auto},
    {"EmptyQueryOnAuto", get("/auto?"), Call::Auto},
    {"QueryIgnoredOnHeartbeat", get("/heartbeat?f0=1"), Call::Heartbeat},
    {"TargetStartingWithMark_PathAfterIt", get("?/auto"), Call::Auto},
    {"PathBetweenMarks", get("?\?/auto?x"), Call::Auto},
    {"OnlyMarks_Status", get("?\??"), Call::Status},
    {"PercentEncodedPath_NotDecoded", get("/%61uto"), Call::Status},
    {"AbsoluteFormTarget_Status", get("http://127.0.0.1:53844/auto"), Call::Status},
    // The status document's version: 2 when a piece of the query, cut at "&", is "v=2".
    {"StatusV2", get("/status?v=2"), Call::StatusV2},
    {"RootV2", get("/?v=2"), Call::StatusV2},
    {"AnyStatusPathV2", get("/fans?v=2"), Call::StatusV2},
    {"V2AfterOtherPieces", get("/status?x=1&v=2"), Call::StatusV2},
    {"V2BeforeOtherPieces", get("/status?v=2&x=1"), Call::StatusV2},
    {"V2AmongEmptyPieces", get("/status?&&v=2&"), Call::StatusV2},
    {"V2AfterV1", get("/status?v=1&v=2"), Call::StatusV2},
    {"V2BeforeV1", get("/status?v=2&v=1"), Call::StatusV2},
    {"V2WithAMarkInALaterPiece", get("/status?v=2&x=?"), Call::StatusV2},
    {"QueryOnly_V2", get("?v=2"), Call::StatusV2},
    {"V1_Version1", get("/status?v=1"), Call::Status},
    {"V3_Version1", get("/status?v=3"), Call::Status},
    {"V20_Version1", get("/status?v=20"), Call::Status},
    {"V02_Version1", get("/status?v=02"), Call::Status},
    {"UpperV_Version1", get("/status?V=2"), Call::Status},
    {"V2WithSpaceEncoded_Version1", get("/status?v=2%20"), Call::Status},
    {"V2PercentEncoded_Version1", get("/status?v%3D2"), Call::Status},
    {"V2InAValue_Version1", get("/status?x=v=2"), Call::Status},
    {"V2InAKey_Version1", get("/status?v=2=2"), Call::Status},
    {"V2CutAtSemicolon_Version1", get("/status?x=1;v=2"), Call::Status},
    {"V2WithoutMark_Version1", get("/statusv=2"), Call::Status},
    {"V2BeforeTheMark_Version1", get("/v=2?x=1"), Call::Status},
    {"V2OnAuto_Auto", get("/auto?v=2"), Call::Auto},
    {"V2OnHeartbeat_Heartbeat", get("/heartbeat?v=2"), Call::Heartbeat},
    {"V2OnSet_NoUsablePiece", get("/set?v=2"), Call::None},
    {"V2OnSetWithAFan_Set", get("/set?v=2&f0=2500"), Call::Set, {{0, 2500.0f}}},
    // Empty set maps: no controller call.
    {"SetWithoutQuery_Empty", get("/set"), Call::None},
    {"SetEmptyQuery_Empty", get("/set?"), Call::None},
    {"SetOnlyAmpersands_Empty", get("/set?&&"), Call::None},
    {"SetKeyF_Empty", get("/set?f=100"), Call::None},
    {"SetKeyFan0_Empty", get("/set?fan0=100"), Call::None},
    {"SetTrailingInKey_Empty", get("/set?f0x=1"), Call::None},
    {"SetUpperF_Empty", get("/set?F0=100"), Call::None},
    {"SetUpperAll_Empty", get("/set?ALL=100"), Call::None},
    {"SetWord_Empty", get("/set?f0=abc"), Call::None},
    {"SetNoValue_Empty", get("/set?f0="), Call::None},
    {"SetTwoValues_Empty", get("/set?f0=1=2"), Call::None},
    {"SetKeyOnly_Empty", get("/set?f0"), Call::None},
    {"SetPercentEncodedKey_Empty", get("/set?f%30=100"), Call::None},
    {"SetTwoSigns_Empty", get("/set?f+-1=5&f--1=5&f-+1=5"), Call::None},
    {"SetSignWithoutDigits_Empty", get("/set?f+=5&f-=5"), Call::None},
    {"SetIndexAboveInt64_Empty", get("/set?f9223372036854775808=1"), Call::None},
    {"SetIndexBelowInt64_Empty", get("/set?f-9223372036854775809=1"), Call::None},
    {"SetParamsInBody_Empty",
     "POST /set HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 7\r\n\r\nf0=2500",
     Call::None},
    {"SetSecondMarkStartsKey_Empty", get("/set?\?f0=1"), Call::None},
    {"SetOnFanlessController_AllCoversNothing", get("/set?all=100"), Call::None, {}, 0},
    // Values the float conversion does not read.
    {"ValueWithPlus_Skipped", get("/set?f0=+2500"), Call::None},
    {"ValueInf_Skipped", get("/set?f0=inf&f1=-inf&f0=infinity"), Call::None},
    {"ValueNan_Skipped", get("/set?f0=nan&f1=NAN"), Call::None},
    {"ValueHex_Skipped", get("/set?f0=0x10&f1=0x1p4"), Call::None},
    {"ValueBeyondFloat_Skipped", get("/set?f0=3.5e38&f1=-1e39"), Call::None},
    {"ValueTrailing_Skipped", get("/set?f0=2500rpm&f1=1e&f0=1.5.5"), Call::None},
    {"ValueUnderscoreOrComma_Skipped", get("/set?f0=2_500&f1=2,5"), Call::None},
    // Set maps.
    {"AllWithThreeFans", get("/set?all=1800"), Call::Set, {{0, 1800}, {1, 1800}, {2, 1800}}, 3},
    {"LaterPieceOverwrites", get("/set?f1=2500&f1=3000"), Call::Set, {{1, 3000}}},
    {"AllAfterIndex_ReplacesIt", get("/set?f1=2500&all=1800"), Call::Set, {{0, 1800}, {1, 1800}}},
    {"IndexAfterAll_ReplacesOnlyIt", get("/set?all=1800&f0=0"), Call::Set, {{0, 0}, {1, 1800}}},
    {"NegativeIndex_Passed", get("/set?f-1=2000"), Call::Set, {{-1, 2000}}},
    {"IndexBeyondFans_Passed", get("/set?f99=2000"), Call::Set, {{99, 2000}}},
    {"PlusSignIndex", get("/set?f+2=2500"), Call::Set, {{2, 2500}}},
    {"LeadingZeroIndex", get("/set?f02=2500"), Call::Set, {{2, 2500}}},
    {"Int64Extremes",
     get("/set?f9223372036854775807=1&f-9223372036854775808=2"),
     Call::Set,
     {{I64MAX, 1}, {I64MIN, 2}}},
    {"DoubleEquals_OneSeparator", get("/set?f0==2500"), Call::Set, {{0, 2500}}},
    {"LeadingEquals_Dropped", get("/set?=f0=2500="), Call::Set, {{0, 2500}}},
    {"UsablePiecesCountBesideSkippedOnes",
     get("/set?f0=abc&x=1&f1=2000&&F2=1"),
     Call::Set,
     {{1, 2000}}},
    {"MarkInsideValue_SkipsOnlyThatPiece", get("/set?f0=1?&f1=2"), Call::Set, {{1, 2}}},
    {"ZeroAndNegativeValues_Passed", get("/set?f0=0&f1=-5"), Call::Set, {{0, 0}, {1, -5}}},
    {"DecimalFraction",
     get("/set?f0=1800.5&f1=.5&f2=7."),
     Call::Set,
     {{0, 1800.5f}, {1, 0.5f}, {2, 7.0f}}},
    {"ExponentNotation",
     get("/set?f0=1.8e3&f1=25E2&f2=3e+2&f3=4e-1"),
     Call::Set,
     {{0, 1800}, {1, 2500}, {2, 300}, {3, 0.4f}}},
    {"LargestFloat",
     get("/set?f0=3.4028235e38"),
     Call::Set,
     {{0, std::numeric_limits<float>::max()}}},
    {"HeadersDoNotFeedTheQuery",
     "GET /set?f0=1 HTTP/1.1\r\nX: /set?f1=2\r\n\r\n",
     Call::Set,
     {{0, 1}}},
    // A whole request or nothing: without the empty line that ends the header block, the
    // chunk is refused whatever its target.
    {"RequestLineFillingTheChunk_Incomplete",
     firstReceive("GET /set?f0=2500&pad=" + std::string(RECEIVE_LIMIT, 'a') + " HTTP/1.1\r\n\r\n"),
     Call::Incomplete},
    {"ForeignOriginPastTheLimit_Incomplete",
     firstReceive(paddedRequest("/set?f0=2500", "Origin: http://evil.example\r\n")),
     Call::Incomplete},
    {"ForeignHostPastTheLimit_Incomplete",
     firstReceive(paddedRequest("/heartbeat", "Host: evil.example:53844\r\n")), Call::Incomplete},
    {"CrossSitePastTheLimit_Incomplete",
     firstReceive(paddedRequest("/auto", "Sec-Fetch-Site: cross-site\r\n")), Call::Incomplete},
    {"CutBeforeItsEmptyLine_Incomplete", "GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1:53844\r\n",
     Call::Incomplete},
    {"FirstOfTwoPieces_Incomplete", "GET /set?f0=25", Call::Incomplete},
    {"BareLfFormCutShort_Incomplete", "GET /auto HTTP/1.1\nHost: 127.0.0.1\n", Call::Incomplete},
    {"OnlyEmptyLines_Incomplete", "\r\n\r\n\r\n", Call::Incomplete},
    {"EmptyLinesBeforeACutRequestLine_Incomplete", "\r\n\r\nGET /set?f0=25", Call::Incomplete},
    {"BareLfsBeforeACutRequestLine_Incomplete", "\n\nGET /set?f0=25", Call::Incomplete},
    {"BareLfForm_Complete",
     "GET /set?f0=2500 HTTP/1.1\nHost: 127.0.0.1\n\n",
     Call::Set,
     {{0, 2500}}},
    {"RequestLineOnlyThenEmptyLine_Complete", "GET /heartbeat HTTP/1.1\r\n\r\n", Call::Heartbeat},
    {"WholeRequestFillingTheChunk_Complete",
     firstReceive(paddedRequest("/set?f1=3000", "")),
     Call::Set,
     {{1, 3000}}},
};

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, RequestBytes_GiveReplyAndControllerCalls) {
  const RouteCase& c = GetParam();
  Recorder ctl;
  // Has to come before the request, because the count is read while the reply is being made.
  ctl.fans = c.fans;
  const std::string r = reply(c.request, ctl);
  switch (c.call) {
    case Call::None:
      // An empty map is reported with status 200 and an error body, and the controller hears
      // nothing, so its current settings are not replaced by an empty set.
      EXPECT_EQ(r, http200(EMPTY));
      EXPECT_TRUE(ctl.calls.empty());
      break;
    case Call::Auto:
      EXPECT_EQ(r, http200(OK));
      // Auto, Heartbeat and Set share the same reply, so only the recorded name proves that the
      // right operation ran.
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"auto"});
      break;
    case Call::Heartbeat:
      EXPECT_EQ(r, http200(OK));
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"heartbeat"});
      break;
    case Call::Set:
      EXPECT_EQ(r, http200(OK));
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"set"});
      // Must be an ASSERT: with no recorded map, the next line would index an empty vector.
      ASSERT_EQ(ctl.sets.size(), 1u);
      // Compares the whole map, so an extra index fails like a missing or wrong one. Values are
      // compared exactly, which is why rows write fractions such as 0.4f as floats.
      EXPECT_EQ(ctl.sets[0], c.map);
      break;
    case Call::Status:
      EXPECT_EQ(r, http200(ctl.status));
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"status"});
      break;
    case Call::StatusV2:
      EXPECT_EQ(r, http200(ctl.status));
      // The body matches the version 1 case, so the recorded name is what tells the two branches
      // apart.
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"status v2"});
      break;
    case Call::Incomplete:
      EXPECT_EQ(r, INCOMPLETE);
      // A refused chunk must have no effect, even when the part that did arrive already holds a
      // complete "/set?f0=2500" target.
      EXPECT_TRUE(ctl.calls.empty());
      break;
  }
}

std::string caseName(const ::testing::TestParamInfo<RouteCase>& info) {
  return info.param.name;
}

// Tests appear as MakeReply/RouteTable.RequestBytes_GiveReplyAndControllerCalls/Auto and so on,
// which is the form a filter needs to run a single row.
INSTANTIATE_TEST_SUITE_P(MakeReply, RouteTable, ::testing::ValuesIn(ROUTE_CASES), caseName);

// Kept out of the route table because -0.0f equals 0.0f: a map comparison would pass even if the
// sign were lost on the way.
TEST(SetMap, NegativeZeroValue_KeepsItsSign) {
  Recorder ctl;
  reply(get("/set?f0=-0"), ctl);
  ASSERT_EQ(ctl.sets.size(), 1u);
  // Stops the test if index 0 is absent, since at would then throw.
  ASSERT_EQ(ctl.sets[0].count(0), 1u);
  EXPECT_TRUE(std::signbit(ctl.sets[0].at(0)));
}

// ---- UTF-8: any invalid sequence anywhere makes the text empty ------------------------------

struct Utf8Case {
  std::string name;
  // A std::string rather than a C string, because one row contains a NUL; that row gives its
  // length, 3, explicitly, or the text would end after the first letter.
  std::string bytes;
  bool valid;
};

std::ostream& operator<<(std::ostream& os, const Utf8Case& c) {
  return os << c.name;
}

// Many rows stand in pairs on either side of a limit: ED 9F BF is accepted while ED A0 80 is not,
// and F4 8F BF BF is accepted while F4 90 80 80 is not. When adding a row, note that a hex escape
// swallows all hex digits after it, so a following letter from a to f needs a split literal.
const Utf8Case UTF8_CASES[] = {
    {"Ascii", "plain", true},
    {"Nul", std::string("a\0b", 3), true},
    {"TwoByte", "\xC3\xA9", true},
    {"LowestTwoByte", "\xC2\x80", true},
    {"LowestThreeByte", "\xE0\xA0\x80", true},
    {"BelowSurrogates", "\xED\x9F\xBF", true},
    {"AboveSurrogates", "\xEE\x80\x80", true},
    {"Bmp_FFFF", "\xEF\xBF\xBF", true},
    {"LowestFourByte", "\xF0\x90\x80\x80", true},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF", true},
    {"LoneContinuation", "\x80", false},
    {"LoneContinuationBF", "\xBF", false},
    {"OverlongNulC0", "\xC0\x80", false},
    {"OverlongC1", "\xC1\xBF", false},
    {"OverlongThreeByte", "\xE0\x9F\xBF", false},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", false},
    {"HighSurrogate", "\xED\xA0\x80", false},
    {"LowSurrogate", "\xED\xBF\xBF", false},
    {"AboveMaxCodePoint", "\xF4\x90\x80\x80", false},
    {"LeadF5", "\xF5\x80\x80\x80", false},
    {"ByteFE", "\xFE", false},
    {"ByteFF", "\xFF", false},
    {"TwoByteMissingContinuation", "\xC3x", false},
    {"ThreeByteBadThird", "\xE2\x82x", false},
    {"FourByteBadFourth", "\xF0\x9F\x8C(", false},
    {"ContinuationAfterComplete", "\xC3\xA9\xA9", false},
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

std::string utf8Name(const ::testing::TestParamInfo<Utf8Case>& info) {
  return info.param.name;
}

TEST_P(Utf8Table, SequenceInHeaderBodyOrTarget_DecidesWhetherTheRouteCounts) {
  const Utf8Case& c = GetParam();
  // Puts the same bytes in a header value, the body and the query, because the whole chunk is
  // judged and not just the request line. The heartbeat route ignores its query, so valid bytes
  // there cannot change the route. The stated body length of 9 fits only the "plain" row; the
  // others are shorter and still expect to be served.
  const std::string requests[] = {
      "GET /heartbeat HTTP/1.1\r\nX-Name: " + c.bytes + "\r\n\r\n",
      "POST /heartbeat HTTP/1.1\r\nContent-Length: 9\r\n\r\nbody" + c.bytes,
      "GET /heartbeat?" + c.bytes + " HTTP/1.1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    // PrintToString escapes unprintable bytes, so a failure shows which of the three placements
    // was sent.
    SCOPED_TRACE(::testing::PrintToString(request));
    Recorder ctl;
    const std::string r = reply(request, ctl);
    if (c.valid) {
      EXPECT_EQ(r, http200(OK));
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"heartbeat"});
    } else {
      // Text that is not valid UTF-8 counts as empty, and an empty text has no target, so the
      // answer is the version 1 status document with status 200, not an error.
      EXPECT_EQ(r, http200(ctl.status));
      EXPECT_EQ(ctl.calls, std::vector<std::string>{"status"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MakeReply, Utf8Table, ::testing::ValuesIn(UTF8_CASES), utf8Name);

TEST(WholeRequest, ChunkCutAnywhereBeforeItsEmptyLine_IsIncompleteAndCallsNothing) {
  // Cut inside the multi-byte character too: a cut chunk is refused before it is decoded.
  const std::string full = "GET /set?f0=2500 HTTP/1.1\r\nX-Label: \xE2\x82\xAC\r\n\r\n";
  // Starts at 1 because a chunk of length zero is answered with the status document. The last cut
  // drops only the final LF, which shows that the empty line must be complete; the uncut request
  // is tested after the loop.
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    Recorder ctl;
    // The bytes after the cut stay in memory: only the chunk's own length may count.
    const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(full.data()),
                                              cut);
    EXPECT_EQ(makeReply(chunk, ctl), INCOMPLETE) << cut;
    EXPECT_TRUE(ctl.calls.empty()) << cut;
  }
  Recorder ctl;
  EXPECT_EQ(reply(full, ctl), http200(OK));
}

// ---- Requests a browser sends for a web page -------------------------------------------------

// Allowed: served on every route. Navigation: a page load, refused on the command routes
// (/set, /heartbeat, /auto) and served on the status document. Forbidden: refused everywhere.
enum class Verdict { Allowed, Navigation, Forbidden, Incomplete };

// One set of header lines, sent to each entry of TARGETS in both line-ending forms.
struct BrowserCase {
  std::string name;
  std::string headers;  // header lines, each ending in CR LF
  // The outcome on a command route. For Navigation, the test turns it into Allowed when the target
  // is a status path.
  Verdict verdict;
};

std::ostream& operator<<(std::ostream& os, const BrowserCase& c) {
  return os << c.name;
}

// Header names are matched in full and without regard to case, values are trimmed of spaces and
// tabs, and an absent header counts against nothing. Each Host line is judged, so a loopback one
// does not excuse a foreign second one. A loopback name must be the entire host:
// "127.0.0.1.evil.example" is refused. The row with an invalid byte expects 403 and not the status
// document, so headers are judged even where the text would count as empty. Header-like lines
// after the empty line belong to the body and are ignored.
const BrowserCase BROWSER_CASES[] = {
    {"NoHeaders", "", Verdict::Allowed},
    {"CurlLike", "Host: 127.0.0.1:53844\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n",
     Verdict::Allowed},
    {"HostLocalhost", "Host: localhost\r\n", Verdict::Allowed},
    {"HostLocalhostUpper", "Host: LOCALHOST:53844\r\n", Verdict::Allowed},
    {"HostIpv6Loopback", "Host: [::1]:53844\r\n", Verdict::Allowed},
    {"HostWithTabs", "Host:\t127.0.0.1 \t\r\n", Verdict::Allowed},
    {"OriginLoopbackWithPort", "Origin: http://127.0.0.1:53844\r\n", Verdict::Allowed},
    {"OriginLocalhost", "Origin: http://localhost\r\n", Verdict::Allowed},
    {"OriginIpv6Loopback", "Origin: http://[::1]:8080\r\n", Verdict::Allowed},
    {"OriginUpperCase", "Origin: HTTP://LOCALHOST:3000\r\n", Verdict::Allowed},
    {"SecFetchSameOrigin", "Sec-Fetch-Site: same-origin\r\n", Verdict::Allowed},
    {"SecFetchSameSite", "Sec-Fetch-Site: same-site\r\n", Verdict::Allowed},
    {"SecFetchModeNoCors", "Sec-Fetch-Mode: no-cors\r\n", Verdict::Allowed},
    {"SecFetchModeCors", "Sec-Fetch-Mode: cors\r\n", Verdict::Allowed},
    {"SecFetchModeSameOrigin", "Sec-Fetch-Mode: same-origin\r\n", Verdict::Allowed},
    {"SecFetchDestEmpty", "Sec-Fetch-Dest: empty\r\n", Verdict::Allowed},
    {"SecFetchDestImage", "Sec-Fetch-Dest: image\r\n", Verdict::Allowed},
    {"SecFetchUserAlone", "Sec-Fetch-User: ?1\r\n", Verdict::Allowed},
    {"LoopbackPageFetch",
     "Host: 127.0.0.1:53844\r\nOrigin: http://127.0.0.1:8000\r\nSec-Fetch-Site: same-site\r\n"
     "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
     Verdict::Allowed},
    {"LookalikeHeaderNames", "X-Origin: http://evil.example\r\nHosts: evil.example\r\n",
     Verdict::Allowed},
    {"LookalikeNavigationNames", "X-Sec-Fetch-Mode: navigate\r\nSec-Fetch-Modes: navigate\r\n",
     Verdict::Allowed},
    {"HeaderLineWithoutColon", "Origin http://evil.example\r\n", Verdict::Allowed},
    {"OriginInBody", "Content-Length: 30\r\n\r\nOrigin: http://evil.example\r\n", Verdict::Allowed},
    {"NavigationInBody", "Content-Length: 24\r\n\r\nSec-Fetch-Mode: navigate\r\n",
     Verdict::Allowed},
    {"SecFetchSiteNone", "Sec-Fetch-Site: none\r\n", Verdict::Navigation},
    {"SecFetchSiteNoneAnyCase", "sec-fetch-site: NONE\r\n", Verdict::Navigation},
    {"SecFetchModeNavigate", "Sec-Fetch-Mode: navigate\r\n", Verdict::Navigation},
    {"SecFetchModeNavigateAnyCase", "SEC-FETCH-MODE:  Navigate \r\n", Verdict::Navigation},
    {"SecFetchModeNestedNavigate", "Sec-Fetch-Mode: nested-navigate\r\n", Verdict::Navigation},
    {"SecFetchDestDocument", "Sec-Fetch-Dest: document\r\n", Verdict::Navigation},
    {"SecFetchDestIframe", "Sec-Fetch-Dest: iframe\r\n", Verdict::Navigation},
    {"SecFetchDestFrame", "Sec-Fetch-Dest: frame\r\n", Verdict::Navigation},
    {"SecFetchDestEmbed", "Sec-Fetch-Dest: embed\r\n", Verdict::Navigation},
    {"SecFetchDestObject", "Sec-Fetch-Dest: object\r\n", Verdict::Navigation},
    // What Chromium sends when a foreign site answers a navigation the user started with a
    // redirect to the daemon.
    {"RedirectedNavigation",
     "Host: 127.0.0.1:53844\r\nUpgrade-Insecure-Requests: 1\r\nSec-Fetch-Site: none\r\n"
     "Sec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\n",
     Verdict::Navigation},
    {"LoopbackPageFrame",
     "Host: 127.0.0.1:53844\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n"
     "Sec-Fetch-Dest: iframe\r\n",
     Verdict::Navigation},
    {"ForeignOrigin", "Origin: http://evil.example\r\n", Verdict::Forbidden},
    {"ForeignOriginNameUpper", "ORIGIN: http://evil.example\r\n", Verdict::Forbidden},
    {"NullOrigin", "Origin: null\r\n", Verdict::Forbidden},
    {"HttpsLoopbackOrigin", "Origin: https://127.0.0.1\r\n", Verdict::Forbidden},
    {"LoopbackPrefixedOrigin", "Origin: http://127.0.0.1.evil.example\r\n", Verdict::Forbidden},
    {"LocalhostSubdomainOrigin", "Origin: http://localhost.evil.example:53844\r\n",
     Verdict::Forbidden},
    {"OriginWithPath", "Origin: http://127.0.0.1:53844/x\r\n", Verdict::Forbidden},
    {"OriginUserInfo", "Origin: http://localhost@evil.example\r\n", Verdict::Forbidden},
    {"EmptyOrigin", "Origin:\r\n", Verdict::Forbidden},
    {"ForeignHost", "Host: evil.example\r\n", Verdict::Forbidden},
    {"ForeignHostWithPort", "host: evil.example:53844\r\n", Verdict::Forbidden},
    {"OtherLoopbackAddressHost", "Host: 127.0.0.2:53844\r\n", Verdict::Forbidden},
    {"LocalhostSubdomainHost", "Host: localhost.evil.example\r\n", Verdict::Forbidden},
    {"HostWithBadPort", "Host: 127.0.0.1:80x\r\n", Verdict::Forbidden},
    {"EmptyHost", "Host: \r\n", Verdict::Forbidden},
    {"SecondHostForeign", "Host: 127.0.0.1\r\nHost: evil.example\r\n", Verdict::Forbidden},
    {"CrossSite", "Sec-Fetch-Site: cross-site\r\n", Verdict::Forbidden},
    {"CrossSiteAnyCase", "sec-fetch-site: Cross-Site\r\n", Verdict::Forbidden},
    {"CrossSiteBesideLoopbackHeaders",
     "Host: 127.0.0.1:53844\r\nOrigin: http://127.0.0.1:53844\r\nSec-Fetch-Site: cross-site\r\n",
     Verdict::Forbidden},
    {"ForeignNavigation",
     "Host: 127.0.0.1:53844\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
     "Sec-Fetch-Dest: document\r\n",
     Verdict::Forbidden},
    {"ForeignHostBesideInvalidByte", "Host: evil.example\r\nX-Pad: \xFF\r\n", Verdict::Forbidden},
    {"ForeignHostInLastCutLine", "Host: evil.example", Verdict::Incomplete},
};

class BrowserTable : public ::testing::TestWithParam<BrowserCase> {};

std::string browserName(const ::testing::TestParamInfo<BrowserCase>& info) {
  return info.param.name;
}

// Every route, with the controller calls it makes when it is served.
struct Target {
  const char* target;
  // True for the routes that refuse a page navigation. It must be set for any added route that
  // acts on the controller, or the table would expect a navigation there to be served.
  bool command;
  // Operations recorded when the request is served. The bare "/set" has 0: it is answered with
  // 200, but an empty map causes no call.
  std::size_t calls;
};
const Target TARGETS[] = {
    {"/set?f0=2500", true, 1}, {"/set", true, 0}, {"/heartbeat", true, 1},       {"/auto", true, 1},
    {"/status", false, 1},     {"/", false, 1},   {"/status?x=1&v=2", false, 1},
};

// The case's request to `target`, its lines ending in CR LF, or all of them in a bare LF.
std::string browserRequest(const BrowserCase& c, const char* target, bool bareLf) {
  std::string request = std::string("GET ") + target + " HTTP/1.1\r\n" + c.headers;
  // Decides whether the closing empty line still has to be added. Empty headers need it, as do
  // lines that end in CR LF. Headers that already hold an empty line carry a body, and another CR
  // LF would only lengthen that body. A row whose last line lacks its CR LF is left open on
  // purpose, so that it stays incomplete.
  const bool openHeader = c.headers.empty() || (c.headers.ends_with("\r\n") &&
                                                c.headers.find("\r\n\r\n") == std::string::npos);
  if (openHeader) request += "\r\n";
  if (!bareLf) return request;
  std::string lf;
  for (std::size_t i = 0; i < request.size(); ++i) {
    // Drops a CR only where an LF follows, so "a\r\n\r\n" becomes "a\n\n" and a lone CR would
    // survive. At the last character compare looks at just the one that is left, so it does not
    // run past the end.
    if (request.compare(i, 2, "\r\n") != 0) lf += request[i];
  }
  return lf;
}

TEST_P(BrowserTable, ForbiddenRequests_ReachNoControllerOperation) {
  const BrowserCase& c = GetParam();
  // Each row makes 14 requests, two line-ending forms for each of seven targets, and both forms
  // must lead to the same verdict.
  for (const bool bareLf : {false, true}) {
    for (const Target& t : TARGETS) {
      SCOPED_TRACE(std::string(t.target) + (bareLf ? ", lines ending in a bare LF" : ""));
      Recorder ctl;
      const std::string r = reply(browserRequest(c, t.target, bareLf), ctl);
      // Relaxes Navigation to Allowed on the status paths. After this, Navigation can remain only
      // on a command route, which is why it shares the Forbidden branch below.
      const Verdict verdict =
          c.verdict == Verdict::Navigation && !t.command ? Verdict::Allowed : c.verdict;
      switch (verdict) {
        case Verdict::Allowed:
          // With a start position of 0, rfind can match only at the beginning, so this is a prefix
          // test. The body is left unchecked because it differs between targets, and RouteTable
          // already compares it exactly.
          EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
          EXPECT_EQ(ctl.calls.size(), t.calls);
          break;
        case Verdict::Navigation:
        case Verdict::Forbidden:
          // The reply is the same for each refused target and reason, so it does not reveal which
          // header caused the refusal.
          EXPECT_EQ(r, FORBIDDEN);
          EXPECT_TRUE(ctl.calls.empty());
          break;
        case Verdict::Incomplete:
          EXPECT_EQ(r, INCOMPLETE);
          EXPECT_TRUE(ctl.calls.empty());
          break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MakeReply, BrowserTable, ::testing::ValuesIn(BROWSER_CASES), browserName);

// Routing ends the request line only at CR LF, yet takes the second word as target, so "GET /auto
// HTTP/1.1\nHost: evil.example\n\n" still routes to /auto with the Host line inside that one long
// line. The header rules must therefore split at a bare LF too, or that Host would go unjudged
// while the command ran. The requests also mix both endings and put empty lines first.
TEST(BrowserRules, HeaderLinesEndingInABareLf_AreJudgedAsCrLfOnes) {
  const std::string requests[] = {
      "GET /auto HTTP/1.1\nHost: evil.example\n\n",
      "GET /auto HTTP/1.1\nHost: evil.example\r\n\r\n",
      "GET /auto HTTP/1.1\r\nAccept: */*\nHost: evil.example\r\n\r\n",
      "GET /auto HTTP/1.1\nSec-Fetch-Mode: navigate\n\n",
      "\n\nGET /auto HTTP/1.1\nHost: evil.example\n\n",
      // Empty lines before the request line are skipped; the header still counts after it.
      "\r\n\r\nGET /auto HTTP/1.1\r\nHost: evil.example\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(::testing::PrintToString(request));
    Recorder ctl;
    EXPECT_EQ(reply(request, ctl), FORBIDDEN);
    EXPECT_TRUE(ctl.calls.empty());
  }
}

}  // namespace
}  // namespace tavrin::server
