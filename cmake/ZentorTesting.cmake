# Shared test helpers.

# zentor_gtest(<target> SOURCES ... LIBS ...): a GoogleTest binary registered with CTest.
function(zentor_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZENTOR_TIME_SCALE=0.01")
endfunction()

# zentor_pytest(<name> DIR <tests dir> [PYTHONPATH ...] [ENV ...]): a pytest run under CTest.
function(zentor_pytest name)
  cmake_parse_arguments(ARG "" "DIR" "PYTHONPATH;ENV;DEPENDS" ${ARGN})
  list(APPEND ARG_PYTHONPATH ${PROJECT_SOURCE_DIR}/modules/outside ${PROJECT_SOURCE_DIR}/testing)
  string(REPLACE ";" ":" _pp "${ARG_PYTHONPATH}")
  add_test(NAME ${name}
    COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${ARG_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${_pp};ZENTOR_TIME_SCALE=0.01;ZENTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZENTOR_BUILD_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}"
    TIMEOUT 900)
endfunction()
