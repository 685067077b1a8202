/*
 * Carries out the simulator's control commands and packs their words for the socket. runCtl()
 * picks the action by the first word, and the number and values of the words are checked before
 * the machine is changed, so a malformed command leaves no partial change. The replies are built
 * by ok(), fail() and done(), which see to the closing newline. The machine's keys are edited here
 * directly, without the privilege and lock checks that handleFrame() makes for driver requests.
 */
#include "ctl.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/number_text.h"
#include "codec.h"
#include "frame.h"

namespace tavrin::vsmc {
namespace {

// The limits are spelled out in the error texts as well (60 seconds here, 32 bytes for a value,
// 86400 seconds for a sleep), so a change must reach both places.
constexpr double MAX_HOLD_S = 60.0;

CtlReply ok(std::string json) {
  return {true, std::move(json) + "\n"};
}
CtlReply fail(const std::string& message) {
  return {false, "tavrin-vsmc: " + message + "\n"};
}
CtlReply done() {
  return ok("{\"ok\":true}");
}

// A space counts as printable. A byte from 0x80 up is refused whether char is signed (then it is
// negative) or not (then it is above 0x7E).
bool validName(std::string_view name) {
  if (name.size() != 4) return false;
  for (char c : name)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<double> number(std::string_view text) {
  return tavrin::platform::parseDouble(text);
}

// `key` is the machine's own entry, found by set(), so the change is in place at once. The caller
// must pass no more bytes than the key's array holds; set() passes exactly key.size. Clearing
// first leaves no old bytes past the new value.
CtlReply setBytes(Machine& m, Key& key, const std::vector<std::uint8_t>& bytes) {
  key.bytes.fill(0);
  std::memcpy(key.bytes.data(), bytes.data(), bytes.size());
  (void)m;
  return ok(keyJson(key));
}

CtlReply set(Machine& m, const std::vector<std::string>& a) {
  bool hex = a.size() == 4 && a[2] == "--hex";
  if (a.size() != 3 && !hex) return fail("usage: ctl set KEY VALUE | ctl set KEY --hex HEX");
  Key* key = m.find(keyCode(a[1]));
  if (!validName(a[1]) || key == nullptr) return fail("no key '" + a[1] + "'");
  if (hex) {
    auto bytes = parseHex(a[3]);
    if (!bytes || bytes->size() != key->size)
      return fail(a[1] + " takes exactly " + std::to_string(key->size) + " bytes of hex");
    return setBytes(m, *key, *bytes);
  }
  std::string error;
  auto bytes = encodeDecimal(*key, a[2], &error);
  if (!bytes) return fail(a[1] + ": " + error);
  return setBytes(m, *key, *bytes);
}

CtlReply add(Machine& m, const std::vector<std::string>& a) {
  if (a.size() != 5) return fail("usage: ctl add KEY TYPE SIZE HEX");
  if (!validName(a[1])) return fail("a key name is 4 printable ASCII characters: '" + a[1] + "'");
  std::string type = a[2];
  if (type.empty() || type.size() > 4) return fail("a type is 1 to 4 characters: '" + a[2] + "'");
  // Type codes have four characters, so "ui8" becomes "ui8 " and matches the codec's table.
  type.resize(4, ' ');
  auto size = number(a[3]);
  // The last comparison turns away fractions such as 2.5; the range test stands before it because
  // a cast to int needs a value that fits.
  if (!size || *size < 1 || *size > MAX_VALUE_SIZE || *size != static_cast<int>(*size))
    return fail("a size is 1 to 32: '" + a[3] + "'");
  auto bytes = parseHex(a[4]);
  if (!bytes || bytes->size() != static_cast<std::size_t>(*size))
    return fail(a[1] + " takes exactly " + a[3] + " bytes of hex");
  Key key;
  key.name = a[1];
  key.type = keyCode(type);
  key.size = static_cast<std::uint32_t>(*size);
  std::memcpy(key.bytes.data(), bytes->data(), bytes->size());
  m.put(key);
  return ok(keyJson(key));
}

std::optional<Command> commandNamed(std::string_view name) {
  if (name == "info") return Command::Info;
  if (name == "read") return Command::Read;
  if (name == "write") return Command::Write;
  return std::nullopt;
}

// Sets up a fault that handleFrame() later meets: `error` leaves the Fault as constructed, while
// result=0xNN makes the call succeed with that result byte in the answer.
CtlReply failRule(Machine& m, const std::vector<std::string>& a) {
  if (a.size() != 4) return fail("usage: ctl fail KEY|* info|read|write error|result=0xNN");
  if (a[1] != "*" && !validName(a[1])) return fail("no key name: '" + a[1] + "'");
  const std::optional<Command> cmd = commandNamed(a[2]);
  if (!cmd) return fail("the command is info, read or write: '" + a[2] + "'");
  Fault fault;
  if (a[3] != "error") {
    std::string_view r = a[3];
    unsigned value = 0;
    bool parsed = false;
    if (r.starts_with("result=0x") || r.starts_with("result=0X")) {
      // Drops the 9 characters of "result=0x", since from_chars takes no 0x prefix. Of result=0x1f
      // only "1f" is left and gives 31; "100" parses but exceeds one byte and is refused.
      r.remove_prefix(9);
      auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), value, 16);
      parsed = ec == std::errc() && p == r.data() + r.size() && !r.empty() && value <= 0xFF;
    }
    if (!parsed) return fail("the failure is error or result=0xNN: '" + a[3] + "'");
    fault.error = false;
    fault.result = static_cast<std::uint8_t>(value);
  }
  m.setFault(a[1] == "*" ? std::nullopt : std::optional(keyCode(a[1])), *cmd, fault);
  return done();
}

// Without further words it changes nothing and reports whether a hold is armed, along with the
// machine's held counter. With three more it arms one.
CtlReply hold(Machine& m, const std::vector<std::string>& a) {
  if (a.size() == 1)
    return ok(std::string("{\"armed\":") + (m.holdArmed() ? "true" : "false") +
              ",\"held\":" + std::to_string(m.held) + "}");
  constexpr const char* usage = "usage: ctl hold [KEY|* info|read|write SECONDS]";
  if (a.size() != 4) return fail(usage);
  if (a[1] != "*" && !validName(a[1])) return fail("no key name: '" + a[1] + "'");
  const std::optional<Command> cmd = commandNamed(a[2]);
  if (!cmd) return fail("the command is info, read or write: '" + a[2] + "'");
  const auto s = number(a[3]);
  if (!s || !(*s > 0.0 && *s <= MAX_HOLD_S))
    return fail("a hold is above 0 and at most 60 seconds: '" + a[3] + "'");
  m.armHold(a[1] == "*" ? std::nullopt : std::optional(keyCode(a[1])), *cmd, *s);
  return done();
}

// Seconds to the millisecond, as the shortest decimal that reads back as that double.
std::string seconds(double s) {
  // Without the rounding a sum such as 0.30000000000000004 would be printed in full instead of as
  // 0.3.
  return tavrin::platform::shortestText(std::round(s * 1000.0) / 1000.0);
}

CtlReply service(const Machine& m, const std::vector<std::string>& a) {
  if (a.size() != 1) return fail("usage: ctl service");
  auto st = m.service();
  if (!st) return fail("the preset " + m.presetName() + " has no thermal service");
  // The key can be absent, for example after `ctl remove Ftst`; the reply then has null.
  const Key* ftst = m.find("Ftst");
  std::string value = ftst != nullptr ? std::to_string(ftst->bytes[0]) : "null";
  return ok("{\"ftst\":" + value + ",\"protection\":\"" +
            (st->protection == Protection::Reject ? "reject" : "undo") + "\",\"unlockDelay\":" +
            seconds(st->unlockDelay) + ",\"delayLeft\":" + seconds(st->delayLeft) +
            ",\"holding\":" + (st->holding ? "true" : "false") +
            ",\"takingBack\":" + (st->takingBack ? "true" : "false") + "}");
}

CtlReply sleepCommand(SystemSleep* sleep, const std::vector<std::string>& a, double now) {
  const bool idle = a.size() == 3 && a[2] == "--idle";
  // A wrong number of words gives no number either, so the one check below covers wrong words and
  // wrong values alike.
  const auto s = a.size() == 2 || idle ? number(a[1]) : std::nullopt;
  if (!s || !(*s > 0.0 && *s <= SystemSleep::MAX_SLEEP_S))
    return fail("usage: ctl sleep SECONDS [--idle], SECONDS above 0 and at most 86400");
  if (sleep == nullptr) return fail("this simulator plays no sleep");
  // sleep() also refuses a length of 0; since the range was checked above, a refusal here can be
  // put down to a sleep under way.
  if (!sleep->sleep(*s, idle, now)) return fail("a sleep is under way already");
  return done();
}

CtlReply power(const Machine& m, const SystemSleep* sleep, const std::vector<std::string>& a) {
  if (a.size() != 1) return fail("usage: ctl power");
  if (sleep == nullptr) return fail("this simulator plays no sleep");
  const char* state = sleep->state() == PowerState::Awake     ? "awake"
                      : sleep->state() == PowerState::Waiting ? "waiting"
                                                              : "asleep";
  const auto ack = sleep->lastAckMs();
  std::string forced;
  for (double f : m.forcedAsleep()) forced += (forced.empty() ? "" : ",") + seconds(f);
  return ok(std::string("{\"state\":\"") + state +
            "\",\"clients\":" + std::to_string(sleep->clients()) + ",\"lastAckMs\":" +
            (ack ? tavrin::platform::shortestText(std::round(*ack * 1000.0) / 1000.0) : "null") +
            ",\"forcedAsleepS\":[" + forced + "]}");
}

}  // namespace

