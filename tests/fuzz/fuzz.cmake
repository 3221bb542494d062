# Registers a bounded run of every fuzz target built in VYR_FUZZ_DIR (the clang build).
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
foreach(entry IN LISTS VYR_FUZZ_TARGETS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh ${VYR_FUZZ_DIR}/fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
