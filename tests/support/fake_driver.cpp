#include "fake_driver.h"

#include <algorithm>
#include <cstring>

namespace tavrin::testing {
namespace {

std::uint32_t codeOf(const std::string& name) {
  std::uint32_t v = 0;
  for (char c : name) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

}  // namespace

struct FakeDriver::State {
  struct Key {
    Bytes value;
    std::uint32_t size;
    std::uint32_t type;
  };
  struct Script {
    std::optional<kern_return_t> ret;
    std::optional<std::uint8_t> result;
    std::optional<smc::SMCParam> answer;
  };

  mutable std::mutex m;
  kern_return_t getMatchingReturn = 0;
  bool noService = false;
  kern_return_t openReturn = 0;
  std::map<std::uint32_t, Key> keys;
  std::map<std::pair<std::string, std::uint8_t>, Script> scripts;
  std::vector<DriverCall> calls;

  const Script* script(std::uint32_t code, std::uint8_t cmd) const {
    auto it = scripts.find({keyName(code), cmd});
    if (it == scripts.end()) it = scripts.find({"*", cmd});
    return it == scripts.end() ? nullptr : &it->second;
  }

  kern_return_t structCall(const smc::SMCParam& req, smc::SMCParam& out) {
    const Script* sc = script(req.key, req.data8);
    if (sc && sc->ret) return *sc->ret;
    if (sc && sc->answer) {
      out = *sc->answer;
      return 0;
    }
    smc::SMCParam ans = out;  // the driver writes over the caller's block
    auto key = keys.find(req.key);
    ans.result = 0;
    switch (req.data8) {
      case smc::SMC_CMD_KEY_INFO:
        if (key == keys.end()) {
          ans.result = 0x84;
          ans.keyInfo = {};
        } else {
          ans.keyInfo = smc::KeyInfo(key->second.size, key->second.type);
        }
        break;
      case smc::SMC_CMD_READ:
        if (key == keys.end()) {
          ans.result = 0x84;
        } else {
          ans.bytes = {};
          std::copy_n(key->second.value.begin(),
                      std::min<std::size_t>(key->second.value.size(), 32), ans.bytes.begin());
        }
        break;
      case smc::SMC_CMD_WRITE:
        if (key == keys.end()) {
          ans.result = 0x84;
        } else if (req.keyInfo.dataSize != key->second.size) {
          ans.result = 0x87;
        } else {
          key->second.value.assign(req.bytes.begin(),
                                   req.bytes.begin() + std::min<std::size_t>(key->second.size, 32));
        }
        break;
      default:
        ans.result = 0x82;
    }
    if (sc && sc->result) ans.result = *sc->result;
    out = ans;
    return 0;
  }
};

FakeDriver::FakeDriver() : s_(std::make_shared<State>()) {}

platform::IOKit FakeDriver::iokit() const {
  auto s = s_;
  platform::IOKit io;
  io.serviceMatching = [s](const char* cls) -> platform::MatchingDict {
    std::lock_guard lock(s->m);
    DriverCall c(DriverCall::Matching);
    c.serviceClass = cls;
    s->calls.push_back(c);
    return reinterpret_cast<platform::MatchingDict>(std::uintptr_t{0x4004});
  };
  io.getMatchingServices = [s](platform::MatchingDict, platform::io_iterator_t* it) {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::GetMatchingServices);
    if (s->getMatchingReturn != 0) return s->getMatchingReturn;
    *it = ITERATOR;
    return kern_return_t{0};
  };
  io.iteratorNext = [s](platform::io_iterator_t it) -> io_object_t {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::IteratorNext, it);
    return s->noService ? 0 : SERVICE;
  };
  io.serviceOpen = [s](platform::io_service_t service, std::uint32_t type, io_connect_t* conn) {
    std::lock_guard lock(s->m);
    s->calls.emplace_back(DriverCall::Open, service, type);
    if (s->openReturn != 0) return s->openReturn;
    *conn = CONNECTION;
    return kern_return_t{0};
  };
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
    s->calls.push_back(c);
    smc::SMCParam answer;
    std::memcpy(&answer, out, sizeof answer);
    kern_return_t r = s->structCall(c.request, answer);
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

void FakeDriver::setKey(const std::string& name, Bytes value, std::optional<std::uint32_t> size,
                        std::uint32_t type) {
  std::lock_guard lock(s_->m);
  auto sz = size.value_or(static_cast<std::uint32_t>(value.size()));
  s_->keys[codeOf(name)] = {std::move(value), sz, type};
}
void FakeDriver::setFloat(const std::string& name, float v) {
  setKey(name, smc::floatBytes(v), 4, 0x666C7420);
}
void FakeDriver::setByte(const std::string& name, std::uint8_t v) {
  setKey(name, {v}, 1, 0x75693820);
}
void FakeDriver::addFan(int index, float min, float max, float actual,
                        const std::string& modeSuffix) {
  const std::string f = "F" + std::to_string(index);
  setFloat(f + "Ac", actual);
  setFloat(f + "Tg", 0.0f);
  setFloat(f + "Mn", min);
  setFloat(f + "Mx", max);
  setByte(f + modeSuffix, 0);
}
void FakeDriver::removeKey(const std::string& name) {
  std::lock_guard lock(s_->m);
  s_->keys.erase(codeOf(name));
}
std::optional<Bytes> FakeDriver::value(const std::string& name) const {
  std::lock_guard lock(s_->m);
  auto it = s_->keys.find(codeOf(name));
  if (it == s_->keys.end()) return std::nullopt;
  return it->second.value;
}

void FakeDriver::failCall(const std::string& key, std::uint8_t command, kern_return_t ret) {
  std::lock_guard lock(s_->m);
  s_->scripts[{key, command}].ret = ret;
}
void FakeDriver::answerResult(const std::string& key, std::uint8_t command, std::uint8_t result) {
  std::lock_guard lock(s_->m);
  s_->scripts[{key, command}].result = result;
}
void FakeDriver::scriptAnswer(const std::string& key, std::uint8_t command,
                              const smc::SMCParam& answer) {
  std::lock_guard lock(s_->m);
  s_->scripts[{key, command}].answer = answer;
}
void FakeDriver::heal() {
  std::lock_guard lock(s_->m);
  s_->scripts.clear();
}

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
std::vector<KeyWrite> FakeDriver::writes() const {
  std::vector<KeyWrite> out;
  for (auto& c : structCalls())
    if (c.request.data8 == smc::SMC_CMD_WRITE)
      out.push_back({keyName(c.request.key), c.request.keyInfo.dataSize,
                     Bytes(c.request.bytes.begin(), c.request.bytes.end())});
  return out;
}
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
void FakeDriver::clearCalls() {
  std::lock_guard lock(s_->m);
  s_->calls.clear();
}

std::string FakeDriver::keyName(std::uint32_t code) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    if (c != 0 || !name.empty()) name.push_back(c);
  }
  return name;
}

}  // namespace tavrin::testing
