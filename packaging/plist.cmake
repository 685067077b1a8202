# What the launchd property lists share: their text escaped, and a list written for a program
# installed under PREFIX.

# xml_text(OUT VALUE): VALUE with the characters that XML reserves in text escaped.
function(xml_text out value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# tavrin_write_plist(TEMPLATE VAR PROGRAM): writes OUT from TEMPLATE (beside this file), with
# @VAR@ the path of PROGRAM under PREFIX/BINDIR (BINDIR is bin by default). The calling script
# gets PREFIX and OUT with -D (or set before it is included); the other values of its template
# it sets itself.
function(tavrin_write_plist template var program)
  get_filename_component(script "${CMAKE_CURRENT_LIST_FILE}" NAME)
  if(NOT DEFINED PREFIX OR NOT DEFINED OUT)
    message(FATAL_ERROR "${script} needs PREFIX and OUT")
  endif()
  if(NOT DEFINED BINDIR)
    set(BINDIR bin)
  endif()
  xml_text(${var} "${PREFIX}/${BINDIR}/${program}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${template}" "${OUT}" @ONLY)
endfunction()
