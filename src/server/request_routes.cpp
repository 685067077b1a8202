#include "server/request_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <system_error>

#include "base/number_text.h"

namespace tavrin::server::detail {
namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view CONTENT_TYPE = "\r\nContent-Type: application/json\r\nContent-Length: ";
constexpr std::string_view HEADER_END = "\r\nConnection: close\r\n\r\n";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong below U+10000
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte first, C0/C1 overlongs, F5..FF
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if (!cont(p[i])) return false;
    }
    p += need + 1;
  }
  return true;
}

// Calls `f` with every non-empty piece of `text` between `sep` characters, left to right;
// stops early when `f` returns false.
template <class F>
void forEachPiece(std::string_view text, char sep, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos && !f(text.substr(pos, next - pos))) return;
    pos = next + 1;
  }
}

// The first non-empty piece between CR LF pairs; the whole text when there is none.
std::string_view requestLine(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find(CRLF, pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos) return text.substr(pos, next - pos);
    pos = next + CRLF.size();
  }
  return text;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lowerB[i]) return false;
  }
  return true;
}

std::string_view trimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "127.0.0.1", "localhost" or "[::1]", then nothing or ":" and a port.
bool loopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (!equalsIgnoreCase(host, "127.0.0.1") && !equalsIgnoreCase(host, "localhost") &&
      !equalsIgnoreCase(host, "[::1]")) {
    return false;
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool loopbackOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  return origin.size() > scheme.size() &&
         equalsIgnoreCase(origin.substr(0, scheme.size()), scheme) &&
         loopbackAuthority(origin.substr(scheme.size()));
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> lowerNames) {
  return std::any_of(lowerNames.begin(), lowerNames.end(),
                     [&](std::string_view name) { return equalsIgnoreCase(value, name); });
}

// What a browser's headers say about why it sends a request.
struct BrowserMarks {
  bool foreign = false;     // sent for a page of another site, or through a foreign name
  bool navigation = false;  // a page load: typed, a bookmark, a link, a redirect, a frame
};

void judge(std::string_view header, BrowserMarks& marks) {
  const std::size_t colon = header.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = header.substr(0, colon);
  const std::string_view value = trimWhitespace(header.substr(colon + 1));
  if (equalsIgnoreCase(name, "origin")) {
    marks.foreign = marks.foreign || !loopbackOrigin(value);
  } else if (equalsIgnoreCase(name, "host")) {
    marks.foreign = marks.foreign || !loopbackAuthority(value);
  } else if (equalsIgnoreCase(name, "sec-fetch-site")) {
    marks.foreign = marks.foreign || equalsIgnoreCase(value, "cross-site");
    // "none": the user started it (an address typed or opened from elsewhere, a bookmark),
    // also when a foreign site's redirect brought it here.
    marks.navigation = marks.navigation || equalsIgnoreCase(value, "none");
  } else if (equalsIgnoreCase(name, "sec-fetch-mode")) {
    marks.navigation = marks.navigation || oneOf(value, {"navigate", "nested-navigate"});
  } else if (equalsIgnoreCase(name, "sec-fetch-dest")) {
    marks.navigation =
        marks.navigation || oneOf(value, {"document", "iframe", "frame", "embed", "object"});
  }
}

// A web page can make a browser send requests here (cross-site, or after rebinding a name to
// 127.0.0.1), and a navigation can be sent by any site that answers with a redirect; the
// browser marks them with these headers, which other clients do not send. Read from the raw
// bytes, so that a page cannot hide them behind an invalid byte, and line by line at every LF
// (a CR before it dropped), so that lines ending in a bare LF are judged as CR LF ones are.
BrowserMarks browserMarks(std::string_view chunk) {
  BrowserMarks marks;
  bool pastRequestLine = false;
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    std::size_t next = chunk.find('\n', pos);
    if (next == std::string_view::npos) next = chunk.size();
    std::string_view line = chunk.substr(pos, next - pos);
    pos = next + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (pastRequestLine) break;  // the empty line ends the header
      continue;                    // empty lines before the request line are skipped
    }
    if (pastRequestLine) {
      judge(line, marks);
    } else {
      pastRequestLine = true;
    }
  }
  return marks;
}

