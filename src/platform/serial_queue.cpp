#include "platform/serial_queue.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>

namespace tavrin::platform {

namespace {

// The queue whose thread this is; nothing on other threads.
thread_local const SerialQueue* currentQueue = nullptr;

void nameThisThread(const std::string& label) {
#if defined(__APPLE__)
  pthread_setname_np(label.c_str());
#else
  // Linux takes at most 15 characters and refuses longer names outright.
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
#endif
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), guard_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    currentQueue = this;
    nameThisThread(label_);
    io_.run();
    currentQueue = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  if (isCurrent()) {
    // Joining itself would hang or throw; a body that drops its own queue is a bug.
    std::fprintf(stderr, "serial queue %s destroyed from its own thread\n", label_.c_str());
    std::abort();
  }
  guard_.reset();
  thread_.join();
}

bool SerialQueue::isCurrent() const {
  return currentQueue == this;
}

void SerialQueue::async(std::function<void()> body) {
  asio::post(io_, std::move(body));
}

void SerialQueue::assertNotCurrent() const {
#ifndef NDEBUG
  if (isCurrent()) {
    std::fprintf(stderr, "sync on serial queue %s from its own thread would wait forever\n",
                 label_.c_str());
    std::abort();
  }
#endif
}

}  // namespace tavrin::platform
