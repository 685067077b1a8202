// Stand-in for <os/log.h>, for the macOS compile check only: the default log object and
// os_log. As in the system's header, os_log takes a string-literal format, which the compiler
// checks against the arguments with the rules of the unified log ("%{public}s").
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_log_s* os_log_t;

extern struct os_log_s _os_log_default;
#define OS_LOG_DEFAULT (&_os_log_default)

void _os_log_checked(os_log_t log, const char* format, ...)
    __attribute__((__format__(__os_log__, 2, 3)));
#define os_log(log, format, ...) _os_log_checked((log), "" format __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
}
#endif
