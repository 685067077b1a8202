#include "platform/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <os/log.h>
#endif

namespace tavrin::platform {

namespace {

const char* processName() {
#if defined(__APPLE__)
  return getprogname();
#else
  return program_invocation_short_name;
#endif
}

std::string formatLogLine(std::string_view line) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[64];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, ".%03d ", static_cast<int>(millis));

  std::string out;
  out.reserve(n + line.size() + 64);
  out.append(stamp, n);
  out.append(prefix);
  out.append(processName());
  out.push_back('[');
  out.append(std::to_string(getpid()));
  out.append("] ");
  out.append(line);
  out.push_back('\n');
  return out;
}

#if defined(__APPLE__)
// `log stream --predicate 'subsystem == "com.tavrin.fanhelper"'` shows every line.
os_log_t unifiedLog() {
  static const os_log_t daemon = os_log_create("com.tavrin.fanhelper", "daemon");
  return daemon;
}
#endif

}  // namespace

void log(std::string_view line) {
  const std::string out = formatLogLine(line);
  // One write keeps lines from different threads whole; a short write only finishes the rest.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
#if defined(__APPLE__)
  // Public, so that the unified log shows the line rather than "<private>".
  const std::string text(line);
  os_log(unifiedLog(), "%{public}s", text.c_str());
#endif
}

}  // namespace tavrin::platform
