#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "smc/key_code.h"

namespace tavrin::vsmc {

// Key and type codes are made exactly as the client makes them ('flt ' is 0x666C7420).
using smc::keyCode;
using smc::keyName;
inline constexpr std::uint32_t TYPE_FLT = keyCode("flt ");
inline constexpr std::uint32_t TYPE_UI8 = keyCode("ui8 ");
inline constexpr std::uint32_t TYPE_IOFT = keyCode("ioft");

std::string typeName(std::uint32_t type);

inline constexpr std::size_t MAX_VALUE_SIZE = 32;

struct Key {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t size = 0;  // 1 to 32
  std::array<std::uint8_t, MAX_VALUE_SIZE> bytes{};
};

// Read-only on the real machine: the fan count, actual/min/max speeds and every sensor.
bool readOnlyKey(std::string_view name);

enum class Command : std::uint8_t { Info = 9, Read = 5, Write = 6 };

// What an injected failure does: the call returns kIOReturnError, or answers `result`.
struct Fault {
  bool error = true;
  std::uint8_t result = 0;
};

struct Stats {
  std::uint64_t info = 0;
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  std::uint64_t failed = 0;
};

struct FanLimits {
  double min;
  double max;
};

// How the thermal service of the protected preset treats a manual mode write while it holds
// the fans: the call fails, or it is taken and undone a moment later.
enum class Protection : std::uint8_t { Reject, Undo };

// The thermal service's side of the protected preset at one moment.
struct ServiceState {
  Protection protection = Protection::Undo;
  double unlockDelay = 0.0;  // seconds that mode writes keep failing after Ftst is written 1
  double delayLeft = 0.0;    // of that delay, still to run
  bool holding = false;      // manual mode writes do not take now
  // A fan is still to be taken back to mode 3: an undo of a write made while holding (which
  // comes even if the hold ends first), or the take-back after Ftst 0.
  bool takingBack = false;
};

// Constants of the simulated machine's physics.
struct Physics {
  static constexpr double AMBIENT_C = 25.0;
  static constexpr double IDLE_HEAT = 5.0;      // heat input at load 0
  static constexpr double LOAD_HEAT = 95.0;     // extra heat input at load 1
  static constexpr double PASSIVE_G = 0.51;     // cooling with the fans standing
  static constexpr double AIRFLOW_G = 1.29;     // extra cooling at full airflow
  static constexpr double CAPACITY = 33.0;      // heat capacity
  static constexpr double SLEW_RPM_S = 1000.0;  // how fast a fan's speed follows its target
  static constexpr double CURVE_LOW_C = 50.0;   // automatic curve: minimum speed at or below
  static constexpr double CURVE_HIGH_C = 90.0;  // automatic curve: maximum speed at or above
  static constexpr double RPM_NOISE = 8.0;      // amplitude of the noise on actual speeds
  static constexpr double TEMP_NOISE = 0.1;     // amplitude of the noise on sensors
  static constexpr double START_C = 45.0;       // die temperature at start
  // The protected preset's thermal service: how long it takes to undo a manual mode write,
  // or to take every fan back after Ftst is written 0.
  static constexpr double SERVICE_REACTION_S = 0.2;
  static constexpr double UNLOCK_DELAY_S = 4.0;  // default of --unlock-delay
};

// Mode byte values: the firmware's automatic mode, forced, and the thermal service's own.
inline constexpr std::uint8_t MODE_AUTO = 0;
inline constexpr std::uint8_t MODE_FORCED = 1;
inline constexpr std::uint8_t MODE_SYSTEM = 3;

// The simulated Mac: its SMC keys, the thermal and fan model behind them, injected failures
// and call counters. Single-threaded: the server owns it.
class Machine {
 public:
  static std::optional<Machine> preset(std::string_view name, double load = 0.3,
                                       std::uint32_t seed = 1);
  static const std::vector<std::string>& presetNames();
  // A machine without a single key, fan or sensor, for a test to fill.
  static Machine blank() { return Machine(); }

  const std::string& presetName() const { return preset_; }
  const std::map<std::uint32_t, Key>& keys() const { return keys_; }
  const Key* find(std::uint32_t code) const;
  Key* find(std::uint32_t code);
  const Key* find(std::string_view name) const { return find(keyCode(name)); }
  void put(Key key);
  bool remove(std::string_view name);

