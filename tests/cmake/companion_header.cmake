# The public companion header compiled as C: a C translation unit linked into the unit tests.
if(NOT CMAKE_SCRIPT_MODE_FILE AND TARGET corvantile_unit_tests)
  set(CORVANTILE_COMPANION_HEADER_C ${CMAKE_SOURCE_DIR}/tests/unit/selection/companion_header.c)
  target_sources(corvantile_unit_tests PRIVATE ${CORVANTILE_COMPANION_HEADER_C})
  set_source_files_properties(${CORVANTILE_COMPANION_HEADER_C} PROPERTIES
    COMPILE_OPTIONS "-std=c99;-Wall;-Wextra;-pedantic-errors;-Werror")
endif()
