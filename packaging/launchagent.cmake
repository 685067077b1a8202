# Writes the LaunchAgent that runs `tavrin-fan curve` for a user, for a client installed under
# PREFIX. Run at install time, so that `cmake --install --prefix` is honoured:
#   cmake -DPREFIX=/usr/local [-DBINDIR=bin] -DOUT=file.plist -P launchagent.cmake
include("${CMAKE_CURRENT_LIST_DIR}/plist.cmake")
tavrin_write_plist(com.tavrin.fan-curve.plist.in TAVRIN_CLIENT tavrin-fan)
