# The macOS check: configures the project as a build for macOS on Apple silicon, with
# Zig's clang as the compiler (scripts/macos-check.sh writes TAVRIN_ZIG_CXX, a wrapper that
# runs `zig c++ -target aarch64-macos`).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_CXX_COMPILER ${TAVRIN_ZIG_CXX})
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
# The frameworks as find_library finds them on a Mac, here as text-based stubs that export
# only what the daemon calls; CMake links each as -F<dir> -framework <name>.
set(TAVRIN_IOKIT ${CMAKE_CURRENT_LIST_DIR}/frameworks/IOKit.framework CACHE FILEPATH "" FORCE)
set(TAVRIN_COREFOUNDATION ${CMAKE_CURRENT_LIST_DIR}/frameworks/CoreFoundation.framework
    CACHE FILEPATH "" FORCE)

# Every compile sees the framework stand-ins and, of this machine's headers, only those of the
# header-only dependencies (linked into TAVRIN_CHECK_DEPS by the script): never Linux's C
# library headers, which Darwin's own replace.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/stubs ${TAVRIN_CHECK_DEPS})
# The dependencies' package files name this machine's include directory; it is left out of the
# command lines (see after-project.cmake).
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/after-project.cmake)
# try_compile projects read this file again and need the same two paths.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_ZIG_CXX TAVRIN_CHECK_DEPS)
