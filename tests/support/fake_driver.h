#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/iokit.h"
#include "smc/encodings.h"
#include "smc/smc_param.h"

namespace tavrin::testing {

using platform::io_connect_t;
using platform::io_object_t;
using platform::kern_return_t;
using smc::Bytes;

// One recorded driver call, with its arguments; `request` is the 80-byte block of a
// structure call.
struct DriverCall {
  enum Kind { Matching, GetMatchingServices, IteratorNext, Open, Release, StructCall, Close };
  explicit DriverCall(Kind k, std::uint32_t h = 0, std::uint32_t arg = 0)
      : kind(k), handle(h), argument(arg) {}
  Kind kind;
  std::uint32_t handle = 0;    // iterator, service or connection the call was made on
  std::uint32_t argument = 0;  // connection type (Open) or selector (StructCall)
  std::string serviceClass;    // Matching
  std::size_t inputSize = 0;
  std::size_t outputSize = 0;
  smc::SMCParam request{};
};

// A key write as the driver saw it.
struct KeyWrite {
  std::string key;
  std::uint32_t dataSize;
  Bytes bytes;  // all 32 value bytes of the request
};

// A scriptable stand-in for the AppleSMC driver behind the seam. Its answers are the
// simulator's: its frame handler over a machine that holds only the keys a test puts in it
// (0x84 for others, 0x86 for a write to a read-only key, 0x87 for a write of the wrong size).
// On top come the construction path's returns, scripted returns, result bytes and answers,
// and the record of every call.
// Copies share one state; every method is safe to call from any thread.
class FakeDriver {
 public:
  static constexpr io_object_t ITERATOR = 0x1001;
  static constexpr io_object_t SERVICE = 0x2002;
  static constexpr io_connect_t CONNECTION = 0x3003;

  FakeDriver();

  platform::IOKit iokit() const;

  // Construction path scripting.
  void setGetMatchingReturn(kern_return_t r);
  void setNoService();  // IOIteratorNext gives 0
  void setOpenReturn(kern_return_t r);

  // Keys.
  void setKey(const std::string& name, Bytes value, std::optional<std::uint32_t> size = {},
              std::uint32_t type = 0);
  void setFloat(const std::string& name, float value);        // 'flt ' of size 4
  void setByte(const std::string& name, std::uint8_t value);  // 'ui8 ' of size 1
  void removeKey(const std::string& name);
  // One fan's keys as a machine holds them: actual speed, target 0, its limits, and mode 0
  // under "F<index><modeSuffix>".
  void addFan(int index, float min, float max, float actual, const std::string& modeSuffix = "md");
  std::optional<Bytes> value(const std::string& name) const;

  // Per key (name or "*") and command byte: the call returns `ret`, or its answer carries
  // `result`, or its answer is exactly `answer`.
  void failCall(const std::string& key, std::uint8_t command, kern_return_t ret);
  void answerResult(const std::string& key, std::uint8_t command, std::uint8_t result);
  void scriptAnswer(const std::string& key, std::uint8_t command, const smc::SMCParam& answer);
  void heal();

  std::vector<DriverCall> calls() const;
  std::vector<DriverCall> structCalls() const;
  // Successful and failed write commands, in order, whatever the driver answered.
  std::vector<KeyWrite> writes() const;
  // Key names of every structure call in order, each with its command byte: "F0Ac:9".
  std::vector<std::string> trace() const;
  int releaseCount(io_object_t object) const;
  int closeCount(io_connect_t conn) const;
  void clearCalls();

  static std::string keyName(std::uint32_t code);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::testing
