# Writes uninstall.sh for the files an install wrote. Run at the end of the install:
#   cmake -DSCRIPT=<where uninstall.sh goes> -DINSTALLED=<the install's manifest>
#         -DVERSION=<release> -DOUT=uninstall.sh -P uninstall.cmake
# The manifest is CMake's own list of what it installed (the paths without DESTDIR), so that
# the script removes exactly that, and then itself.
if(NOT DEFINED SCRIPT OR NOT DEFINED VERSION OR NOT DEFINED OUT)
  message(FATAL_ERROR "uninstall.cmake needs SCRIPT, VERSION and OUT")
endif()
set(files ${INSTALLED} "${SCRIPT}")
list(REMOVE_DUPLICATES files)
foreach(path IN LISTS files)
  if(path MATCHES "\n")
    message(FATAL_ERROR "uninstall.sh cannot name a path with a line break: ${path}")
  endif()
endforeach()
list(JOIN files "\n" TAVRIN_INSTALLED)
configure_file("${CMAKE_CURRENT_LIST_DIR}/uninstall.sh.in" "${OUT}" @ONLY)
