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
  cmake_parse_arguments(ARG "" "DIR" "PYTHONPATH;ENV" ${ARGN})
  if(ZENTOR_FUZZ AND NOT ZENTOR_SANITIZE)
    # A fuzz build links clang's ASan runtime statically into its programs; the interpreter
    # cannot load its instrumented modules. Those runs belong to the normal and sanitizer builds.
    message(STATUS "fuzz build: pytest run ${name} not registered")
    return()
  endif()
  list(APPEND ARG_PYTHONPATH ${PROJECT_SOURCE_DIR}/modules/outside ${PROJECT_SOURCE_DIR}/testing)
  string(REPLACE ";" ":" _pp "${ARG_PYTHONPATH}")
  set(_san "")
  if(ZENTOR_SANITIZE)
    # The interpreter is not built with ASan: its runtime must be loaded first for it to load an
    # instrumented module, and libstdc++ with it (else ASan's __cxa_throw interceptor finds no
    # real function and the first C++ exception aborts). Leak checks would report the
    # interpreter's own lifetime allocations.
    if(NOT ZENTOR_ASAN_PRELOAD)
      set(_preload "")
      foreach(_lib libasan.so libstdc++.so)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_lib}
          OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
          message(FATAL_ERROR "ZENTOR_SANITIZE: ${CMAKE_CXX_COMPILER} has no ${_lib} (got '${_path}')")
        endif()
        list(APPEND _preload "${_path}")
      endforeach()
      string(REPLACE ";" ":" _preload "${_preload}")
      set(ZENTOR_ASAN_PRELOAD "${_preload}" CACHE INTERNAL "Runtimes preloaded into pytest runs of a sanitizer build")
    endif()
    set(_san "LD_PRELOAD=${ZENTOR_ASAN_PRELOAD};ASAN_OPTIONS=detect_leaks=0;")
  endif()
  add_test(NAME ${name}
    COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${ARG_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${_san}PYTHONPATH=${_pp};ZENTOR_TIME_SCALE=0.01;ZENTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZENTOR_BUILD_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}"
    TIMEOUT 900)
endfunction()
