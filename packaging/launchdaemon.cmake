# Writes the daemon's LaunchDaemon property list for a daemon installed under PREFIX. Run at
# install time, so that `cmake --install --prefix` is honoured:
#   cmake -DPREFIX=/usr/local [-DBINDIR=bin] [-DLOG_FILE=...] -DOUT=file.plist -P launchdaemon.cmake
if(NOT DEFINED PREFIX OR NOT DEFINED OUT)
  message(FATAL_ERROR "launchdaemon.cmake needs PREFIX and OUT")
endif()
if(NOT DEFINED BINDIR)
  set(BINDIR bin)
endif()
if(NOT DEFINED LOG_FILE)
  set(LOG_FILE /var/log/TavrinFanHelper.log)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/xml_text.cmake")

xml_text(TAVRIN_DAEMON "${PREFIX}/${BINDIR}/TavrinFanHelper")
xml_text(TAVRIN_LOG "${LOG_FILE}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/com.tavrin.fanhelper.plist.in" "${OUT}" @ONLY)
