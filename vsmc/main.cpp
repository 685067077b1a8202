// tavrin-vsmc: a simulated Mac behind the AppleSMC driver seam, for development and tests.
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/number_text.h"
#include "ctl.h"
#include "machine.h"
#include "server.h"

namespace {

using namespace tavrin::vsmc;

// Printed exactly as laid out here. The text must not contain a closing parenthesis directly
// followed by a double quote, which would end the raw string. It repeats values that live in code,
// such as the 4 s unlock delay and the 0.2 s reaction time in Physics, the start values from
// Machine::preset() and the option ranges checked in main(), so a change there needs one here too.
constexpr const char* HELP =
    R"(tavrin-vsmc: a simulator of the AppleSMC driver and of a Mac's fans and
temperature sensors, for development and tests. It is not a driver and controls
no hardware.

Usage:
  tavrin-vsmc [--preset NAME] [--load X] [--frozen] [--trace FILE] [--seed N]
              [--protected reject|undo] [--unlock-delay S]
  tavrin-vsmc ctl COMMAND ...
  tavrin-vsmc --help

The simulator listens on the abstract Unix stream sockets @tavrin.vsmc (the
driver, reached by the daemon's Linux backend), @tavrin.vsmc.ctl (control) and
@tavrin.vsmc.power (the system's sleep and wake, for the daemon's power
notifications). All are per network namespace. They accept connections before
anything is printed; a script waits for a fresh instance by retrying
`tavrin-vsmc ctl stats` until it exits 0. SIGTERM and SIGINT end it with status
0. Only one instance runs per network namespace.

Options:
  --preset NAME  two-fan (default), one-fan, three-fan, upper-mode-key (mode
                 keys F0Md, F1Md, no F0md), no-fans (FNum 0), no-fnum (two fans,
                 no FNum key), protected (mode keys F0Md, F1Md, fans in mode 3,
                 a thermal service and its key Ftst; see below), locked (like
                 two-fan, but every driver write of F0md, F1md, F0Tg and F1Tg
                 fails with 0xE00002C1, not privileged, also for root; reads
                 work; modelled on public reports of recent macOS beta releases
                 locking SMC keys, not verified on a real machine)
  --load X       machine load from 0 to 1 (default 0.3)
  --frozen       no physics: keys change only by driver writes, control commands
                 and the protected preset's thermal service
  --trace FILE   one JSON line per structure call, flushed at once:
                 {"seq":N,"uid":N,"cmd":N,"key":"F0Tg","dataSize":N,"ret":N,
                 "result":N}
                 and for writes "bytes":"<hex of the 32 value bytes>"; dataSize
                 is the answered size for key information (cmd 9), the requested
                 one otherwise; ret is unsigned decimal; result is 0 when ret is
                 not 0
  --seed N       seed of the sensor and speed noise (default 1)
  --protected reject|undo
                 protected preset: while the service holds the fans, a mode
                 write of 1 fails with 0xE00002BC (reject) or is taken and
                 undone 0.2 s later (undo, default)
  --unlock-delay S
                 protected preset: seconds that the service keeps holding the
                 fans after Ftst is written 1 (default 4)

Keys of the two-fan preset (values at start; --frozen keeps them):
  FNum ui8 1 = 2; F0md, F1md ui8 1 = 0 (automatic; 1 = forced)
  F0Ac F0Tg F0Mn F0Mx flt 4 = 1200 1200 1200 5800;
  F1.. = 1300 1300 1300 6200 (F2: 1250/6000)
  TCDX 45, TCHP 43, Tp01 43.5, Tp05 44.5, Tp09 42, TPDX 44, TB0T 32 (flt 4);
  TG0B 41, TG0H 39 (ioft 8); TG0V 48 (ioft of size 4: an unexpected size);
  no TCMb

The protected preset: like upper-mode-key, plus Ftst ui8 1 = 0, and F0Md, F1Md =
3 (the thermal service's mode; its fans follow the firmware's curve, as in mode
0). The service holds the fans while Ftst is 0 and for the unlock delay after a
driver write turns it to 1; while it holds them, a mode write other than 0 and 3
fails or is undone (--protected), and a fan written to mode 0 is taken back to
mode 3 0.2 s later. Afterwards mode writes stick. A driver write of Ftst 0 takes
every fan to mode 3, its target back on the curve, 0.2 s later. Control commands
change keys without the service seeing it. With --frozen the service's
countdowns still run.

Writable are all keys but FNum, F<n>Ac, F<n>Mn, F<n>Mx and every key starting
with T. Writes from a peer whose effective uid is not 0 fail with 0xE00002C1.

Without --frozen, every 100 ms: in mode 0 (and 3) the firmware sets F<n>Tg on a
curve of the hottest sensor (minimum at 50 C or below, maximum at 90 C or
above); the actual speed follows the target, limited to [Mn, Mx], at 1000 RPM/s
with noise; the sensors follow a thermal model driven by the load and cooled by
the fans (sensor and F<n>Ac keys are rewritten each step).

Control commands change any key, read-only ones included, and do not count as
calls. Their output: one JSON document on one line on stdout, exit 0; an error:
one line on stderr, exit 1:
  ctl get KEY
      {"key":"F0Ac","type":"flt ","size":4,"hex":"00009644","value":1200}
      hex: the key's `size` bytes as stored; value decoded by type: 'flt '
      shortest decimal that reads back as the same float (null for NaN/inf),
      'ioft' 16.16 unsigned, 'ui8 ' 'ui16' 'ui32' 'si8 ' 'si16' little-endian
      integers, 'flag' true/false, else null (also null when the key is smaller
      than its type)
  ctl set KEY VALUE
      decimal, encoded by the key's type; prints the key as `get`
  ctl set KEY --hex HEX
      exactly the key's size in bytes; prints the key as `get`
  ctl add KEY TYPE SIZE HEX
      adds or replaces a key (TYPE padded with spaces to 4 characters, SIZE
      1..32, HEX of SIZE bytes); prints it as `get`
  ctl remove KEY
      {"ok":true}
  ctl fail KEY|* info|read|write error|result=0xNN
      that command on that key (* for every key; a key's own rule wins) returns
      0xE00002BC, or answers that result byte and does nothing else; {"ok":true}
  ctl fail-rate P [SEED]
      every call fails (0xE00002BC) with probability P; {"ok":true}
  ctl delay MS
      every driver call from now on is answered MS milliseconds (0 to 10000,
      whole) after it arrives, as by a slow driver; its effect on the keys is at
      once, and the other sockets are served meanwhile; ctl delay 0 answers at
      once again; {"ok":true}
  ctl heal
      no failures any more (the delay stays); {"ok":true}
  ctl hold KEY|* info|read|write SECONDS
      a slow driver: the next such call (* for every key) is answered SECONDS
      late (above 0, at most 60), once; its effect is at once, only the answer
      waits, and the calls behind it on its connection wait for it; {"ok":true}
  ctl hold
      {"armed":false,"held":1}: a hold not yet met, and the calls whose answer
      waits now
  ctl load X
      {"ok":true}
  ctl dump
      [get objects of every key, in byte order of the key names]
  ctl stats
      {"info":N,"read":N,"write":N,"failed":N}
      structure calls since start by command byte, and those that returned
      non-zero
  ctl service
      {"ftst":0,"protection":"undo","unlockDelay":4,"delayLeft":0,
       "holding":true,"takingBack":false}
      protected preset only: Ftst's byte (null without the key), the variant,
      the delay and what is left of it in seconds, whether mode writes fail or
      are undone now, and whether a fan is still to be taken back to mode 3 (an
      undo is due even when the hold has ended since the write)
  ctl sleep SECONDS [--idle]
      {"ok":true} at once, then the system sleeps as macOS does: "will sleep" to
      every connected power client, a wait for each one's acknowledgement (at
      most 30 s, then it sleeps anyway), SECONDS asleep (no heat: the machine
      cools; forced fans keep spinning), then "has woken" to every connected
      client. --idle asks each client with "can sleep" first (no veto is
      modelled). SECONDS above 0, at most 86400; fails while a sleep is under
      way
  ctl power
      {"state":"awake","clients":1,"lastAckMs":12.345,"forcedAsleepS":[0,0]}
      state awake, waiting (for acknowledgements) or asleep; the power clients
      connected now; milliseconds (to the microsecond) from the latest "will
      sleep" to the latest acknowledgement of it within the wait, null before
      one has come; per fan, seconds (to the millisecond, in 0.1 s steps) spent
      in a manual mode (any but 0 and 3) during the latest sleep. A script waits
      for a state by polling it
)";

// Returns the exit status, so that main() can report a bad command line and leave in one
// statement.
int usage(const std::string& message) {
  std::cerr << "tavrin-vsmc: " << message << " (try --help)\n";
  return 1;
}

// Runs one control command on a simulator that is already running, and returns the exit status. It
// sends the whole request, closes its sending side to mark the end, then reads until the other
// side closes. The first byte of the reply is the status and the rest is the text to print: 0
// followed by {"ok":true} prints {"ok":true} on stdout and exits 0, while a leading 1 sends the
// text to stderr and exits 1.
int ctlClient(const std::vector<std::string>& args) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr;
  // The length has to go to connect() as returned: an abstract socket name begins with a zero byte
  // and is delimited by its length, not by a terminator.
  socklen_t len = abstractAddress(CTL_SOCKET, &addr);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::cerr << "tavrin-vsmc: no simulator runs in this network namespace (@" << CTL_SOCKET << ": "
              << std::generic_category().message(errno) << ")\n";
    return 1;
  }
  std::string request = encodeCtlRequest(args);
  // send() may take only part of the request, so the loop goes on from the first byte not yet
  // sent.
  for (std::size_t off = 0; off < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
    // SIGPIPE would end the process before the message below is printed.
    ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      std::cerr << "tavrin-vsmc: the simulator closed the control connection\n";
      return 1;
    }
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  // One deadline for the whole reply, so a reply that trickles in cannot extend the wait. The
  // steady clock is not affected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // The remaining time is tested before poll() sees it, because a negative timeout would make
    // poll() wait without limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      std::cerr << "tavrin-vsmc: the simulator did not answer within 5 s\n";
      return 1;
    }
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the other side has closed and the reply is complete. A receive error ends
    // the loop too, and what has arrived by then is judged by the check below.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Without a valid status byte there is nothing to tell output from an error message, so none of
  // the text is printed.
  if (reply.empty() || (reply[0] != '0' && reply[0] != '1')) {
    std::cerr << "tavrin-vsmc: no reply from the simulator\n";
    return 1;
  }
  (reply[0] == '0' ? std::cout : std::cerr) << reply.substr(1) << std::flush;
  return reply[0] == '0' ? 0 : 1;
}

