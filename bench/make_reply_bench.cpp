// makeReply for a status request and for a "/set" with several pieces: once with a stand-in
// controller that does nothing (the cost of parsing and framing alone), once with the real
// controller over the fake two-fan driver (adding the hop to the serial queue and the SMC
// traffic of the operation).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "control/fan_controller.h"
#include "fake_driver.h"
#include "server/request_routes.h"

namespace {

using tavrin::control::DesiredMap;

const std::string STATUS_REQUEST =
    "GET /status HTTP/1.1\r\nHost: 127.0.0.1:53844\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n";
const std::string SET_REQUEST =
    "GET /set?all=1800&f0=2500&f1=3000.5&f2=0&x=1&f1=2e3 HTTP/1.1\r\n"
    "Host: 127.0.0.1:53844\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

struct StandIn {
  void auto_() {}
  void heartbeat() {}
  void set(const DesiredMap& m) { benchmark::DoNotOptimize(m.size()); }
  std::string statusJSON(tavrin::control::StatusVersion /*version*/) {
    return R"({"fans":[{"index":0,"actual":1800,"target":0,"min":1200,"max":6000,"mode":"auto"},)"
           R"({"index":1,"actual":1750,"target":0,"min":1200,"max":6000,"mode":"auto"}],)"
           R"("maxTempC":52.5,"controlling":false,"root":true,"helper":"tavrin-fan","version":1})";
  }
  std::int64_t fanCount() const { return 2; }
};

struct Machine {
  Machine() {
    drv.setByte("FNum", 2);
    for (int i = 0; i < 2; ++i) drv.addFan(i, 1200, 6000, 1800);
    drv.setFloat("TCDX", 52.5f);
    ctl = std::get<std::unique_ptr<tavrin::control::FanController>>(
        tavrin::control::FanController::open(drv.iokit()));
  }
  tavrin::testing::FakeDriver drv;
  std::unique_ptr<tavrin::control::FanController> ctl;
};

template <class Controller>
void run(benchmark::State& state, const std::string& request, Controller& ctl,
         tavrin::testing::FakeDriver* drv = nullptr) {
  const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(request.data()),
                                            request.size());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string reply = tavrin::server::makeReply(chunk, ctl);
    benchmark::DoNotOptimize(reply);
    if (drv && ++n % 1024 == 0) drv->clearCalls();  // the fake keeps every call
  }
}

void BM_MakeReply_Status_StandIn(benchmark::State& state) {
  StandIn ctl;
  run(state, STATUS_REQUEST, ctl);
}
void BM_MakeReply_SetSeveralPieces_StandIn(benchmark::State& state) {
  StandIn ctl;
  run(state, SET_REQUEST, ctl);
}
void BM_MakeReply_Status_FakeDriver(benchmark::State& state) {
  Machine m;
  run(state, STATUS_REQUEST, *m.ctl, &m.drv);
}
void BM_MakeReply_SetSeveralPieces_FakeDriver(benchmark::State& state) {
  Machine m;
  run(state, SET_REQUEST, *m.ctl, &m.drv);
}

BENCHMARK(BM_MakeReply_Status_StandIn);
BENCHMARK(BM_MakeReply_SetSeveralPieces_StandIn);
BENCHMARK(BM_MakeReply_Status_FakeDriver)->UseRealTime();
BENCHMARK(BM_MakeReply_SetSeveralPieces_FakeDriver)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
