/*
 * Stands in for IOKit with a table of functions that record each call and answer it from memory. A
 * structure call is first looked up among the scripts and otherwise goes to the simulator's
 * machine, so reads see what setters and earlier writes left there. Setters, queries and the
 * table's functions work on one shared State, each under its mutex. That mutex is not recursive,
 * so the queries built on calls() or structCalls() must not hold it when they call them.
 */
#include "fake_driver.h"

#include <algorithm>
#include <cstring>

#include "frame.h"
#include "machine.h"
#include "smc/key_code.h"

namespace tavrin::testing {
namespace {

// A script's key: the code of a key name, or -1 for "*", every key.
std::int64_t scriptKey(const std::string& key) {
  // Wider than a key code on purpose: -1 can then never equal one, as even 0xFFFFFFFF stays
  // positive in 64 bits.
  return key == "*" ? -1 : static_cast<std::int64_t>(smc::keyCode(key));
}

}  // namespace

// The driver's answers come from the simulator's own machine model and frame handler; the
// fake adds the construction path's returns, the scripts and the call record.
struct FakeDriver::State {
  // What to answer in place of the machine. If several are set, ret wins over answer, and answer
  // over result.
  struct Script {
    std::optional<kern_return_t> ret;
    std::optional<std::uint8_t> result;
    std::optional<smc::SMCParam> answer;
  };

  mutable std::mutex m;
  kern_return_t getMatchingReturn = 0;
  bool noService = false;
  kern_return_t openReturn = 0;
  vsmc::Machine machine = vsmc::Machine::blank();
  std::map<std::pair<std::int64_t, std::uint8_t>, Script> scripts;
  std::vector<DriverCall> calls;

  // A script for the exact key hides the one for "*" completely; the two are not merged. With
  // failCall("*", 9, ...) and answerResult("F0Tg", 9, ...), the key information call for F0Tg does
  // not fail.
  const Script* script(std::uint32_t code, std::uint8_t cmd) const {
    auto it = scripts.find({code, cmd});
    if (it == scripts.end()) it = scripts.find({-1, cmd});
    return it == scripts.end() ? nullptr : &it->second;
  }

  // Expects the caller to hold m. On a nonzero return, out is left as it was.
  kern_return_t structCall(const smc::SMCParam& req, smc::SMCParam& out) {
    const Script* sc = script(req.key, req.data8);
    if (sc && sc->ret) return *sc->ret;
    if (sc && sc->answer) {
      out = *sc->answer;
      return 0;
    }
    // As root: the daemon's writes are the ones under test.
    vsmc::FrameAnswer a = vsmc::handleFrame(machine, 0, req);
    if (a.ret != 0) return static_cast<kern_return_t>(a.ret);
    // Replaced only after the machine has handled the frame, so whatever the frame changed there
    // stays changed although the caller reads a refusal.
    if (sc && sc->result) a.answer.result = *sc->result;
    out = a.answer;
    return 0;
  }
};

FakeDriver::FakeDriver() : s_(std::make_shared<State>()) {}

platform::IOKit FakeDriver::iokit() const {
  // Each function below keeps its own share of the state, so the table stays usable after the
  // FakeDriver is gone, and settings made later still reach tables handed out earlier.
  auto s = s_;
  platform::IOKit io;
  io.serviceMatching = [s](const char* cls) -> platform::MatchingDict {
    std::lock_guard lock(s->m);
    DriverCall c(DriverCall::Matching);
    c.serviceClass = cls;
    s->calls.push_back(c);
    // A handle the fake hands out and only compares, never follows.
    return reinterpret_cast<platform::MatchingDict>(  // NOLINT(performance-no-int-to-ptr)
        std::uintptr_t{0x4004});
  };
  io.getMatchingServices = [s](platform::MatchingDict, platform::io_iterator_t* it) {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::GetMatchingServices);
    // The call is recorded before the failure is returned, and the iterator is not written, so the
    // caller has nothing to release.
    if (s->getMatchingReturn != 0) return s->getMatchingReturn;
    *it = ITERATOR;
    return kern_return_t{0};
  };
  io.iteratorNext = [s](platform::io_iterator_t it) -> io_object_t {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::IteratorNext, it);
    // 0 is IOKit's null object, which is how an iterator says it has nothing to give.
    return s->noService ? 0 : SERVICE;
  };
  io.serviceOpen = [s](platform::io_service_t service, std::uint32_t type, io_connect_t* conn) {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::Open, service, type);
    if (s->openReturn != 0) return s->openReturn;
    *conn = CONNECTION;
    return kern_return_t{0};
  };
  // Nothing is really freed; a handle released twice shows up as a count of 2.
  io.objectRelease = [s](io_object_t object) {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::Release, object);
    return kern_return_t{0};
  };
  io.connectCallStructMethod = [s](io_connect_t conn, std::uint32_t selector, const void* in,
                                   std::size_t inSize, void* out, std::size_t* outSize) {
    std::lock_guard lock(s->m);
    DriverCall c(DriverCall::StructCall, conn, selector);
    c.inputSize = inSize;
    c.outputSize = *outSize;
    std::memcpy(&c.request, in, sizeof(smc::SMCParam));
    // Recorded before the answer is worked out, so calls that fail or are refused appear in the
    // record too.
    s->calls.push_back(c);
    smc::SMCParam answer;
    std::memcpy(&answer, out, sizeof answer);
    kern_return_t r = s->structCall(c.request, answer);
    // The caller's block is written only on success; a failed call leaves it untouched.
    if (r == 0) std::memcpy(out, &answer, sizeof answer);
    return r;
  };
  io.serviceClose = [s](io_connect_t conn) {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::Close, conn);
    return kern_return_t{0};
  };
  return io;
}

