/*
 * Simulates a Mac's SMC keys and the fans and temperatures behind them. preset() builds keys, fans
 * and sensors together; from then on the key bytes are the shared state. Driver writes change them
 * through write(), and step() reads modes, targets and limits back out of them before it stores
 * new speeds and temperatures. A step runs the thermal service first, then the fans, then the die,
 * then the sensor keys, so the fans react to the temperature the previous step left. Faults, holds
 * and locks are just looked up here: write() checks none of them, so its caller has to.
 */
#include "machine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavrin::vsmc {

std::string typeName(std::uint32_t type) {
  return keyName(type);
}

// "F0Ac" splits into "F", the digits "0" and the suffix "Ac". "FAc" has no digits and counts as
// writable. The length check keeps size() - 3 from wrapping below zero.
bool readOnlyKey(std::string_view name) {
  if (name == "FNum" || name.starts_with('T')) return true;
  if (name.size() < 3 || name[0] != 'F') return false;
  std::string_view suffix = name.substr(name.size() - 2);
  std::string_view digits = name.substr(1, name.size() - 3);
  bool numbered = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
  return numbered && (suffix == "Ac" || suffix == "Mn" || suffix == "Mx");
}

namespace {

using smc::fanKey;

// The value bytes stay zero. Ftst relies on that for its start value, and so do the upper four
// bytes of an 8-byte ioft key, which setFloat() does not touch.
Key makeKey(std::string_view name, std::uint32_t type, std::uint32_t size) {
  Key k;
  k.name = std::string(name);
  k.type = type;
  k.size = size;
  return k;
}

// A row of the preset table. `fans` must not exceed the rows of fanLimits(), which preset()
// indexes without a check.
struct Preset {
  std::string name;
  std::size_t fans;
  bool fnum;
  std::string modeSuffix;
  bool service = false;  // the thermal service that holds the fans, with its Ftst key
  bool locked = false;   // fan mode and target keys refuse every write, as not privileged
};

// Repeatedly subtracting 0.1 in binary floating point can leave a tiny positive remainder, which
// would delay an event by one more step.
constexpr double DUE = 1e-9;  // what is left of a countdown of 0.1 s steps that has run out

const std::vector<FanLimits>& fanLimits() {
  // Each fan of a real machine has limits of its own.
  static const std::vector<FanLimits> limits = {{1200, 5800}, {1300, 6200}, {1250, 6000}};
  return limits;
}

const std::vector<Preset>& presets() {
  static const std::vector<Preset> all = {
      {"two-fan", 2, true, "md"},         {"one-fan", 1, true, "md"},
      {"three-fan", 3, true, "md"},       {"upper-mode-key", 2, true, "Md"},
      {"no-fans", 0, true, "md"},         {"no-fnum", 2, false, "md"},
      {"protected", 2, true, "Md", true}, {"locked", 2, true, "md", false, true},
  };
  return all;
}

}  // namespace

const std::vector<std::string>& Machine::presetNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& s : presets()) n.push_back(s.name);
    return n;
  }();
  return names;
}