// Succeeds only if the whole text is one number: "12x" fails because parsing stops before the end,
// and for an unsigned 32-bit target "-1" and "4294967296" fail as well. The type of `out` selects
// the number format. For a double, "nan" and "inf" do parse, so the caller must check the range.
template <typename T>
bool parse(const std::string& text, T* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace

// Either acts as the control client or becomes the simulator. All options are read before the
// machine is built, so their order does not matter, except that a repeated option overrides the
// earlier one. The machine is then configured, the trace file opened and the sockets bound, and
// run() keeps control until the simulator is told to stop.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "ctl" counts only as the first argument. Everything after it is passed on unchanged, so the
  // options below are not looked for in a control command.
  if (!args.empty() && args[0] == "ctl") return ctlClient({args.begin() + 1, args.end()});

  std::string preset = "two-fan", tracePath;
  double load = 0.3;
  std::uint32_t seed = 1;
  // These two stay empty unless given, so that using them with the wrong preset is reported even
  // when the value equals the default.
  std::optional<Protection> protection;
  std::optional<double> unlockDelay;
  ServerOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but comes last matches no branch and ends up in the "unknown or
    // incomplete" message. The next argument is taken as the value whatever it looks like:
    // "--trace --frozen" names a file "--frozen".
    bool hasValue = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      std::cout << HELP;
      return 0;
    } else if (a == "--frozen") {
      opts.frozen = true;
    } else if (a == "--preset" && hasValue) {
      preset = args[++i];
    } else if (a == "--load" && hasValue) {
      const std::optional<double> value = tavrin::platform::parseDouble(args[++i]);
      // Written as a negated range so that NaN, for which every comparison is false, is refused
      // too.
      if (!value || !(*value >= 0.0 && *value <= 1.0)) {
        return usage("--load takes a number from 0 to 1");
      }
      load = *value;
    } else if (a == "--seed" && hasValue) {
      if (!parse(args[++i], &seed)) return usage("--seed takes an unsigned 32-bit number");
    } else if (a == "--protected" && hasValue) {
      const std::string& v = args[++i];
      if (v != "reject" && v != "undo") return usage("--protected takes reject or undo");
      protection = v == "reject" ? Protection::Reject : Protection::Undo;
    } else if (a == "--unlock-delay" && hasValue) {
      double d = 0;
      // The negated range refuses NaN here as well, and the upper bound refuses infinity.
      if (!parse(args[++i], &d) || !(d >= 0.0 && d <= 3600.0))
        return usage("--unlock-delay takes seconds from 0 to 3600");
      unlockDelay = d;
    } else if (a == "--trace" && hasValue) {
      // Only remembered here. The file is opened after the options and the preset have been
      // checked, so a usage error does not empty an existing trace.
      tracePath = args[++i];
    } else {
      return usage("unknown or incomplete option '" + a + "'");
    }
  }
  auto machine = Machine::preset(preset, load, seed);
  if (!machine) return usage("no preset '" + preset + "'");
  if (protection || unlockDelay) {
    // Holds the settings in force, which fill in for whichever option was not given:
    // --unlock-delay 10 alone keeps the undo variant.
    auto st = machine->service();
    if (!st) return usage("--protected and --unlock-delay need --preset protected");
    // The result needs no check: the service is known to exist, and the delay is either the
    // default or was limited to 0 to 3600 above.
    machine->configureService(protection.value_or(st->protection),
                              unlockDelay.value_or(st->unlockDelay));
  }
  std::FILE* trace = nullptr;
  if (!tracePath.empty()) {
    // Mode "w" empties a file left by an earlier run.
    trace = std::fopen(tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::cerr << "tavrin-vsmc: cannot write " << tracePath << ": "
                << std::generic_category().message(errno) << "\n";
      return 1;
    }
    // The server gets the bare pointer; closing the file remains the job of main().
    opts.trace = trace;
  }
  std::string error;
  // The machine is moved into the call, so the local `machine` must not be used after this line.
  auto server = Server::bind(std::move(*machine), opts, &error);
  if (!server) {
    std::cerr << "tavrin-vsmc: " << error << "\n";
    return 1;
  }
  // Printed only after binding has succeeded, so whoever starts the simulator can take this line
  // as the sign that the sockets exist. It goes to stderr, like the error messages.
  std::cerr << "tavrin-vsmc: simulating preset " << preset << (opts.frozen ? ", frozen" : "")
            << " on @" << DRIVER_SOCKET << " and @" << CTL_SOCKET << "\n";
  server->run();
  // The server is destroyed before the file is closed, because it was handed the trace pointer and
  // must not outlive the open file.
  server.reset();
  if (trace != nullptr) std::fclose(trace);
  return 0;
}
