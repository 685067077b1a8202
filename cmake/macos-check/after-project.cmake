# The macOS check, once the compiler is known: the host's include directory, which the
# dependencies' package files name, counts as the compiler's own and so never reaches a command
# line; their headers come from the folder of links that the toolchain file adds instead.
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include /usr/local/include)
