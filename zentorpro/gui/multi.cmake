# Eight-port panel and multiple-burn window: controllers and models (zentor_multi_core, no Qt).
add_library(zentor_multi_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/burn_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cell_burn_ctrl_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cell_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/com_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/grid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/jig_state_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/multi_burn_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/panel_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/time_stamp.cpp)
target_include_directories(zentor_multi_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(zentor_multi_core PUBLIC zentor_gui_core)

zentor_gtest(zentor_multi_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/multi_core_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/jig_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/panel_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/multi_burn_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/multi_burn_e2e_test.cpp
  LIBS zentor_multi_core zentor_testing zentor_pkggen)
target_include_directories(zentor_multi_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests
  ${PROJECT_SOURCE_DIR}/zentorpro/engine/tests)
target_compile_definitions(zentor_multi_tests PRIVATE ZENTOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
