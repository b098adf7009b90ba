# tov_module(NAME name SOURCES ... DEPS ... [TESTS ...])
# Builds one static library tov_<name> with the alias tov::<name>, and,
# when tests are on, one gtest binary tov_<name>_test from TESTS.
function(tov_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(tov_${M_NAME} STATIC ${M_SOURCES})
  add_library(tov::${M_NAME} ALIAS tov_${M_NAME})
  target_include_directories(tov_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tov_${M_NAME} PUBLIC ${M_DEPS})
  if(TOLVANE_BUILD_TESTS AND M_TESTS)
    add_executable(tov_${M_NAME}_test ${M_TESTS})
    target_link_libraries(tov_${M_NAME}_test PRIVATE tov::${M_NAME} ${M_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(tov_${M_NAME}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${M_NAME})
  endif()
endfunction()