std::optional<Machine> Machine::preset(std::string_view name, double load, std::uint32_t seed) {
  auto p = std::find_if(presets().begin(), presets().end(),
                        [&](const Preset& s) { return s.name == name; });
  if (p == presets().end()) return std::nullopt;
  Machine m;
  m.preset_ = p->name;
  m.load_ = load;
  m.noise_.seed(seed);
  if (p->fnum) {
    Key fnum = makeKey("FNum", TYPE_UI8, 1);
    fnum.bytes[0] = static_cast<std::uint8_t>(p->fans);
    m.put(fnum);
  }
  for (std::size_t i = 0; i < p->fans; ++i) {
    FanLimits lim = fanLimits()[i];
    m.fans_.push_back(lim);
    // The noiseless speed starts at the minimum, in line with the Ac and Tg keys set below.
    m.actual_.push_back(lim.min);
    Key mode = makeKey(fanKey(i, p->modeSuffix), TYPE_UI8, 1);
    mode.bytes[0] = p->service ? MODE_SYSTEM : MODE_AUTO;
    m.put(mode);
    for (const char* s : {"Ac", "Tg", "Mn", "Mx"}) m.put(makeKey(fanKey(i, s), TYPE_FLT, 4));
    m.setFloat(fanKey(i, "Ac"), lim.min);
    m.setFloat(fanKey(i, "Tg"), lim.min);
    m.setFloat(fanKey(i, "Mn"), lim.min);
    m.setFloat(fanKey(i, "Mx"), lim.max);
  }
  // Like a real machine: TCMb is missing and TG0V has a size the daemon does not expect.
  m.sensors_ = {{"TCDX", 0.0, 1.0},  {"TCHP", -2.0, 1.0}, {"Tp01", -1.5, 1.0}, {"Tp05", -0.5, 1.0},
                {"Tp09", -3.0, 1.0}, {"TPDX", -1.0, 1.0}, {"TB0T", 0.0, 0.35}, {"TG0B", -4.0, 1.0},
                {"TG0H", -6.0, 1.0}, {"TG0V", 3.0, 1.0}};
  for (const auto& s : m.sensors_) {
    bool fixed = s.name.starts_with("TG");
    std::uint32_t size = s.name == "TG0V" ? 4 : (fixed ? 8 : 4);
    m.put(makeKey(s.name, fixed ? TYPE_IOFT : TYPE_FLT, size));
  }
  m.forcedAsleep_.assign(p->fans, 0.0);
  m.locked_ = p->locked;
  if (p->service) {
    m.serviced_ = true;
    // One empty countdown per fan; write() indexes this vector by fan number.
    m.undoIn_.resize(p->fans);
    m.put(makeKey("Ftst", TYPE_UI8, 1));
  }
  // Without noise the start values are exact: with the die at 45, TCHP is 25 + 1.0 * 20 - 2 = 43
  // and TB0T is 25 + 0.35 * 20 = 32.
  m.writeSensors(false);
  return m;
}

const Key* Machine::find(std::uint32_t code) const {
  auto it = keys_.find(code);
  return it == keys_.end() ? nullptr : &it->second;
}

Key* Machine::find(std::uint32_t code) {
  auto it = keys_.find(code);
  return it == keys_.end() ? nullptr : &it->second;
}

void Machine::put(Key key) {
  std::uint32_t code = keyCode(key.name);
  keys_[code] = std::move(key);
}

bool Machine::remove(std::string_view name) {
  return keys_.erase(keyCode(name)) > 0;
}

void Machine::setFault(std::optional<std::uint32_t> key, Command cmd, Fault fault) {
  auto c = static_cast<std::uint8_t>(cmd);
  if (key)
    keyFaults_[{*key, c}] = fault;
  else
    allFaults_[c] = fault;
}

void Machine::setFailRate(double p, std::uint32_t seed) {
  failRate_ = p;
  failRng_.seed(seed);
}

// An armed hold and the call delay survive this.
void Machine::heal() {
  keyFaults_.clear();
  allFaults_.clear();
  failRate_ = 0.0;
}

// The key's own rule is tried first, then the rule for the command, then chance. A call that meets
// a rule draws no random number, so it does not shift the later draws.
std::optional<Fault> Machine::faultFor(std::uint32_t key, std::uint8_t cmd) {
  if (auto it = keyFaults_.find({key, cmd}); it != keyFaults_.end()) return it->second;
  if (auto it = allFaults_.find(cmd); it != allFaults_.end()) return it->second;
  if (failRate_ > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(failRng_) < failRate_)
    return Fault{};
  return std::nullopt;
}

void Machine::armHold(std::optional<std::uint32_t> key, Command cmd, double seconds) {
  hold_ = Hold{key, static_cast<std::uint8_t>(cmd), seconds};
}

