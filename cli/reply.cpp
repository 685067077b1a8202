/*
 * Writes the GET request for the daemon and judges the bytes that come back. parseHttpReply needs
 * the complete reply in one piece and accepts only a narrow form: one of three status lines, a
 * JSON content type and a body of exactly the declared length. commandFailure then reads the JSON
 * answer to a command. Problems are returned as message text for the user, with foreign bytes
 * passed through shown first.
 */
#include "reply.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace tavrin::cli {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Shown in messages: printable ASCII only, cut short.
std::string shown(std::string_view s) {
  std::string out;
  // Control bytes could otherwise drive the user's terminal. A non-ASCII character becomes one '?'
  // for each of its bytes.
  for (char c : s.substr(0, 60)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > 60) out += "...";
  return out;
}

}  // namespace

// The target is inserted as it is, so it must already be a valid request target. Asking for the
// connection to close suits parseHttpReply, which refuses bytes beyond the one reply.
std::string requestText(std::string_view target) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:53844\r\nConnection: close\r\n\r\n";
  return r;
}

std::variant<HttpReply, std::string> parseHttpReply(std::string_view bytes) {
  if (bytes.empty()) return std::string("the daemon closed the connection without a reply");
  const auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    return "the reply is not HTTP: '" + shown(bytes) + "'";
  }
  std::string_view head = bytes.substr(0, headEnd);
  const std::string_view body = bytes.substr(headEnd + 4);

  auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  HttpReply reply;
  // The whole line must match, so "HTTP/1.0 200 OK" is refused too.
  if (statusLine == "HTTP/1.1 200 OK") {
    reply.status = 200;
  } else if (statusLine == "HTTP/1.1 403 Forbidden") {
    reply.status = 403;
  } else if (statusLine == "HTTP/1.1 400 Bad Request") {
    reply.status = 400;
  } else {
    return "unexpected reply status '" + shown(statusLine) + "'";
  }

  std::optional<std::string_view> length, type;
  // Each pass drops the line just read with its CRLF. The last header has no CRLF left, since the
  // head was cut before it, so lineEnd becomes npos and the loop ends after that line. With no
  // headers at all it does not run.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return "malformed reply header '" + shown(line) + "'";
    const std::string name = lower(trim(line.substr(0, colon)));
    if (name == "content-length") length = trim(line.substr(colon + 1));
    if (name == "content-type") type = trim(line.substr(colon + 1));
  }
  // Letter case is ignored but parameters are not: "application/json; charset=utf-8" is refused.
  if (!type || lower(*type) != "application/json") {
    return "the reply is not JSON (Content-Type: " + shown(type.value_or("none")) + ")";
  }
  std::size_t declared = 0;
  if (!length || length->empty() ||
      std::from_chars(length->data(), length->data() + length->size(), declared).ptr !=
          length->data() + length->size()) {
    return std::string("the reply has no valid Content-Length");
  }
  // A smaller body was cut off, a larger one has stray bytes; {"ok":true} must declare 11.
  if (declared != body.size()) {
    return "the reply's body is " + std::to_string(body.size()) +
           " bytes but its Content-Length says " + std::to_string(declared);
  }
  reply.body = std::string(body);
  return reply;
}

std::optional<std::string> commandFailure(const HttpReply& reply) {
  // Without exceptions, bad JSON gives a discarded value that is not an object, so it ends in the
  // last return.
  const auto doc = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  // contains must come first, because operator[] on a const object requires the key to exist.
  const bool shaped = doc.is_object() && doc.contains("ok") && doc["ok"].is_boolean();
  if (shaped && doc["ok"] == true && reply.status == 200) return std::nullopt;
  // The HTTP status is not consulted here: a refusal is explained by its error text even when it
  // came with 200.
  if (shaped && doc["ok"] == false && doc.contains("error") && doc["error"].is_string()) {
    const std::string error = doc["error"].get<std::string>();
    if (error == "empty") return std::string("the daemon found no usable fan speed in the request");
    if (error == "incomplete") {
      return std::string(
          "the daemon refused the request as incomplete (its header did not "
          "arrive whole)");
    }
    return "the daemon refused the request: " + shown(error);
  }
  return "unexpected reply '" + shown(reply.body) + "'";
}

}  // namespace tavrin::cli
