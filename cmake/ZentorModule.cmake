# zentor_python_module(<Name> SOURCES ... LIBS ...)
# Builds the extension module <Name> for the interpreter the tests use, into one folder of the
# build tree (ZENTOR_PYMOD_DIR) that the tests put on PYTHONPATH. Only PyInit_<Name> is exported.
set(ZENTOR_PYMOD_DIR ${PROJECT_BINARY_DIR}/pymodules CACHE INTERNAL "Folder of the built extension modules")

function(zentor_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${_map} "{ global: PyInit_${name}; local: *; };\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_map}")
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ZENTOR_PYMOD_DIR}
    LINK_DEPENDS ${_map})
endfunction()
