// Stand-in for IOKit's IOMessage.h, for the macOS check only: the system power
// messages the daemon handles. Like IOKit's own, they are signed int constants.
#pragma once

#define kIOMessageCanSystemSleep (-536870288)     /* 0xE0000270 */
#define kIOMessageSystemWillSleep (-536870272)    /* 0xE0000280 */
#define kIOMessageSystemHasPoweredOn (-536870144) /* 0xE0000300 */
