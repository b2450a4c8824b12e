# The client library for web pages (clients/js): its TypeScript declarations are checked against a
# typed use of every event and call, with the TypeScript of tests/browser's lock file (scripts/setup
# installs it). The declarations are the same on every platform, so the native preset checks them.
find_program(CORVANTILE_NODE node REQUIRED)
if(NOT WIN32 AND NOT CORVANTILE_SANITIZE)
  add_test(NAME client_declarations
    COMMAND ${CORVANTILE_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/node_modules/typescript/bin/tsc --noEmit --strict
            -p ${CMAKE_SOURCE_DIR}/tests/client/tsconfig.json)
endif()
