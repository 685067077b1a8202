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

  // Queues an async body and has the queue's thread run the oldest one: one run per body, so
  // the order of the posts does not matter.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the copy is the hold
  static void submit(std::shared_ptr<State> s, std::function<void()> body) {
    // `s` is the submitter's own hold: the body may drop the queue before the post returns.
    {
      std::lock_guard lock(s->m);
      s->pending.emplace_back(s->tickets++, std::move(body));
    }
    asio::post(s->io, [raw = s.get()] { raw->runOldest(); });
  }

  // On the queue's thread, which holds the state.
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
  std::deque<std::pair<std::uint64_t, std::function<void()>>> pending;  // async, in order
};

namespace {

// The queue whose thread this is; nothing on other threads.
thread_local const SerialQueue::State* threadQueue = nullptr;

void nameThisThread(const std::string& label) {
#if defined(__APPLE__)
  pthread_setname_np(label.c_str());
#else
  // Linux takes at most 15 characters and refuses longer names outright.
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
#endif
}

}  // namespace

thread_local const SerialQueue::Turn* SerialQueue::innermostTurn_ = nullptr;

SerialQueue::Turn::Turn(const std::shared_ptr<State>& s) : s_(s), outer_(innermostTurn_) {
  {
    std::unique_lock lock(s_->m);
    s_->waitFor(lock, s_->tickets++);
  }
  innermostTurn_ = this;
}

SerialQueue::Turn::~Turn() {
  innermostTurn_ = outer_;
  s_->next();
}

SerialQueue::SerialQueue(std::string label) : s_(std::make_shared<State>(std::move(label))) {
  thread_ = std::thread([s = s_] {
    threadQueue = s.get();
    nameThisThread(s->label);
    s->io.run();
    threadQueue = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  s_->guard.reset();
  if (isCurrent()) {
    // Joining would wait for this very body: the thread runs what is left, then ends, and
    // takes the state with it.
    thread_.detach();
  } else {
    thread_.join();
  }
}

const std::string& SerialQueue::label() const {
  return s_->label;
}

bool SerialQueue::isCurrent() const {
  if (threadQueue == s_.get()) return true;
  for (const Turn* t = innermostTurn_; t != nullptr; t = t->outer_) {
    if (t->s_ == s_) return true;
  }
  return false;
}

void SerialQueue::async(std::function<void()> body) {
  State::submit(s_, std::move(body));
}

std::function<void()> SerialQueue::inTurn(std::function<void()> body) {
  // Weak: the handler may be held by an I/O object that the queue's own context owns.
  return [weak = std::weak_ptr<State>(s_), body = std::move(body)] {
    if (const auto s = weak.lock()) State::submit(s, body);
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