// A call that does not match leaves the hold armed. The exchange empties it as the delay is read,
// so it cannot delay a second call.
std::optional<double> Machine::takeHold(std::uint32_t key, std::uint8_t cmd) {
  if (!hold_ || hold_->cmd != cmd || (hold_->key && *hold_->key != key)) return std::nullopt;
  return std::exchange(hold_, std::nullopt)->seconds;
}

// Does nothing when the key is missing or shorter than 4 bytes, so the physics keeps running after
// a key is removed or replaced. A type other than ioft gets float bits.
void Machine::setFloat(std::string_view name, double value) {
  Key* k = find(keyCode(name));
  if (k == nullptr || k->size < 4) return;
  std::uint32_t bits = 0;
  if (k->type == TYPE_IOFT) {
    // 16.16 fixed point: 41 becomes 41 * 65536 = 0x290000, stored as 00 00 29 00. Values below
    // zero are stored as 0, since converting a negative double to unsigned is undefined.
    double fixed = std::clamp(std::round(value * 65536.0), 0.0, 4294967295.0);
    bits = static_cast<std::uint32_t>(fixed);
  } else {
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
  }
  for (int i = 0; i < 4; ++i) k->bytes[static_cast<std::size_t>(i)] = (bits >> (8 * i)) & 0xFF;
}

// Absent for a missing, short or non-float key; callers then fall back to a value of their own.
std::optional<double> Machine::floatKey(std::string_view name) const {
  const Key* k = find(keyCode(name));
  if (k == nullptr || k->size < 4 || k->type != TYPE_FLT) return std::nullopt;
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | k->bytes[static_cast<std::size_t>(i)];
  return std::bit_cast<float>(bits);
}

// Looked up afresh on each call because keys can be added or removed at run time. If both
// spellings exist, "md" wins.
const Key* Machine::modeKey(std::size_t fan) const {
  if (const Key* k = find(keyCode(fanKey(fan, "md")))) return k;
  return find(keyCode(fanKey(fan, "Md")));
}

Key* Machine::modeKey(std::size_t fan) {
  // as_const picks the const overload; without it this function would call itself forever.
  return const_cast<Key*>(std::as_const(*this).modeKey(fan));
}

// Compares addresses, so `key` must be the element stored in keys_, not a copy of it.
std::optional<std::size_t> Machine::modeKeyFan(const Key& key) const {
  for (std::size_t i = 0; i < fans_.size(); ++i)
    if (modeKey(i) == &key) return i;
  return std::nullopt;
}

bool Machine::locked(const Key& key) const {
  if (!locked_) return false;
  for (std::size_t i = 0; i < fans_.size(); ++i)
    if (modeKey(i) == &key || find(keyCode(fanKey(i, "Tg"))) == &key) return true;
  return false;
}

bool Machine::write(Key& key, const std::uint8_t* bytes) {
  if (serviced_) {
    // Taken before the bytes are stored, so the write is judged by the state it arrives in.
    bool holding = service()->holding;
    if (key.name == "Ftst") {
      // Only a change from 0 starts the delay and cancels a pending take-back. Writing 1 again
      // while Ftst is already 1 does not restart the delay.
      if (bytes[0] != 0 && key.bytes[0] == 0) {
        delayLeft_ = unlockDelay_;
        takeBackIn_.reset();
      } else if (bytes[0] == 0) {
        takeBackIn_ = Physics::SERVICE_REACTION_S;
      }
    } else if (auto fan = modeKeyFan(key)) {
      std::uint8_t mode = bytes[0];
      bool manual = mode != MODE_AUTO && mode != MODE_SYSTEM;
      // Returning here leaves the key bytes and any undo already due as they were. Mode 0 is
      // accepted even under Reject, and is undone later.
      if (holding && manual && protection_ == Protection::Reject) return false;
      // While holding, the service takes back any fan it finds outside its own mode.
      if (holding && mode != MODE_SYSTEM)
        undoIn_[*fan] = Physics::SERVICE_REACTION_S;
      else
        undoIn_[*fan].reset();
    }
  }
  std::memcpy(key.bytes.data(), bytes, std::min<std::size_t>(key.size, MAX_VALUE_SIZE));
  return true;
}

