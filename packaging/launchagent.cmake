# Writes the LaunchAgent that runs `tavrin-fan curve` for a user, for a client installed under
# PREFIX. Run at install time, so that `cmake --install --prefix` is honoured:
#   cmake -DPREFIX=/usr/local [-DBINDIR=bin] -DOUT=file.plist -P launchagent.cmake
if(NOT DEFINED PREFIX OR NOT DEFINED OUT)
  message(FATAL_ERROR "launchagent.cmake needs PREFIX and OUT")
endif()
if(NOT DEFINED BINDIR)
  set(BINDIR bin)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/xml_text.cmake")
xml_text(TAVRIN_CLIENT "${PREFIX}/${BINDIR}/tavrin-fan")
configure_file("${CMAKE_CURRENT_LIST_DIR}/com.tavrin.fan-curve.plist.in" "${OUT}" @ONLY)
