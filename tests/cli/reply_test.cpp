/*
 * Raw reply bytes are judged in two steps, and both are checked here. parseHttpReply yields a
 * variant holding either an HttpReply or a text that says why the bytes were refused;
 * commandFailure then takes a parsed reply and yields nullopt for success or a text for failure.
 * Most well-formed input comes from framed, so a refusal there is due to what the test changed.
 */
#include "reply.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::cli {
namespace {

// Content-Length is taken from the body's byte count, so framed("{}") declares 2 and stays correct
// for whatever body is passed.
std::string framed(std::string_view body, std::string_view status = "HTTP/1.1 200 OK") {
  return std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(Reply, TheDaemonsFramingIsRead) {
  const auto ok = parseHttpReply(framed("{\"ok\":true}"));
  ASSERT_TRUE(std::holds_alternative<HttpReply>(ok)) << std::get<std::string>(ok);
  EXPECT_EQ(std::get<HttpReply>(ok).status, 200);
  EXPECT_EQ(std::get<HttpReply>(ok).body, "{\"ok\":true}");
  EXPECT_EQ(commandFailure(std::get<HttpReply>(ok)), std::nullopt);

  // Multi-byte text: the length counts bytes.
  const auto utf8 = parseHttpReply(framed("{\"mode\":\"\xC3\xA9\"}"));
  // This body is 13 bytes but 12 characters, since the accented letter takes two bytes; counting
  // characters would contradict the declared length.
  ASSERT_TRUE(std::holds_alternative<HttpReply>(utf8)) << std::get<std::string>(utf8);
}

TEST(Reply, RequestNamesTheLoopbackHostAndNoOrigin) {
  const std::string r = requestText("/set?f0=2500");
  // With position 0, rfind can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(r.rfind("GET /set?f0=2500 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(r.find("\r\nHost: 127.0.0.1:53844\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Origin"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\n"));
}

TEST(Reply, ForbiddenAndEmptyRepliesAreExplained) {
  const auto forbidden =
      parseHttpReply(framed(R"({"ok":false,"error":"forbidden"})", "HTTP/1.1 403 Forbidden"));
  ASSERT_TRUE(std::holds_alternative<HttpReply>(forbidden));
  EXPECT_EQ(std::get<HttpReply>(forbidden).status, 403);
  // value_or turns a missing failure into empty text, so a wrongly reported success fails the
  // search instead of reading an empty optional.
  EXPECT_NE(commandFailure(std::get<HttpReply>(forbidden)).value_or("").find("forbidden"),
            std::string::npos);
  const auto incomplete =
      parseHttpReply(framed(R"({"ok":false,"error":"incomplete"})", "HTTP/1.1 400 Bad Request"));
  ASSERT_TRUE(std::holds_alternative<HttpReply>(incomplete));
  EXPECT_EQ(std::get<HttpReply>(incomplete).status, 400);
  EXPECT_NE(commandFailure(std::get<HttpReply>(incomplete)).value_or("").find("incomplete"),
            std::string::npos);
  // A 403 or a 400 never counts as success, whatever its body says.
  EXPECT_TRUE(commandFailure({403, "{\"ok\":true}"}).has_value());
  EXPECT_TRUE(commandFailure({400, "{\"ok\":true}"}).has_value());
  EXPECT_NE(commandFailure({200, R"({"ok":false,"error":"empty"})"}).value_or("").find("no usable"),
            std::string::npos);
}

struct Broken {
  const char* name;
  std::string bytes;
  // A part of the reason that must appear; the rest of the wording may change freely.
  const char* mentions;
};

class BrokenReply : public testing::TestWithParam<Broken> {};

TEST_P(BrokenReply, IsRejectedWithAReason) {
  const auto r = parseHttpReply(GetParam().bytes);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find(GetParam().mentions), std::string::npos)
      << std::get<std::string>(r);
}

// BodyCut declares 11 bytes and carries 6, while BodyTooLong declares 2 and carries 10, so a
// mismatch is refused in both directions. BadLength shows that the leading digit of "2x" is not
// enough. HeaderWithoutColon lacks a length too, yet the reason must quote the malformed line,
// which fixes what is reported first.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenReply,
    testing::Values(
        Broken{"Nothing", "", "without a reply"},
        Broken{"NotHttp", "SSH-2.0-OpenSSH\r\n", "not HTTP"},
        Broken{"HeaderCut", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "not HTTP"},
        Broken{"ServerError", framed("{}", "HTTP/1.1 500 Internal Server Error"), "500"},
        Broken{"OtherVersion", framed("{}", "HTTP/1.0 200 OK"), "HTTP/1.0"},
        Broken{"Html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi",
               "text/html"},
        Broken{"NoLength", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}",
               "Content-Length"},
        Broken{"BadLength",
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2x\r\n\r\n{}",
               "Content-Length"},
        Broken{"BodyCut",
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
               "{\"ok\":",
               "says 11"},
        Broken{"BodyTooLong", framed("{}") + "trailing", "says 2"},
        Broken{"HeaderWithoutColon",
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nbroken\r\n\r\n{}",
               "'broken'"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Reply, CommandBodiesOtherThanTheDaemonsAreRejected) {
  // Status 200 alone proves nothing: the text "true" and the number 1 are refused as well, so "ok"
  // has to be a JSON boolean.
  for (const char* body : {"", "ok", "[]", "{}", R"({"ok":"true"})", R"({"ok":false})",
                           R"({"ok":1})", R"({"fans":[]})"}) {
    EXPECT_TRUE(commandFailure({200, body}).has_value()) << body;
  }
}

}  // namespace
}  // namespace tavrin::cli