std::optional<ServiceState> Machine::service() const {
  if (!serviced_) return std::nullopt;
  const Key* ftst = find(keyCode("Ftst"));
  // A removed Ftst counts as 0, so the service goes on holding the fans.
  bool unlocked = ftst != nullptr && ftst->bytes[0] != 0;
  const bool undoDue =
      std::any_of(undoIn_.begin(), undoIn_.end(), [](const auto& u) { return u.has_value(); });
  return ServiceState{protection_, unlockDelay_, delayLeft_, !unlocked || delayLeft_ > 0.0,
                      undoDue || takeBackIn_.has_value()};
}

// A delay already running keeps its length; the new one applies the next time Ftst goes from 0 to
// non-zero.
bool Machine::configureService(Protection protection, double unlockDelay) {
  if (!serviced_ || !std::isfinite(unlockDelay) || unlockDelay < 0.0) return false;
  protection_ = protection;
  unlockDelay_ = unlockDelay;
  return true;
}

bool Machine::servicePending() const {
  if (!serviced_) return false;
  const auto st = service();
  return st->delayLeft > 0.0 || st->takingBack;
}

// Sets the target along with the mode, because on a frozen machine no physics step would bring it
// back to the curve.
void Machine::toSystemMode(std::size_t fan) {
  if (Key* mode = modeKey(fan)) mode->bytes[0] = MODE_SYSTEM;
  setFloat(fanKey(fan, "Tg"), curveTarget(fan, hottestSensor()));
}

void Machine::setAsleep(bool asleep) {
  // Only the change from awake to asleep clears the counts; a repeated call keeps them.
  if (asleep && !asleep_) forcedAsleep_.assign(fans_.size(), 0.0);
  asleep_ = asleep;
}

void Machine::countAsleep(double dt) {
  if (!asleep_ || !(dt > 0.0)) return;
  for (std::size_t i = 0; i < fans_.size(); ++i) {
    const Key* mode = modeKey(i);
    if (mode != nullptr && mode->bytes[0] != MODE_AUTO && mode->bytes[0] != MODE_SYSTEM)
      forcedAsleep_[i] += dt;
  }
}

void Machine::stepService(double dt) {
  // Counted before any undo below, so the elapsed time goes to the mode the fan had during it.
  countAsleep(dt);
  if (!serviced_ || !(dt > 0.0)) return;
  delayLeft_ = std::max(0.0, delayLeft_ - dt);
  if (delayLeft_ < DUE) delayLeft_ = 0.0;
  for (std::size_t i = 0; i < undoIn_.size(); ++i) {
    if (!undoIn_[i]) continue;
    *undoIn_[i] -= dt;
    // An undo set to 0.2 s falls due on the second step of 0.1 s.
    if (*undoIn_[i] < DUE) {
      undoIn_[i].reset();
      toSystemMode(i);
    }
  }
  if (takeBackIn_) {
    *takeBackIn_ -= dt;
    if (*takeBackIn_ < DUE) {
      takeBackIn_.reset();
      // The take-back covers every fan, so it also ends an unlock delay still running and drops
      // the single undos.
      delayLeft_ = 0.0;
      for (std::size_t i = 0; i < fans_.size(); ++i) {
        undoIn_[i].reset();
        toSystemMode(i);
      }
    }
  }
}

double Machine::noise(double amplitude) {
  return std::uniform_real_distribution<double>(-amplitude, amplitude)(noise_);
}

void Machine::writeSensors(bool noisy) {
  for (const auto& s : sensors_) {
    double t = Physics::AMBIENT_C + s.scale * (die_ - Physics::AMBIENT_C) + s.offset;
    setFloat(s.name, noisy ? t + noise(Physics::TEMP_NOISE) : t);
  }
}

