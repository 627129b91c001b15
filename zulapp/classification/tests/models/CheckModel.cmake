# Checks a Promela model with spin for a list of settings: generates the
# verifier, compiles it and runs its safety search (assertions and invalid
# end states). Exits 77 (skipped) when spin or a C compiler is missing.
# -DMODEL=<file.pml> -DWORK=<dir> -DSETTINGS="<defines>|<defines>|..."
find_program(SPIN spin)
find_program(CC NAMES cc gcc clang)
if(NOT SPIN OR NOT CC)
  message("SKIP: spin or a C compiler is missing (spin: ${SPIN}, cc: ${CC})")
  cmake_language(EXIT 77)
endif()
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "|" ";" settings "${SETTINGS}")
foreach(setting IN LISTS settings)
  separate_arguments(defines UNIX_COMMAND "${setting}")
  execute_process(COMMAND ${SPIN} -a ${defines} ${MODEL} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "spin -a ${setting}: ${out}")
  endif()
  execute_process(COMMAND ${CC} -O2 -DSAFETY -o pan pan.c WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cc pan.c (${setting}): ${out}")
  endif()
  execute_process(COMMAND ${WORK}/pan -n WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "errors: ([0-9]+)" found "${out}")
  if(NOT found OR NOT CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "${setting}: the search found errors or did not run:\n${out}")
  endif()
  string(REGEX MATCH "([0-9]+) states, stored" stored "${out}")
  message("${setting}: no errors, ${CMAKE_MATCH_1} states")
endforeach()
