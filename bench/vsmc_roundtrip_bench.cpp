// One structure call through the Linux backend of the driver seam to the simulator's server
// and back: the cost the daemon pays for every SMC key access on Linux.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "os/iokit_linux.h"
#include "server.h"
#include "smc/smc.h"
#include "smc/smc_param.h"

namespace {

using namespace tavrin;

// The simulator's server on a name of this process's own, served from a second thread.
class Simulator {
 public:
  Simulator() {
    vsmc::ServerOptions opts;
    opts.frameSocket = name;
    opts.ctlSocket = name + ".ctl";
    opts.frozen = true;
    opts.handleSignals = false;
    std::string error;
    server_ = vsmc::Server::bind(*vsmc::Machine::preset("two-fan"), opts, &error);
    if (server_) thread_ = std::thread([this] { server_->run(); });
  }
  ~Simulator() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  bool ok() const { return server_.has_value(); }
  std::string name = "tavrin.vsmc.bench." + std::to_string(::getpid());

 private:
  std::optional<vsmc::Server> server_;
  std::thread thread_;
};

void BM_StructCallRoundTrip(benchmark::State& state) {
  Simulator sim;
  platform::IOKit io = platform::socketIOKit(sim.name, platform::VSMC_CALL_TIMEOUT);
  platform::io_iterator_t it = 0;
  io.getMatchingServices(io.serviceMatching("AppleSMC"), &it);
  platform::io_service_t service = io.iteratorNext(it);
  platform::io_connect_t conn = 0;
  if (!sim.ok() || service == 0 || io.serviceOpen(service, 0, &conn) != 0) {
    state.SkipWithError("no simulator");
    return;
  }
  smc::SMCParam request;
  request.key = 0x46304163;  // F0Ac
  request.data8 = smc::SMC_CMD_READ;
  request.keyInfo.dataSize = 4;
  smc::SMCParam answer;
  for (auto _ : state) {
    std::size_t size = sizeof answer;
    if (io.connectCallStructMethod(conn, smc::SMC_CALL_SELECTOR, &request, sizeof request, &answer,
                                   &size) != 0) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  io.serviceClose(conn);
  io.objectRelease(service);
  io.objectRelease(it);
}
BENCHMARK(BM_StructCallRoundTrip)->Repetitions(5)->DisplayAggregatesOnly();

// A key read as the SMC client makes it: key information, then the read.
void BM_ClientKeyRead(benchmark::State& state) {
  Simulator sim;
  auto client = smc::SMC::open(platform::socketIOKit(sim.name, platform::VSMC_CALL_TIMEOUT));
  if (!client) {
    state.SkipWithError("no simulator");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client->read("F0Ac"));
}
BENCHMARK(BM_ClientKeyRead)->Repetitions(5)->DisplayAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
