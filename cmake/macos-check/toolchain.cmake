# The macOS compile check: configures the project as a build for macOS on Apple silicon, with
# Zig's clang as the compiler (scripts/macos-check.sh writes TAVRIN_ZIG_CXX, a wrapper that
# runs `zig c++ -target aarch64-macos`). Only objects are built: the frameworks are not here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_CXX_COMPILER ${TAVRIN_ZIG_CXX})
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
# The frameworks are only linked, and the check links nothing.
set(TAVRIN_IOKIT "-framework IOKit" CACHE STRING "")
set(TAVRIN_COREFOUNDATION "-framework CoreFoundation" CACHE STRING "")

# Every compile sees the framework stand-ins and, of this machine's headers, only those of the
# header-only dependencies (linked into TAVRIN_CHECK_DEPS by the script): never Linux's C
# library headers, which Darwin's own replace.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/stubs ${TAVRIN_CHECK_DEPS})
# The dependencies' package files name this machine's include directory; it is left out of the
# command lines (see after-project.cmake).
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/after-project.cmake)
# try_compile projects read this file again and need the same two paths.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_ZIG_CXX TAVRIN_CHECK_DEPS)
