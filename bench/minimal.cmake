# The minimal epoll server: the kernel's loopback limit as a contender beside nginx.
add_executable(minimal_server ${CMAKE_CURRENT_LIST_DIR}/minimal_server.cpp)
