#include "smc/smc.h"

#include <algorithm>
#include <utility>

#include "smc/key_code.h"
#include "smc/smc_param.h"

namespace tavrin::smc {
namespace {

using platform::io_connect_t;
using platform::io_iterator_t;
using platform::io_service_t;
using platform::kIOReturnSuccess;

platform::kern_return_t call(const platform::IOKit& io, io_connect_t conn, const SMCParam& request,
                             SMCParam& answer) {
  std::size_t answerSize = sizeof(SMCParam);
  return io.connectCallStructMethod(conn, SMC_CALL_SELECTOR, &request, sizeof(SMCParam), &answer,
                                    &answerSize);
}

}  // namespace

Outcome Outcome::ofCall(platform::kern_return_t ret, std::uint8_t result) {
  if (ret != kIOReturnSuccess) return {Failed, ret, 0};
  if (result == SMC_RESULT_KEY_NOT_FOUND) return {NotFound, ret, result};
  if (result != 0) return {Failed, ret, result};
  return {};
}

std::optional<SMC> SMC::open(platform::IOKit io) {
  platform::MatchingDict matching = io.serviceMatching("AppleSMC");
  io_iterator_t iterator = 0;
  if (io.getMatchingServices(matching, &iterator) != kIOReturnSuccess) return std::nullopt;
  io_service_t service = io.iteratorNext(iterator);
  // 0 means no service matched; the iterator is still held here and must be released before
  // leaving.
  if (service == 0) {
    io.objectRelease(iterator);
    return std::nullopt;
  }
  io_connect_t conn = 0;
  platform::kern_return_t opened = io.serviceOpen(service, 0, &conn);
  // The connection does not depend on these two handles, so both are released whether or not
  // serviceOpen succeeded.
  io.objectRelease(service);
  io.objectRelease(iterator);
  if (opened != kIOReturnSuccess) return std::nullopt;
  return SMC(std::move(io), conn);
}

SMC::SMC(platform::IOKit io, io_connect_t conn) : io_(std::move(io)), conn_(conn), open_(true) {}

SMC::SMC(SMC&& other) noexcept
    : io_(std::move(other.io_)), conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

SMC& SMC::operator=(SMC&& other) noexcept {
  if (this != &other) {
    // Must come first: once io_ and conn_ are overwritten, the old connection could no longer be
    // closed.
    close();
    io_ = std::move(other.io_);
    conn_ = other.conn_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

SMC::~SMC() {
  close();
}

void SMC::close() noexcept {
  // Clearing the flag before the call makes a repeated close, or one on a moved-from object, do
  // nothing.
  if (!std::exchange(open_, false)) return;
  try {
    io_.serviceClose(conn_);
  } catch (...) {
    // A destructor must not throw; the connection is gone either way.
  }
}

ReadResult SMC::read(std::string_view key) const {
  SMCParam request;
  request.key = keyCode(key);
  request.data8 = SMC_CMD_KEY_INFO;
  SMCParam answer;
  ReadResult r;
  const platform::kern_return_t info = call(io_, conn_, request, answer);
  r.outcome = Outcome::ofCall(info, answer.result);
  if (!r.outcome) return r;
  r.size = answer.keyInfo.dataSize;
  // The key exists and holds nothing: there is nothing to read.
  if (r.size == 0) return r;

  request.keyInfo.dataSize = r.size;
  request.data8 = SMC_CMD_READ;
  const platform::kern_return_t ret = call(io_, conn_, request, answer);
  // A key that vanished between the two calls is a failed read, not a missing key.
  r.outcome = Outcome::ofCall(ret, answer.result);
  if (r.outcome.notFound()) r.outcome.kind = Outcome::Failed;
  if (!r.outcome) {
    r.size = 0;
    return r;
  }
  std::size_t n = std::min<std::size_t>(r.size, answer.bytes.size());
  r.bytes.assign(answer.bytes.begin(), answer.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return r;
}

Outcome SMC::write(std::string_view key, std::span<const std::uint8_t> bytes) {
  SMCParam request;
  request.key = keyCode(key);
  request.data8 = SMC_CMD_KEY_INFO;
  SMCParam answer;
  if (const auto ret = call(io_, conn_, request, answer); ret != kIOReturnSuccess)
    return Outcome::ofCall(ret, 0);

  request.data8 = SMC_CMD_WRITE;
  request.keyInfo.dataSize = answer.keyInfo.dataSize;
  std::size_t n = std::min(bytes.size(), request.bytes.size());
  std::copy_n(bytes.begin(), n, request.bytes.begin());
  const platform::kern_return_t ret = call(io_, conn_, request, answer);
  return Outcome::ofCall(ret, answer.result);
}

}  // namespace tavrin::smc
