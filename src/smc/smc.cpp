/*
 * Connects to the AppleSMC service and reads or writes key values through one kind of struct call.
 * A read or a write takes two calls in a fixed order: the first asks for the key's info, the
 * second moves the bytes using the data size the first returned. A failed step comes back as an
 * empty optional or false. The open_ flag, handed over on a move, decides which object closes the
 * connection.
 */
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

// True means that the call itself went through; the driver's own code in answer.result is left to
// the caller.
bool call(const platform::IOKit& io, io_connect_t conn, const SMCParam& request, SMCParam& answer) {
  std::size_t answerSize = sizeof(SMCParam);
  return io.connectCallStructMethod(conn, SMC_CALL_SELECTOR, &request, sizeof(SMCParam), &answer,
                                    &answerSize) == kIOReturnSuccess;
}

}  // namespace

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

std::optional<ReadResult> SMC::read(std::string_view key) const {
  SMCParam request;
  request.key = keyCode(key);
  request.data8 = SMC_CMD_KEY_INFO;
  SMCParam answer;
  if (!call(io_, conn_, request, answer)) return std::nullopt;
  std::uint32_t size = answer.keyInfo.dataSize;
  if (size == 0) return std::nullopt;

  request.keyInfo.dataSize = size;
  request.data8 = SMC_CMD_READ;
  if (!call(io_, conn_, request, answer)) return std::nullopt;
  // A key that reports 40 bytes yields the 32 that the block holds, while size still says 40.
  std::size_t n = std::min<std::size_t>(size, answer.bytes.size());
  return ReadResult{Bytes(answer.bytes.begin(), answer.bytes.begin() + n), size};
}

bool SMC::write(std::string_view key, std::span<const std::uint8_t> bytes) const {
  SMCParam request;
  request.key = keyCode(key);
  request.data8 = SMC_CMD_KEY_INFO;
  SMCParam answer;
  if (!call(io_, conn_, request, answer)) return false;

  request.data8 = SMC_CMD_WRITE;
  request.keyInfo.dataSize = answer.keyInfo.dataSize;
  // Input past 32 bytes is dropped; shorter input leaves zeros behind it.
  std::size_t n = std::min(bytes.size(), request.bytes.size());
  std::copy_n(bytes.begin(), n, request.bytes.begin());
  if (!call(io_, conn_, request, answer)) return false;
  return answer.result == 0;
}

}  // namespace tavrin::smc