// Worked out from the die temperature, so noise and values written into sensor keys do not move
// the curve. A sensor whose key was removed no longer counts.
double Machine::hottestSensor() const {
  // The firmware's curve follows the hottest of its own sensors, whatever their key sizes.
  double hottest = Physics::AMBIENT_C;
  for (const auto& s : sensors_)
    if (find(keyCode(s.name)) != nullptr)
      hottest =
          std::max(hottest, Physics::AMBIENT_C + s.scale * (die_ - Physics::AMBIENT_C) + s.offset);
  return hottest;
}

FanLimits Machine::limitsOf(std::size_t fan) const {
  double lo = floatKey(fanKey(fan, "Mn")).value_or(fans_[fan].min);
  double hi = floatKey(fanKey(fan, "Mx")).value_or(fans_[fan].max);
  return {lo, hi > lo ? hi : lo};
}

// With limits 1200 and 5800 and a hottest sensor at 70, the share is (70 - 50) / 40 = 0.5 and the
// target 3500.
double Machine::curveTarget(std::size_t fan, double hottest) const {
  auto [lo, hi] = limitsOf(fan);
  double share = std::clamp(
      (hottest - Physics::CURVE_LOW_C) / (Physics::CURVE_HIGH_C - Physics::CURVE_LOW_C), 0.0, 1.0);
  return lo + (hi - lo) * share;
}

void Machine::step(double dt) {
  if (!(dt > 0.0)) return;
  stepService(dt);
  double hottest = hottestSensor();
  double airflow = 0.0;
  for (std::size_t i = 0; i < fans_.size(); ++i) {
    auto [lo, hi] = limitsOf(i);
    const Key* mode = modeKey(i);
    // Holds the present speed when a manual fan's target key is missing, not a float, or not
    // finite.
    double target = actual_[i];
    // The thermal service's mode follows the same curve as the firmware's automatic one.
    if (mode == nullptr || mode->bytes[0] == MODE_AUTO || mode->bytes[0] == MODE_SYSTEM) {
      target = curveTarget(i, hottest);
      setFloat(fanKey(i, "Tg"), target);
    } else if (auto written = floatKey(fanKey(i, "Tg")); written && std::isfinite(*written)) {
      target = *written;
    }
    // A fan spins between its limits whatever it is asked for.
    target = std::clamp(target, lo, hi);
    // A step of 0.1 s moves a fan by at most 100 RPM, so going from 1200 to 3500 takes 23 steps.
    double maxStep = Physics::SLEW_RPM_S * dt;
    actual_[i] += std::clamp(target - actual_[i], -maxStep, maxStep);
    // Noise goes into the key alone; adding it to actual_ would make the speed itself drift.
    setFloat(fanKey(i, "Ac"), std::max(0.0, actual_[i] + noise(Physics::RPM_NOISE)));
    airflow += hi > 0.0 ? std::clamp(actual_[i] / hi, 0.0, 1.0) : 0.0;
  }
  if (!fans_.empty()) airflow /= static_cast<double>(fans_.size());
  // Asleep, the machine makes no heat of its own and cools toward the ambient.
  double heat =
      asleep_ ? 0.0 : Physics::IDLE_HEAT + Physics::LOAD_HEAT * std::clamp(load_, 0.0, 1.0);
  double g = Physics::PASSIVE_G + Physics::AIRFLOW_G * airflow;
  // The temperature at which heat and cooling balance. g is at least PASSIVE_G, so the division is
  // sound even with no fans.
  double steady = Physics::AMBIENT_C + heat / g;
  // The exact exponential approach to the balance point, which cannot overshoot however large dt
  // is.
  die_ = steady + (die_ - steady) * std::exp(-dt * g / Physics::CAPACITY);
  writeSensors(true);
}

}  // namespace tavrin::vsmc
