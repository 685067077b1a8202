#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::server {

// A connection that has sent nothing for this long is closed without a reply.
inline constexpr std::chrono::seconds IDLE_LIMIT{5};
// After a reply, input still coming is read and thrown away for at most this long before the
// connection is closed, so that the close does not reset the reply away.
inline constexpr std::chrono::seconds DRAIN_TIME{1};

// Why a connection waits: for its request to arrive, or for the client to close after the reply.
enum class Purpose { Request, Drain };

// The connections that wait without a worker and without a buffer, each until it is readable
// or its deadline passes; when descriptors run out, the one that has waited longest gives way.
// Bookkeeping only: no sockets and no clock of its own (the caller passes the time, which never
// goes back). `Handle` is what it keeps of each connection (its descriptor in the listener),
// movable and keyed by `handle.get()`; a guest let out is handed back whole, so that dropping
// it closes the connection. Not thread-safe: the owner serialises the calls.
template <class Handle>
class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;

  struct Guest {
    Handle handle;
    Purpose purpose;
    Clock::time_point deadline;
    std::size_t discarded;  // bytes read and thrown away while draining
  };

  static constexpr Clock::duration limit(Purpose purpose) {
    return purpose == Purpose::Request ? Clock::duration(IDLE_LIMIT) : Clock::duration(DRAIN_TIME);
  }

  // Lets `handle` wait from `now` for its purpose's limit; returns its deadline.
  Clock::time_point park(Handle handle, Purpose purpose, Clock::time_point now,
                         std::size_t discarded = 0) {
    const int key = handle.get();
    Line& line = lines_[index(purpose)];
    line.push_back({std::move(handle), purpose, now + limit(purpose), discarded});
    where_[key] = {purpose, std::prev(line.end())};
    return line.back().deadline;
  }

  // The guest under `key`, left in its place (a draining one reads on with its first
  // deadline); null when none waits under it.
  Guest* find(int key) {
    const auto found = where_.find(key);
    return found == where_.end() ? nullptr : &*found->second.at;
  }

  // The guest under `key`, out of the room; absent when none waits under it.
  std::optional<Guest> leave(int key) {
    const auto found = where_.find(key);
    if (found == where_.end()) return std::nullopt;
    const auto [purpose, at] = found->second;
    where_.erase(found);
    Line& line = lines_[index(purpose)];
    Guest guest = std::move(*at);
    line.erase(at);
    return guest;
  }

  // Every guest whose deadline is at or before `now`, out of the room.
  std::vector<Guest> expire(Clock::time_point now) {
    std::vector<Guest> out;
    for (Line& line : lines_) {
      while (!line.empty() && line.front().deadline <= now) out.push_back(leaveFront(line));
    }
    return out;
  }

  // The earliest deadline of any guest; absent when the room is empty.
  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const Line& line : lines_) {
      if (!line.empty() && (!next || line.front().deadline < *next)) next = line.front().deadline;
    }
    return next;
  }

  // Out of descriptors: the guest that has waited longest gives way, one whose reply has been
  // sent before one still waiting for its request. A guest whose request has arrived meanwhile
  // (`arrived(key)`) is not idle: it leaves into `toServe` instead, and the search goes on.
  // Absent when no guest can give way.
  template <class Arrived>
  std::optional<Guest> makeRoom(Arrived&& arrived, std::vector<Guest>& toServe) {
    if (Line& draining = lines_[index(Purpose::Drain)]; !draining.empty()) {
      return leaveFront(draining);
    }
    Line& waiting = lines_[index(Purpose::Request)];
    while (!waiting.empty()) {
      Guest guest = leaveFront(waiting);
      if (!arrived(guest.handle.get())) return guest;
      toServe.push_back(std::move(guest));
    }
    return std::nullopt;
  }

  bool empty() const { return where_.empty(); }
  std::size_t size() const { return where_.size(); }

  // Everyone out at once (the listener closes).
  void clear() {
    where_.clear();
    for (Line& line : lines_) line.clear();
  }

 private:
  // One line per purpose: its limit is fixed, so its deadlines come in the order of its guests.
  using Line = std::list<Guest>;
  struct Place {
    Purpose purpose;
    typename Line::iterator at;
  };

  static std::size_t index(Purpose purpose) { return purpose == Purpose::Request ? 0 : 1; }

  Guest leaveFront(Line& line) {
    where_.erase(line.front().handle.get());
    Guest guest = std::move(line.front());
    line.pop_front();
    return guest;
  }

  Line lines_[2];
  std::unordered_map<int, Place> where_;
};

}  // namespace tavrin::server
