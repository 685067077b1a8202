// makeReply over any chunk of at most 8192 bytes, with the real controller on a two-fan fake
// driver. Besides the sanitizers, every reply must be framed whole: a known status line, the
// fixed headers and a Content-Length equal to the body's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "control/fan_controller.h"
#include "fake_driver.h"
#include "server/request_routes.h"

namespace {

using tavrin::control::FanController;
using tavrin::testing::FakeDriver;

struct Machine {
  Machine() {
    drv.setByte("FNum", 2);
    for (int i = 0; i < 2; ++i) drv.addFan(i, 1200, 6000, 1500);
    drv.setFloat("TCDX", 55);
    auto opened = FanController::open(drv.iokit());
    auto* made = std::get_if<std::unique_ptr<FanController>>(&opened);
    if (made == nullptr) std::abort();
    ctl = std::move(*made);
  }
  FakeDriver drv;
  std::shared_ptr<FanController> ctl;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine machine;
  if (size > 8192) return -1;  // one receive never delivers more
  const std::string reply =
      tavrin::server::makeReply(std::span<const std::uint8_t>(data, size), *machine.ctl);
  const bool driverCalled = !machine.drv.calls().empty();
  machine.drv.clearCalls();  // the fake keeps every call; keep memory flat

  const std::string_view r = reply;
  const bool refused =
      r.starts_with("HTTP/1.1 403 Forbidden\r\n") || r.starts_with("HTTP/1.1 400 Bad Request\r\n");
  check(r.starts_with("HTTP/1.1 200 OK\r\n") || refused);
  check(!refused || !driverCalled);  // a refused request reaches nothing
  constexpr std::string_view length = "\r\nContent-Type: application/json\r\nContent-Length: ";
  const std::size_t at = r.find(length);
  check(at != std::string_view::npos);
  const std::size_t digits = at + length.size();
  const std::size_t end = r.find("\r\nConnection: close\r\n\r\n", digits);
  check(end != std::string_view::npos && end > digits);
  std::size_t n = 0;
  for (char c : r.substr(digits, end - digits)) {
    check(c >= '0' && c <= '9');
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  check(n == r.size() - (end + 23));
  return 0;
}
