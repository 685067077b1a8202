// The virtual AppleSMC's handlers under arbitrary input: a script of driver frames from a
// privileged or unprivileged peer, malformed frames, physics steps and control commands.
// Besides not crashing, every answer must keep the driver's contract and every text must be
// valid JSON.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "ctl.h"
#include "frame.h"
#include "machine.h"

namespace {

using namespace tavrin::vsmc;

void require(bool ok) {
  if (!ok) std::abort();
}

void checkJson(const std::string& text) {
  require(nlohmann::json::accept(text));
}

void frame(Machine& m, std::uint32_t uid, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != REQUEST_SIZE) {
    require(!handleWire(m, uid, bytes));
    return;
  }
  tavrin::smc::SMCParam request;
  std::memcpy(&request, bytes.data(), REQUEST_SIZE);
  const Key* before = m.find(request.key);
  bool existed = before != nullptr;
  FrameAnswer a = handleFrame(m, uid, request);
  checkJson(traceLine(1, uid, request, a));
  if (a.ret != 0) return;
  require(a.answer.key == request.key);
  if (request.data8 == tavrin::smc::SMC_CMD_WRITE && a.answer.result == 0) {
    const Key* after = m.find(request.key);
    require(uid == 0 && existed && after != nullptr);
    require(std::memcmp(after->bytes.data(), request.bytes.data(), after->size) == 0);
  }
  if (a.answer.result == RESULT_KEY_NOT_FOUND) require(a.answer.keyInfo.dataSize == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& presets = Machine::presetNames();
  auto m = Machine::preset(presets[data[0] % presets.size()]);
  std::span<const std::uint8_t> in(data + 1, size - 1);
  while (!in.empty()) {
    std::uint8_t op = in[0];
    in = in.subspan(1);
    switch (op % 4) {
      case 0:
      case 1: {
        std::size_t n = std::min(in.size(), REQUEST_SIZE);
        frame(*m, op % 4 == 0 ? 0 : 65534, in.first(n));
        in = in.subspan(n);
        break;
      }
      case 2:
        m->step((op >> 2) * 0.05);
        break;
      default: {
        std::size_t n = in.empty() ? 0 : std::min<std::size_t>(in[0], in.size() - 1);
        std::string_view wire(reinterpret_cast<const char*>(in.data()) + (in.empty() ? 0 : 1), n);
        CtlReply r = runCtl(*m, decodeCtlRequest(wire));
        require(!r.text.empty() && r.text.back() == '\n');
        if (r.ok) checkJson(r.text);
        in = in.subspan(std::min(in.size(), n + 1));
        break;
      }
    }
  }
  for (const auto& [code, key] : m->keys()) require(key.size >= 1 && key.size <= MAX_VALUE_SIZE);
  // The dump holds every key's `get` object.
  checkJson(runCtl(*m, {"dump"}).text);
  return 0;
}
