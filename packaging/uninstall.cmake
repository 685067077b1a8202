# Writes uninstall.sh for the files an install wrote. Run at the end of the install:
#   cmake -DSCRIPT=<where uninstall.sh goes> -DMANIFEST=<what the install wrote>
#         -DPREFIX=<the prefix> -DLAUNCHDAEMON_DIR=<dir> -DNEWSYSLOG_DIR=<dir>
#         -DVERSION=<release> -DOUT=uninstall.sh -P uninstall.cmake
# MANIFEST is CMake's own record of what it installed so far (the paths without DESTDIR, each
# joined to the next by ";"), taken as text: a path may hold ";", "[", blanks or line breaks,
# so it is never read as a CMake list. Every path lies under one of the install's own folders
# (the prefix, LAUNCHDAEMON_DIR, NEWSYSLOG_DIR), and the names below them hold no ";": that
# tells where each one ends.
foreach(var SCRIPT MANIFEST PREFIX LAUNCHDAEMON_DIR NEWSYSLOG_DIR VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "uninstall.cmake needs ${var}")
  endif()
endforeach()

# The script's own quoting: each path on one line, in printf's %b escapes. Every backslash
# doubled, a line break as \n, a quote as \0047, so that it also sits in single quotes.
function(tavrin_escape text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "'" "\\0047" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The folder of the install's own that `text` starts with at `pos` (the longest one, followed
# by "/"), in `out`; empty when there is none.
function(tavrin_root_at text pos out)
  set(found "")
  set(found_length 0)
  foreach(var PREFIX LAUNCHDAEMON_DIR NEWSYSLOG_DIR)
    set(root "${${var}}")
    string(REGEX REPLACE "/+$" "" root "${root}")
    string(LENGTH "${root}/" length)
    string(SUBSTRING "${text}" ${pos} ${length} head)
    if(head STREQUAL "${root}/" AND length GREATER found_length)
      set(found "${root}")
      set(found_length ${length})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(text "${MANIFEST}")
string(LENGTH "${text}" total)
set(pos 0)
set(lines "")
set(seen "\n")
set(count 0)
while(pos LESS total)
  tavrin_root_at("${text}" ${pos} root)
  if(root STREQUAL "")
    string(SUBSTRING "${text}" ${pos} -1 rest)
    message(FATAL_ERROR "uninstall.sh: an installed path lies outside the install's folders: "
                        "${rest}")
  endif()
  string(LENGTH "${root}/" length)
  math(EXPR start "${pos} + ${length}")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" ";" end)
  if(end LESS 0)
    string(LENGTH "${rest}" end)
  endif()
  string(SUBSTRING "${rest}" 0 ${end} name)
  tavrin_escape("${root}/${name}" line)
  # Each path once: a file installed twice is removed once.
  string(FIND "${seen}" "\n${line}\n" known)
  if(known LESS 0)
    string(APPEND lines "${line}\n")
    string(APPEND seen "${line}\n")
    math(EXPR count "${count} + 1")
  endif()
  math(EXPR pos "${start} + ${end} + 1")
endwhile()
tavrin_escape("${SCRIPT}" line)  # last: it removes itself
string(FIND "${seen}" "\n${line}\n" known)
if(known LESS 0)
  string(APPEND lines "${line}\n")
endif()
string(REGEX REPLACE "\n$" "" TAVRIN_INSTALLED "${lines}")

string(REGEX REPLACE "/+$" "" root "${PREFIX}")
tavrin_escape("${root}" TAVRIN_PREFIX)
string(REGEX REPLACE "/+$" "" root "${LAUNCHDAEMON_DIR}")
tavrin_escape("${root}" TAVRIN_LAUNCHDAEMON_DIR)
string(REGEX REPLACE "/+$" "" root "${NEWSYSLOG_DIR}")
tavrin_escape("${root}" TAVRIN_NEWSYSLOG_DIR)
configure_file("${CMAKE_CURRENT_LIST_DIR}/uninstall.sh.in" "${OUT}" @ONLY)
