# zentor_fuzz_target(<name> SOURCES ... LIBS ... MAX_LEN <bytes> [SEEDS <dir>]): a libFuzzer program over untrusted
# input, built only with -DZENTOR_FUZZ=ON (clang, checked at the top level), and a CTest run of it
# for ZENTOR_FUZZ_SECONDS. The run starts from the SEEDS folder and keeps what it finds in a
# corpus folder of the build tree, so the source tree is never written; a crashing input lands
# in the same build folder. The harness links libFuzzer; the LIBS it calls carry the coverage
# instrumentation the top level gives everything in a fuzz build. MAX_LEN is the largest input the
# run makes: at least the largest real input the target stands for, so such an input can be whole.
set(ZENTOR_FUZZ_SECONDS 5 CACHE STRING "How long CTest runs each fuzz target")

function(zentor_fuzz_target name)
  if(NOT ZENTOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    message(FATAL_ERROR "zentor_fuzz_target(${name}): MAX_LEN is needed, or every input stops at libFuzzer's 4096 bytes")
  endif()
  # libFuzzer refuses to start on a missing corpus folder; say so here, not in the test run.
  if(ARG_SEEDS AND NOT IS_DIRECTORY "${ARG_SEEDS}")
    message(FATAL_ERROR "zentor_fuzz_target(${name}): no seed folder ${ARG_SEEDS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
  file(MAKE_DIRECTORY ${_corpus})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${ZENTOR_FUZZ_SECONDS} -rss_limit_mb=1024 -timeout=10 -max_len=${ARG_MAX_LEN}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${_corpus} ${ARG_SEEDS})
  # The run itself plus reading the corpus and starting up on a busy machine.
  math(EXPR _limit "${ZENTOR_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${_limit} LABELS fuzz)
endfunction()
