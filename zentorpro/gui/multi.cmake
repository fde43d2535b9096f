# Eight-port panel and multiple-burn window: controllers and models (zentor_multi_core, no Qt).
add_library(zentor_multi_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/cell_burn_ctrl_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cell_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/com_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/counter_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gathering_prompter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/grid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/jig_state_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/multi_burn_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pane_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/panel_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/port_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pumped_ui_queue.cpp)
target_include_directories(zentor_multi_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(zentor_multi_core PUBLIC zentor_gui_core)

zentor_gtest(zentor_multi_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/multi_core_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/jig_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/panel_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/multi_burn_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/multi_burn_e2e_test.cpp
  LIBS zentor_multi_core zentor_multi_rig zentor_testing zentor_pkggen)

if(ZENTOR_BENCH)
  # multi_burn_bench: N jig cells burning at once against one (make bench).
  add_executable(multi_burn_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/multi_burn_bench.cpp)
  target_link_libraries(multi_burn_bench PRIVATE zentor_multi_core zentor_multi_rig zentor_testing zentor_pkggen
                        GTest::gtest)
  set_target_properties(multi_burn_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/zentorpro/bench)
  add_dependencies(benchmarks multi_burn_bench)
endif()

# Qt 6 views of the panel and the multiple-burn window.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
set(CMAKE_AUTOMOC ON)
add_library(zentor_multi_qt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/cell_widget.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/close_confirm_dialog.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/eight_port_panel.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/main_controller_owner.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/multiple_burn_window.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/pane_binding.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/include/zgui/qt/qt_multi_burn_launcher.hpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/src/cell_widget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/src/close_confirm_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/src/eight_port_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/src/multiple_burn_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/src/pane_binding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/src/qt_multi_burn_launcher.cpp)
target_link_libraries(zentor_multi_qt PUBLIC zentor_multi_core zentor_gui_qt)

add_executable(zentor_multi_widget_tests ${CMAKE_CURRENT_LIST_DIR}/qt/tests/multi_views_test.cpp)
target_link_libraries(zentor_multi_widget_tests PRIVATE zentor_qt_test_main zentor_multi_qt zentor_multi_rig
                      zentor_testing Qt6::Test GTest::gtest GTest::gmock Threads::Threads)
add_test(NAME zentor_multi_widget_tests COMMAND zentor_multi_widget_tests)
set_tests_properties(zentor_multi_widget_tests PROPERTIES TIMEOUT 120
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZENTOR_TIME_SCALE=0.01;XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/xdg-runtime")

# Pictures of the panel and the multiple-burn window from real runs against simulated boards,
# added to `make screenshots`.
add_executable(zentor_multi_shots ${CMAKE_CURRENT_LIST_DIR}/shots/multi_shots.cpp)
target_link_libraries(zentor_multi_shots PRIVATE zentor_multi_qt zentor_multi_rig zentor_qt_testing zentor_testing
                      zentor_pkggen Qt6::Test GTest::gtest)
add_custom_target(multi_screenshots
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ZENTOR_TIME_SCALE=0.01
          $<TARGET_FILE:zentor_multi_shots> --out ${PROJECT_BINARY_DIR}/screenshots
  DEPENDS zentor_multi_shots
  USES_TERMINAL)
add_dependencies(screenshots multi_screenshots)
add_test(NAME zentor_multi_screenshots COMMAND zentor_multi_shots --out ${PROJECT_BINARY_DIR}/screenshots-test)
set_tests_properties(zentor_multi_screenshots PROPERTIES TIMEOUT 120
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZENTOR_TIME_SCALE=0.01;XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/xdg-runtime")
