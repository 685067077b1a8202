/*
 * Answers one driver request against the simulated machine. handleWire() takes the bytes of a
 * frame, handleFrame() decides the answer and encodeAnswer() lays it out for the wire; traceLine()
 * describes a request and its answer as one JSON line. A failure can show in two places: the
 * call's return code, or the result byte of an otherwise successful call.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

#include "codec.h"

namespace tavrin::vsmc {

FrameAnswer handleFrame(Machine& machine, std::uint32_t uid, const smc::SMCParam& request) {
  FrameAnswer out;
  out.answer.key = request.key;
  const std::uint8_t cmd = request.data8;
  switch (cmd) {
    case smc::SMC_CMD_KEY_INFO:
      ++machine.stats.info;
      break;
    case smc::SMC_CMD_READ:
      ++machine.stats.read;
      break;
    case smc::SMC_CMD_WRITE:
      ++machine.stats.write;
      break;
    default:
      break;
  }
  auto finish = [&](std::uint32_t ret, std::uint8_t result) {
    out.ret = ret;
    out.answer.result = result;
    // Only a nonzero return code counts as failed; a missing key, reported in the result byte,
    // does not.
    if (ret != 0) ++machine.stats.failed;
    return out;
  };

  // Faults come before the other checks, so one can hide a missing key or take the place of the
  // privilege error.
  if (auto fault = machine.faultFor(request.key, cmd)) {
    return fault->error ? finish(RET_ERROR, 0) : finish(0, fault->result);
  }
  if (cmd != smc::SMC_CMD_KEY_INFO && cmd != smc::SMC_CMD_READ && cmd != smc::SMC_CMD_WRITE)
    return finish(0, RESULT_BAD_COMMAND);
  // Tested before the lookup: a user other than root gets the privilege error even for a key that
  // doesn't exist.
  if (cmd == smc::SMC_CMD_WRITE && uid != 0) return finish(RET_NOT_PRIVILEGED, 0);

  Key* key = machine.find(request.key);
  if (key == nullptr) return finish(0, RESULT_KEY_NOT_FOUND);
  // Filled in for reads and writes too, so an answer that reports a size mismatch carries the
  // key's real size.
  out.answer.keyInfo.dataSize = key->size;
  out.answer.keyInfo.dataType = key->type;
  if (cmd == smc::SMC_CMD_READ) {
    out.answer.bytes = key->bytes;
    return finish(0, 0);
  }
  if (cmd == smc::SMC_CMD_WRITE) {
    // The locked preset: the system refuses the write whoever makes it.
    if (machine.locked(*key)) return finish(RET_NOT_PRIVILEGED, 0);
    if (readOnlyKey(key->name)) return finish(0, RESULT_NOT_WRITABLE);
    // Must come before write(), which gets a pointer without a length.
    if (request.keyInfo.dataSize != key->size) return finish(0, RESULT_SIZE_MISMATCH);
    // The protected preset's thermal service may refuse a mode write with a plain error.
    if (!machine.write(*key, request.bytes.data())) return finish(RET_ERROR, 0);
    // Copied after the write, so the answer shows what the key holds now.
    out.answer.bytes = key->bytes;
  }
  return finish(0, 0);
}

std::optional<std::array<std::uint8_t, ANSWER_SIZE>> handleWire(
    Machine& machine, std::uint32_t uid, std::span<const std::uint8_t> frame) {
  // The exact length is needed because memcpy reads REQUEST_SIZE bytes whatever the frame holds.
  if (frame.size() != REQUEST_SIZE) return std::nullopt;
  smc::SMCParam request;
  std::memcpy(&request, frame.data(), REQUEST_SIZE);
  return encodeAnswer(handleFrame(machine, uid, request));
}

std::array<std::uint8_t, ANSWER_SIZE> encodeAnswer(const FrameAnswer& a) {
  std::array<std::uint8_t, ANSWER_SIZE> wire{};
  const auto ret = platform::wire::encodeReturn(a.ret);
  std::copy(ret.begin(), ret.end(), wire.begin());
  // The return code takes bytes 0 to 3 and the parameter block follows.
  std::memcpy(wire.data() + 4, &a.answer, smc::SMC_PARAM_SIZE);
  return wire;
}

std::string traceLine(std::uint64_t seq, std::uint32_t uid, const smc::SMCParam& request,
                      const FrameAnswer& answer) {
  // Key information reports the size the driver answered; reads and writes the size asked.
  std::uint32_t size = request.data8 == smc::SMC_CMD_KEY_INFO ? answer.answer.keyInfo.dataSize
                                                              : request.keyInfo.dataSize;
  if (answer.ret != 0 && request.data8 == smc::SMC_CMD_KEY_INFO) size = 0;
  std::string line =
      "{\"seq\":" + std::to_string(seq) + ",\"uid\":" + std::to_string(uid) +
      ",\"cmd\":" + std::to_string(request.data8) + ",\"key\":" + jsonString(keyName(request.key)) +
      ",\"dataSize\":" + std::to_string(size) + ",\"ret\":" + std::to_string(answer.ret) +
      ",\"result\":" + std::to_string(answer.ret == 0 ? answer.answer.result : 0);
  // The request's whole byte array is logged, not just the dataSize bytes it names.
  if (request.data8 == smc::SMC_CMD_WRITE)
    line += ",\"bytes\":\"" + hexOf(request.bytes.data(), request.bytes.size()) + "\"";
  return line + "}";
}

}  // namespace tavrin::vsmc