  // Faults: `key` nullopt stands for every key. A rule for the key itself wins over "*".
  void setFault(std::optional<std::uint32_t> key, Command cmd, Fault fault);
  void setFailRate(double p, std::uint32_t seed);
  void heal();
  // The failure, if any, that this call suffers; draws from the fail-rate generator.
  std::optional<Fault> faultFor(std::uint32_t key, std::uint8_t cmd);
  // How late each driver call is answered (a slow driver); its effect on the keys is at once.
  std::chrono::milliseconds callDelay() const { return callDelay_; }
  void setCallDelay(std::chrono::milliseconds delay) { callDelay_ = delay; }

  // A slow driver: the next call of `cmd` on `key` (every key when nullopt) is answered
  // `seconds` late, once; a later hold replaces one not yet met.
  void armHold(std::optional<std::uint32_t> key, Command cmd, double seconds);
  // The delay of this call, if the hold is for it; the hold is then used up.
  std::optional<double> takeHold(std::uint32_t key, std::uint8_t cmd);
  bool holdArmed() const { return hold_.has_value(); }
  std::size_t held = 0;  // calls waiting for their answer now; kept by the server

  double load() const { return load_; }
  void setLoad(double load) { load_ = load; }
  double dieTemp() const { return die_; }
  std::size_t fanCount() const { return fans_.size(); }

  // Whether `key`, a key of this machine, refuses every driver write as not privileged, root's
  // too: the mode and target keys of the locked preset's fans.
  bool locked(const Key& key) const;
  // A driver's write of `bytes` (the key's size) into `key`, a key of this machine. False when
  // the thermal service refuses it; the key is then unchanged.
  bool write(Key& key, const std::uint8_t* bytes);

  // The protected preset's thermal service (absent on every other preset).
  std::optional<ServiceState> service() const;
  // False on a preset without the service, or for a delay that is negative or not finite.
  bool configureService(Protection protection, double unlockDelay);
  // True while the service has something due: an undo, a take-back or the end of the delay.
  bool servicePending() const;

  // The system's sleep: while asleep the machine makes no heat and cools, and each fan's time in
  // a manual mode (any but 0 and 3) is counted. Falling asleep starts the count afresh.
  void setAsleep(bool asleep);
  bool asleep() const { return asleep_; }
  // Per fan, the seconds spent in a manual mode during the latest sleep.
  const std::vector<double>& forcedAsleep() const { return forcedAsleep_; }

  // Advances the thermal service and the physics by dt seconds.
  void step(double dt);
  // Advances only the thermal service and the count of forced time asleep (a frozen machine's
  // keys change by nothing else).
  void stepService(double dt);

  Stats stats;

 private:
  Machine() = default;
  void setFloat(std::string_view name, double value);
  void writeSensors(bool noisy);
  std::optional<double> floatKey(std::string_view name) const;
  const Key* modeKey(std::size_t fan) const;
  Key* modeKey(std::size_t fan);
  std::optional<std::size_t> modeKeyFan(const Key& key) const;
  FanLimits limitsOf(std::size_t fan) const;  // as the keys say, the maximum not below the minimum
  double hottestSensor() const;
  double curveTarget(std::size_t fan, double hottest) const;
  void toSystemMode(std::size_t fan);
  void countAsleep(double dt);
  double noise(double amplitude);

  struct Sensor {
    std::string name;
    double offset;  // from the die temperature
    double scale;   // share of the die's rise above ambient (1 for die sensors)
  };

  std::string preset_;
  std::map<std::uint32_t, Key> keys_;
  std::vector<FanLimits> fans_;
  std::vector<double> actual_;  // noiseless fan speeds
  std::vector<Sensor> sensors_;
  double die_ = Physics::START_C;
  double load_ = 0.3;
  std::mt19937 noise_{1};
  std::map<std::pair<std::uint32_t, std::uint8_t>, Fault> keyFaults_;
  std::map<std::uint8_t, Fault> allFaults_;
  double failRate_ = 0.0;
  std::mt19937 failRng_{1};
  struct Hold {
    std::optional<std::uint32_t> key;
    std::uint8_t cmd;
    double seconds;
  };
  std::optional<Hold> hold_;
  std::chrono::milliseconds callDelay_{0};

  bool asleep_ = false;
  std::vector<double> forcedAsleep_;
  bool locked_ = false;

  // The thermal service of the protected preset.
  bool serviced_ = false;
  Protection protection_ = Protection::Undo;
  double unlockDelay_ = Physics::UNLOCK_DELAY_S;
  double delayLeft_ = 0.0;
  std::vector<std::optional<double>> undoIn_;  // per fan: seconds until the service takes it
  std::optional<double> takeBackIn_;           // seconds until every fan goes to mode 3
};

}  // namespace tavrin::vsmc
