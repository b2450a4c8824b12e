# The WebSocket conformance table runs its well-formed rows through a Python client library that
# lives beside the test.
target_compile_definitions(corvantile_unit_tests PRIVATE CORVANTILE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
