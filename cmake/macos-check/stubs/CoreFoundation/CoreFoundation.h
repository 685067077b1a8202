// Stand-in for the CoreFoundation umbrella header, for the macOS check only: the
// dictionary types that IOKit's matching calls pass.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

#ifdef __cplusplus
}
#endif