// Plain decimal or exponent notation of a finite float: no leading "+", no "inf"/"nan", no
// hexadecimal, nothing out of range, no trailing characters.
std::optional<float> toRpm(std::string_view text) {
  const std::optional<float> value = platform::parseFloat(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Optional "+" or "-", then one or more digits and nothing else, within the int64 range.
std::optional<std::int64_t> toIndex(std::string_view text) {
  const std::size_t digitsFrom = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.size() == digitsFrom) return std::nullopt;
  for (char c : text.substr(digitsFrom)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (text[0] == '+') text.remove_prefix(1);  // from_chars reads "-" but not "+"
  std::int64_t index = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index, 10);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return index;
}

}  // namespace

bool wholeHeader(std::string_view chunk) {
  std::size_t start = 0;  // empty lines before the request line do not count
  while (chunk.substr(start, CRLF.size()) == CRLF) start += CRLF.size();
  if (start == chunk.size()) return false;
  const std::size_t from = start + 1;
  return chunk.find("\r\n\r\n", from) != std::string_view::npos ||
         chunk.find("\n\n", from) != std::string_view::npos;
}

Request parseRequest(std::string_view chunk) {
  // A request cut short (or longer than one receive) is refused whole: what is missing could
  // be the header that marks it as sent for a web page, or the rest of its target.
  if (!chunk.empty() && !wholeHeader(chunk)) return {Route::Incomplete, {}};
  const BrowserMarks marks = browserMarks(chunk);
  if (marks.foreign) return {Route::Forbidden, {}};
  const std::string_view text = validUtf8(chunk) ? chunk : std::string_view{};

  std::string_view target;
  int words = 0;
  forEachPiece(requestLine(text), ' ', [&](std::string_view word) {
    if (++words == 2) target = word;
    return words < 2;
  });
  if (words < 2) return {Route::Status, {}};

  std::string_view path = target;
  forEachPiece(target, '?', [&](std::string_view piece) {
    path = piece;
    return false;
  });

  // The status document stays readable by navigation (a user may type its address to look);
  // a command is never a page load.
  const bool command = path == "/auto" || path == "/heartbeat" || path == "/set";
  if (command && marks.navigation) return {Route::Forbidden, {}};
  if (path == "/auto") return {Route::Auto, {}};
  if (path == "/heartbeat") return {Route::Heartbeat, {}};
  const std::size_t mark = target.find('?');
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  if (path == "/set") return {Route::Set, query};
  // Cut as a "/set" query is; any other query gets the document every client knows.
  bool v2 = false;
  forEachPiece(query, '&', [&](std::string_view piece) {
    v2 = piece == "v=2";
    return !v2;
  });
  return {Route::Status, {}, v2 ? control::StatusVersion::V2 : control::StatusVersion::V1};
}

control::DesiredMap setMap(std::string_view query, std::int64_t fanCount) {
  control::DesiredMap map;
  forEachPiece(query, '&', [&](std::string_view piece) {
    std::string_view parts[2];
    int count = 0;
    forEachPiece(piece, '=', [&](std::string_view part) {
      if (count < 2) parts[count] = part;
      return ++count <= 2;
    });
    if (count != 2) return true;
    const std::optional<float> rpm = toRpm(parts[1]);
    if (!rpm) return true;
    const std::string_view key = parts[0];
    if (key == "all") {
      for (std::int64_t i = 0; i < fanCount; ++i) map[i] = *rpm;
    } else if (key.front() == 'f') {
      if (const auto index = toIndex(key.substr(1))) map[*index] = *rpm;
    }
    return true;
  });
  return map;
}

namespace {

// `statusLine` (without its CR LF), then the same header fields as every reply, then `body`.
std::string framed(std::string_view statusLine, std::string_view body) {
  const std::string length = std::to_string(body.size());
  std::string reply;
  reply.reserve(statusLine.size() + CONTENT_TYPE.size() + length.size() + HEADER_END.size() +
                body.size());
  reply.append(statusLine).append(CONTENT_TYPE).append(length).append(HEADER_END).append(body);
  return reply;
}

}  // namespace

std::string frame(std::string_view body) {
  return framed("HTTP/1.1 200 OK", body);
}

std::string forbiddenReply() {
  return framed("HTTP/1.1 403 Forbidden", R"({"ok":false,"error":"forbidden"})");
}

std::string incompleteReply() {
  return framed("HTTP/1.1 400 Bad Request", R"({"ok":false,"error":"incomplete"})");
}

}  // namespace tavrin::server::detail
