# cmake --install: the daemon and the client under the prefix, the manual pages of the daemon
# and the client and the client's bash and zsh completions; on macOS also the LaunchDaemon that
# starts the daemon as root at boot and keeps it running. The virtual AppleSMC is a development
# tool: only `cmake --install <build> --component simulator` installs it.
include(GNUInstallDirs)

install(TARGETS TavrinFanHelper tavrin-fan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT APPLE)
  install(TARGETS tavrin-vsmc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT simulator EXCLUDE_FROM_ALL)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/tavrin-fan.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrin-fan)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/_tavrin-fan
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
foreach(page TavrinFanHelper.8 tavrin-fan.1)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page}
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

if(APPLE)
  set(TAVRIN_LAUNCHDAEMON_DIR "/Library/LaunchDaemons" CACHE PATH
      "Where the LaunchDaemon property list is installed")
  set(TAVRIN_LOG_FILE "/var/log/TavrinFanHelper.log" CACHE FILEPATH
      "Where launchd sends the daemon's standard error")
  # Written at install time so that it names the prefix actually installed to.
  install(CODE "
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(LOG_FILE \"${TAVRIN_LOG_FILE}\")
    set(OUT \"${CMAKE_BINARY_DIR}/packaging/com.tavrin.fanhelper.plist\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/launchdaemon.cmake\")
    file(INSTALL DESTINATION \"${TAVRIN_LAUNCHDAEMON_DIR}\" TYPE FILE FILES \"\${OUT}\")
  ")
endif()
