# The client library for web pages (clients/js): its reconnection, reports, plan checks and errors
# against a scripted bridge in Node; its TypeScript declarations are checked against a typed use of
# every event and call, with the DOM library and with Node's types instead, with the TypeScript and
# @types/node of tests/browser's lock file (scripts/setup installs them); and its package is packed,
# installed into an empty project and checked there. And every example of docs/protocol.md is made again from a simulator run and
# compared with the document. Both are the same on every platform, so the native preset runs them.
find_program(CORVANTILE_NODE node REQUIRED)
if(NOT WIN32 AND NOT CORVANTILE_SANITIZE)
  add_test(NAME client_library COMMAND ${CORVANTILE_NODE} --test ${CMAKE_SOURCE_DIR}/tests/client/client_test.mjs)
  add_test(NAME client_declarations
    COMMAND ${CORVANTILE_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/node_modules/typescript/bin/tsc --noEmit --strict
            -p ${CMAKE_SOURCE_DIR}/tests/client/tsconfig.json)
  add_test(NAME client_declarations_with_node_types
    COMMAND ${CORVANTILE_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/node_modules/typescript/bin/tsc --noEmit --strict
            -p ${CMAKE_SOURCE_DIR}/tests/client/tsconfig.node.json)
  add_test(NAME client_package COMMAND ${CORVANTILE_NODE} --test ${CMAKE_SOURCE_DIR}/tests/client/package_test.mjs)
  set_tests_properties(client_package PROPERTIES TIMEOUT 120)
  add_test(NAME protocol_doc_examples
    COMMAND ${CORVANTILE_NODE} ${CMAKE_SOURCE_DIR}/tools/docs/protocol_examples.mjs --check ${CMAKE_SOURCE_DIR}/docs/protocol.md
            -- $<TARGET_FILE:corvantile-sim>)
  set_tests_properties(protocol_doc_examples PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 120)
endif()
