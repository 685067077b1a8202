# cmake --install: the daemon and the client under the prefix, the manual pages of the daemon
# and the client, the client's bash and zsh completions, and in share/tavrin-fanhelper the
# LaunchAgent that runs a user's fan curve with an example curve file; on macOS also the
# LaunchDaemon that starts the daemon as root at boot and keeps it running, a newsyslog rule
# that rotates its log file, and share/tavrin-fanhelper/uninstall.sh, which removes all of it
# again. The virtual AppleSMC is a development tool: only `cmake --install <build> --component
# simulator` installs it.
include(GNUInstallDirs)

# On by default on macOS; the tests turn it on elsewhere to install (into a DESTDIR) what a Mac
# gets. A Homebrew formula turns it off: Homebrew runs the daemon as its own service.
option(TAVRIN_MACOS_INSTALL "Install the LaunchDaemon, its newsyslog rule and uninstall.sh"
       ${APPLE})

install(TARGETS TavrinFanHelper tavrin-fan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT APPLE)
  install(TARGETS tavrin-vsmc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT simulator EXCLUDE_FROM_ALL)
endif()

# Homebrew's shells read bash completions from etc/bash_completion.d under its prefix (both
# bash-completion releases and the plain loop of Homebrew's instructions), everyone else's from
# share/bash-completion/completions. The prefix is only known at install time: a prefix is
# Homebrew's when it is /opt/homebrew or holds bin/brew.
set(TAVRIN_BASH_COMPLETION_DIR "" CACHE STRING
    "Where the bash completion goes under the prefix (empty: chosen for the prefix at install)")
install(CODE "
  set(dir \"${TAVRIN_BASH_COMPLETION_DIR}\")
  if(dir STREQUAL \"\")
    set(dir \"${CMAKE_INSTALL_DATADIR}/bash-completion/completions\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/opt/homebrew\" OR EXISTS \"\${CMAKE_INSTALL_PREFIX}/bin/brew\")
      set(dir etc/bash_completion.d)
    endif()
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${dir}\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/packaging/completions/tavrin-fan.bash\" RENAME tavrin-fan)
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/_tavrin-fan
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
foreach(page TavrinFanHelper.8 tavrin-fan.1)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page}
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The LaunchAgent that runs a user's curve (`tavrin-fan curve --config`), and an example of its
# file, for the user to copy into place: under share/, since each user loads it for themselves.
# Written at install time so that it names the client under the prefix actually installed to.
install(CODE "
  set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(OUT \"${CMAKE_BINARY_DIR}/packaging/com.tavrin.fan-curve.plist\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/launchagent.cmake\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tavrin-fanhelper\"
       TYPE FILE FILES \"\${OUT}\")
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/curve.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin-fanhelper)

if(TAVRIN_MACOS_INSTALL)
  set(TAVRIN_LAUNCHDAEMON_DIR "/Library/LaunchDaemons" CACHE PATH
      "Where the LaunchDaemon property list is installed")
  set(TAVRIN_NEWSYSLOG_DIR "/etc/newsyslog.d" CACHE PATH
      "Where the newsyslog rule for the daemon's log file is installed")
  set(TAVRIN_LOG_FILE "/var/log/TavrinFanHelper.log" CACHE FILEPATH
      "Where launchd sends the daemon's standard error")
  if(TAVRIN_LOG_FILE MATCHES "[ \t]")
    message(FATAL_ERROR "newsyslog cannot rotate a log file whose path holds a blank: "
                        "${TAVRIN_LOG_FILE}")
  endif()
  # Written at install time so that it names the prefix actually installed to.
  install(CODE "
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(LOG_FILE \"${TAVRIN_LOG_FILE}\")
    set(OUT \"${CMAKE_BINARY_DIR}/packaging/com.tavrin.fanhelper.plist\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/launchdaemon.cmake\")
    file(INSTALL DESTINATION \"${TAVRIN_LAUNCHDAEMON_DIR}\" TYPE FILE FILES \"\${OUT}\")
  ")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/com.tavrin.fanhelper.conf.in
                 ${CMAKE_BINARY_DIR}/packaging/com.tavrin.fanhelper.conf @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/com.tavrin.fanhelper.conf
          DESTINATION ${TAVRIN_NEWSYSLOG_DIR})
  # Last, so that it lists every file that this install wrote, itself included.
  install(CODE "
    set(SCRIPT \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tavrin-fanhelper/uninstall.sh\")
    set(MANIFEST \"\${CMAKE_INSTALL_MANIFEST_FILES}\")
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(LAUNCHDAEMON_DIR \"${TAVRIN_LAUNCHDAEMON_DIR}\")
    set(NEWSYSLOG_DIR \"${TAVRIN_NEWSYSLOG_DIR}\")
    set(VERSION \"${PROJECT_VERSION}\")
    set(OUT \"${CMAKE_BINARY_DIR}/packaging/uninstall.sh\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tavrin-fanhelper\"
         TYPE PROGRAM FILES \"\${OUT}\")
  ")
endif()
