#include "platform/serial_queue.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace tavrin::platform {

// Every body takes a ticket when it is submitted (a timer handler when it falls due) and runs
// when its ticket is served: that one order is the submission order, wherever the bodies run.
struct SerialQueue::State {
  explicit State(std::string l) : label(std::move(l)), guard(asio::make_work_guard(io)) {}

  // With m held: waits until `ticket` is served.
  void waitFor(std::unique_lock<std::mutex>& lock, std::uint64_t ticket) {
    if (serving == ticket) return;
    ++waiting;
    turnChanged.wait(lock, [&] { return serving == ticket; });
    --waiting;
  }

  void next() {
    std::lock_guard lock(m);
    ++serving;
    if (waiting > 0) turnChanged.notify_all();
  }

  // Queues a body for the queue's thread and has the queue's thread run the oldest one: one run per
  // body, so the order of the posts does not matter.
  void submit(std::function<void()> body) {
    {
      std::lock_guard lock(m);
      pending.emplace_back(tickets++, std::move(body));
    }
    asio::post(io, [this] { runOldest(); });
  }

  // On the queue's thread.
  void runOldest() {
    std::pair<std::uint64_t, std::function<void()>> first;
    {
      std::unique_lock lock(m);
      first = std::move(pending.front());
      pending.pop_front();
      waitFor(lock, first.first);
    }
    struct Next {
      State& s;
      ~Next() { s.next(); }
    } next{*this};
    first.second();
  }

  const std::string label;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;

  std::mutex m;
  std::condition_variable turnChanged;
  std::uint64_t tickets = 0;  // the next body's ticket
  std::uint64_t serving = 0;  // the ticket whose body runs now, or runs next
  std::size_t waiting = 0;    // threads waiting for their turn
  std::deque<std::pair<std::uint64_t, std::function<void()>>> pending;  // submitted, in order
};

namespace {

// The queue whose body this thread runs: always its own on a queue's thread, and the sync
// body's queue on a caller's thread while that body runs.
thread_local const SerialQueue::State* currentQueue = nullptr;

void nameThisThread(const std::string& label) {
#if defined(__APPLE__)
  pthread_setname_np(label.c_str());
#else
  // Linux takes at most 15 characters and refuses longer names outright.
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
#endif
}

}  // namespace

SerialQueue::Turn::Turn(State& s) : s_(s), outer_(currentQueue) {
  {
    std::unique_lock lock(s_.m);
    s_.waitFor(lock, s_.tickets++);
  }
  currentQueue = &s_;
}

SerialQueue::Turn::~Turn() {
  currentQueue = outer_;
  s_.next();
}

SerialQueue::SerialQueue(std::string label) : s_(std::make_shared<State>(std::move(label))) {
  thread_ = std::thread([s = s_] {
    currentQueue = s.get();
    nameThisThread(s->label);
    s->io.run();
    currentQueue = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  s_->guard.reset();
  thread_.join();
}

bool SerialQueue::isCurrent() const {
  return currentQueue == s_.get();
}

void SerialQueue::async(std::function<void()> body) {
  s_->submit(std::move(body));
}

std::function<void()> SerialQueue::inTurn(std::function<void()> body) {
  // Weak: the handler may be held by an I/O object that the queue's own context owns.
  return [weak = std::weak_ptr<State>(s_), body = std::move(body)] {
    if (const auto s = weak.lock()) s->submit(body);
  };
}

asio::io_context& SerialQueue::context() {
  return s_->io;
}

void SerialQueue::failIfCurrent() const {
  if (isCurrent()) {
    std::fprintf(stderr, "sync on serial queue %s from a body of its own would wait forever\n",
                 s_->label.c_str());
    std::abort();
  }
}

}  // namespace tavrin::platform
