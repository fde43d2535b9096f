# Shared test helpers.

# zentor_gtest(<target> SOURCES ... LIBS ...): a GoogleTest binary registered with CTest.
function(zentor_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZENTOR_TIME_SCALE=0.01")
endfunction()

# zentor_offscreen_test(<name> COMMAND ... [TIMEOUT <s>]): a program that opens windows, registered
# with CTest to run offscreen with the tests' time scale and a runtime folder of its own (Qt wants
# one that only the user can enter). The time-out defaults to 120 s.
function(zentor_offscreen_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/xdg-runtime)
  file(CHMOD ${PROJECT_BINARY_DIR}/xdg-runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZENTOR_TIME_SCALE=0.01;XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/xdg-runtime")
endfunction()

# zentor_widget_test(<target> SOURCES ... LIBS ... [TIMEOUT <s>]): a widget test binary (GoogleTest
# with one offscreen QApplication, zentor_qt_test_main) registered as one offscreen CTest test.
function(zentor_widget_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE zentor_qt_test_main ${ARG_LIBS} Qt6::Test GTest::gtest GTest::gmock
                        Threads::Threads)
  zentor_offscreen_test(${target} COMMAND ${target} TIMEOUT ${ARG_TIMEOUT})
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
