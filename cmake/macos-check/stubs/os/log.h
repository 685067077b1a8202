// Stand-in for <os/log.h>, for the macOS check only: a log object of one's own subsystem and
// os_log, which sends the line to the unified log. os_log takes a string-literal format that
// the compiler checks against the arguments with the rules of the unified log ("%{public}s"),
// packed by clang's os_log builtins into the buffer that libSystem's _os_log_impl takes with
// the format (which stays in the program's image), so that the check's link binds the
// libSystem functions that a build on a Mac binds.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_log_s* os_log_t;
typedef uint8_t os_log_type_t;
#define OS_LOG_TYPE_DEFAULT ((os_log_type_t)0x00)

// The image the format strings belong to, which the linker defines.
extern const char __dso_handle[];

os_log_t os_log_create(const char* subsystem, const char* category);
bool os_log_type_enabled(os_log_t log, os_log_type_t type);
void _os_log_impl(const void* dso, os_log_t log, os_log_type_t type, const char* format,
                  uint8_t* buffer, uint32_t size);

#define os_log_with_type(log, type, format, ...)                                               \
  do {                                                                                         \
    os_log_t os_log_stub_log_ = (log);                                                         \
    os_log_type_t os_log_stub_type_ = (type);                                                  \
    if (os_log_type_enabled(os_log_stub_log_, os_log_stub_type_)) {                            \
      static const char os_log_stub_format_[] = format;                                        \
      uint8_t os_log_stub_buffer_[__builtin_os_log_format_buffer_size(format, ##__VA_ARGS__)]; \
      (void)__builtin_os_log_format(os_log_stub_buffer_, format, ##__VA_ARGS__);               \
      _os_log_impl(__dso_handle, os_log_stub_log_, os_log_stub_type_, os_log_stub_format_,     \
                   os_log_stub_buffer_, sizeof os_log_stub_buffer_);                           \
    }                                                                                          \
  } while (0)
#define os_log(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_DEFAULT, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
