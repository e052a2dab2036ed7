# Writes OUT with `#define VARLOX_COMMIT "<7 hex digits>"` for the commit the
# source tree at SRC is checked out at, or "unknown" when SRC is not the top
# of a git checkout (an unpacked source archive). Rewrites the file only when
# the text changes, so an unchanged commit recompiles nothing.
set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE rc1 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE sha RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc1 EQUAL 0 AND rc2 EQUAL 0)
    get_filename_component(top_real "${top}" REALPATH)
    get_filename_component(src_real "${SRC}" REALPATH)
    if(top_real STREQUAL src_real AND sha MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${sha}" 0 7 commit)
    endif()
  endif()
endif()
set(content "#define VARLOX_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
