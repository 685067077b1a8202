# Writes the daemon's LaunchDaemon property list for a daemon installed under PREFIX. Run at
# install time, so that `cmake --install --prefix` is honoured:
#   cmake -DPREFIX=/usr/local [-DBINDIR=bin] [-DLOG_FILE=...] -DOUT=file.plist -P launchdaemon.cmake
if(NOT DEFINED LOG_FILE)
  set(LOG_FILE /var/log/TavrinFanHelper.log)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/plist.cmake")

xml_text(TAVRIN_LOG "${LOG_FILE}")
tavrin_write_plist(com.tavrin.fanhelper.plist.in TAVRIN_DAEMON TavrinFanHelper)
