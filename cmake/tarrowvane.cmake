# Helpers shared by every subsystem's CMakeLists.

# tv_test(NAME name SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [COST s] [CASES ...])
# One gtest executable, registered as one CTest test with the given labels. COST: its usual run
# time, for a test long enough that ctest -j should start it first on a fresh machine. CASES:
# register instead one CTest test per case, name.case, running the gtest tests whose full name
# holds the case, so that long cases run in parallel.
function(tv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS;CASES" ${ARGN})
  if(TARROWVANE_TEST_SCOPE STREQUAL "unit" AND NOT "unit" IN_LIST T_LABELS)
    return()
  endif()
  if(TARROWVANE_TEST_SCOPE STREQUAL "fuzz")
    return()
  endif()
  if(TARROWVANE_TEST_SCOPE STREQUAL "tsan" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(tests ${T_NAME})
  if(T_CASES)
    set(tests)
    foreach(case ${T_CASES})
      add_test(NAME ${T_NAME}.${case} COMMAND ${T_NAME} --gtest_filter=*${case}*)
      list(APPEND tests ${T_NAME}.${case})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # One locale whatever the machine's: the desktop build takes it from the environment (GTK), and
  # system error texts the tests read follow it.
  set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TV_SOURCE_DIR=${PROJECT_SOURCE_DIR};TV_BINARY_DIR=${PROJECT_BINARY_DIR};LC_ALL=C.UTF-8")
  if(T_COST)
    set_tests_properties(${tests} PROPERTIES COST ${T_COST})
  endif()
endfunction()

# tv_library(name SOURCES ... LIBS ...): a static library whose headers are found as "subsystem/file.h".
function(tv_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