void FakeDriver::setGetMatchingReturn(kern_return_t r) {
  std::lock_guard lock(s_->m);
  s_->getMatchingReturn = r;
}
void FakeDriver::setNoService() {
  std::lock_guard lock(s_->m);
  s_->noService = true;
}
void FakeDriver::setOpenReturn(kern_return_t r) {
  std::lock_guard lock(s_->m);
  s_->openReturn = r;
}

// The size reported may differ from the bytes given; without one, the value's length is used.
// Bytes beyond what key.bytes holds are dropped, but the size is kept as given, so a key can
// report 40 while holding fewer.
void FakeDriver::setKey(const std::string& name, Bytes value, std::optional<std::uint32_t> size,
                        std::uint32_t type) {
  vsmc::Key key;
  key.name = name;
  key.type = type;
  key.size = size.value_or(static_cast<std::uint32_t>(value.size()));
  std::copy_n(value.begin(), std::min(value.size(), key.bytes.size()), key.bytes.begin());
  std::lock_guard lock(s_->m);
  s_->machine.put(std::move(key));
}
void FakeDriver::setFloat(const std::string& name, float v) {
  setKey(name, smc::floatBytes(v), 4, vsmc::TYPE_FLT);
}
void FakeDriver::setByte(const std::string& name, std::uint8_t v) {
  setKey(name, {v}, 1, vsmc::TYPE_UI8);
}
// The target and the mode start at 0. Each of the five keys is stored under its own lock, so add
// fans before another thread starts calling.
void FakeDriver::addFan(int index, float min, float max, float actual,
                        const std::string& modeSuffix) {
  setFloat(smc::fanKey(index, "Ac"), actual);
  setFloat(smc::fanKey(index, "Tg"), 0.0f);
  setFloat(smc::fanKey(index, "Mn"), min);
  setFloat(smc::fanKey(index, "Mx"), max);
  setByte(smc::fanKey(index, modeSuffix), 0);
}
void FakeDriver::removeKey(const std::string& name) {
  std::lock_guard lock(s_->m);
  s_->machine.remove(name);
}
// An unknown key gives nullopt, a key of size 0 an empty value. The length is held to the bytes
// stored, so a reported size beyond them does not read past the end.
std::optional<Bytes> FakeDriver::value(const std::string& name) const {
  std::lock_guard lock(s_->m);
  const vsmc::Key* key = s_->machine.find(smc::keyCode(name));
  if (key == nullptr) return std::nullopt;
  return Bytes(key->bytes.begin(),
               key->bytes.begin() + std::min<std::size_t>(key->size, key->bytes.size()));
}

void FakeDriver::failCall(const std::string& key, std::uint8_t command, kern_return_t ret) {
  std::lock_guard lock(s_->m);
  // Creates the script if there is none, otherwise changes only this field, so failCall and
  // answerResult on the same key and command add up.
  s_->scripts[{scriptKey(key), command}].ret = ret;
}
void FakeDriver::answerResult(const std::string& key, std::uint8_t command, std::uint8_t result) {
  std::lock_guard lock(s_->m);
  s_->scripts[{scriptKey(key), command}].result = result;
}
void FakeDriver::scriptAnswer(const std::string& key, std::uint8_t command,
                              const smc::SMCParam& answer) {
  std::lock_guard lock(s_->m);
  s_->scripts[{scriptKey(key), command}].answer = answer;
}
// Removes the scripts only. Key values, the call record and the returns set for opening stay as
// they are.
void FakeDriver::heal() {
  std::lock_guard lock(s_->m);
  s_->scripts.clear();
}

// Returns a copy, which later calls do not change.
std::vector<DriverCall> FakeDriver::calls() const {
  std::lock_guard lock(s_->m);
  return s_->calls;
}
std::vector<DriverCall> FakeDriver::structCalls() const {
  std::vector<DriverCall> out;
  for (auto& c : calls())
    if (c.kind == DriverCall::StructCall) out.push_back(c);
  return out;
}
// Lists the writes asked for, whether or not they succeeded, each with the whole value block and
// not just the first dataSize bytes.
std::vector<KeyWrite> FakeDriver::writes() const {
  std::vector<KeyWrite> out;
  for (auto& c : structCalls())
    if (c.request.data8 == smc::SMC_CMD_WRITE)
      out.push_back({keyName(c.request.key), c.request.keyInfo.dataSize,
                     Bytes(c.request.bytes.begin(), c.request.bytes.end())});
  return out;
}
// Gives the calls as key and command, which makes an order easy to compare: a read of F0md is
// "F0md:9" then "F0md:5".
std::vector<std::string> FakeDriver::trace() const {
  std::vector<std::string> out;
  for (auto& c : structCalls())
    out.push_back(keyName(c.request.key) + ":" + std::to_string(c.request.data8));
  return out;
}
int FakeDriver::releaseCount(io_object_t object) const {
  auto cs = calls();
  return static_cast<int>(std::count_if(cs.begin(), cs.end(), [&](const DriverCall& c) {
    return c.kind == DriverCall::Release && c.handle == object;
  }));
}
int FakeDriver::closeCount(io_connect_t conn) const {
  auto cs = calls();
  return static_cast<int>(std::count_if(cs.begin(), cs.end(), [&](const DriverCall& c) {
    return c.kind == DriverCall::Close && c.handle == conn;
  }));
}
// The release and close counts come from the same record, so they start again from 0 as well.
void FakeDriver::clearCalls() {
  std::lock_guard lock(s_->m);
  s_->calls.clear();
}

std::string FakeDriver::keyName(std::uint32_t code) {
  return smc::keyName(code);
}

}  // namespace tavrin::testing