// `sleep` may be null: only the sleep and power commands look at it, and they then answer with an
// error. Command words are matched exactly, in lower case.
CtlReply runCtl(Machine& m, const std::vector<std::string>& a, SystemSleep* sleep, double now) {
  if (a.empty())
    return fail(
        "usage: ctl get|set|add|remove|fail|fail-rate|delay|heal|hold|load|dump|stats|service|"
        "sleep|power");
  const std::string& c = a[0];
  if (c == "get") {
    if (a.size() != 2) return fail("usage: ctl get KEY");
    // The name is checked first, so keyCode() only gets four printable characters here.
    const Key* key = validName(a[1]) ? m.find(keyCode(a[1])) : nullptr;
    if (key == nullptr) return fail("no key '" + a[1] + "'");
    return ok(keyJson(*key));
  }
  if (c == "set") return set(m, a);
  if (c == "add") return add(m, a);
  if (c == "remove") {
    if (a.size() != 2) return fail("usage: ctl remove KEY");
    if (!validName(a[1]) || !m.remove(a[1])) return fail("no key '" + a[1] + "'");
    return done();
  }
  if (c == "fail") return failRule(m, a);
  if (c == "hold") return hold(m, a);
  if (c == "fail-rate") {
    if (a.size() != 2 && a.size() != 3) return fail("usage: ctl fail-rate P [SEED]");
    auto p = number(a[1]);
    if (!p || !(*p >= 0.0 && *p <= 1.0)) return fail("a probability is 0 to 1: '" + a[1] + "'");
    std::uint32_t seed = 1;
    if (a.size() == 3) {
      auto [q, ec] = std::from_chars(a[2].data(), a[2].data() + a[2].size(), seed);
      if (ec != std::errc() || q != a[2].data() + a[2].size() || a[2].empty())
        return fail("a seed is an unsigned 32-bit number: '" + a[2] + "'");
    }
    m.setFailRate(*p, seed);
    return done();
  }
  if (c == "delay") {
    auto ms = a.size() == 2 ? number(a[1]) : std::nullopt;
    // Zero is allowed; 2.5 is refused, so the cast below loses nothing.
    if (!ms || !(*ms >= 0.0 && *ms <= 10000.0) || *ms != std::floor(*ms))
      return fail("usage: ctl delay MS, whole milliseconds from 0 to 10000");
    m.setCallDelay(std::chrono::milliseconds(static_cast<std::int64_t>(*ms)));
    return done();
  }
  if (c == "heal") {
    if (a.size() != 1) return fail("usage: ctl heal");
    m.heal();
    return done();
  }
  if (c == "load") {
    auto x = a.size() == 2 ? number(a[1]) : std::nullopt;
    if (!x || !(*x >= 0.0 && *x <= 1.0)) return fail("usage: ctl load X, X from 0 to 1");
    m.setLoad(*x);
    return done();
  }
  if (c == "dump") {
    if (a.size() != 1) return fail("usage: ctl dump");
    std::string out = "[";
    for (const auto& [code, key] : m.keys()) {
      // The text is longer than the opening bracket once a key is in it, so the first key gets no
      // comma and a machine without keys gives [].
      if (out.size() > 1) out += ",";
      out += keyJson(key);
    }
    return ok(out + "]");
  }
  if (c == "stats") {
    if (a.size() != 1) return fail("usage: ctl stats");
    // handleFrame() counts driver requests here; running a control command adds nothing.
    const Stats& s = m.stats;
    return ok("{\"info\":" + std::to_string(s.info) + ",\"read\":" + std::to_string(s.read) +
              ",\"write\":" + std::to_string(s.write) + ",\"failed\":" + std::to_string(s.failed) +
              "}");
  }
  if (c == "service") return service(m, a);
  if (c == "sleep") return sleepCommand(sleep, a, now);
  if (c == "power") return power(m, sleep, a);
  return fail("unknown control command '" + c + "'");
}

// The closing NUL lets an empty word survive the trip: "set" and "" become "set" NUL NUL. A NUL
// inside a word would split it in two.
std::string encodeCtlRequest(const std::vector<std::string>& args) {
  std::string wire;
  for (const auto& a : args) {
    wire += a;
    wire.push_back('\0');
  }
  return wire;
}

std::vector<std::string> decodeCtlRequest(std::string_view wire) {
  std::vector<std::string> args;
  while (!wire.empty()) {
    std::size_t end = wire.find('\0');
    if (end == std::string_view::npos) end = wire.size();
    args.emplace_back(wire.substr(0, end));
    // A last word that lacks its NUL is still taken, but then end + 1 lies past the text, and
    // remove_prefix must not be asked for more than there is.
    wire.remove_prefix(std::min(wire.size(), end + 1));
  }
  return args;
}

}  // namespace tavrin::vsmc
