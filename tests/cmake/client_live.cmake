# The client library (clients/js) against the real plug-in while its bridge comes and goes, in
# headless Chromium and in Node with its own WebSocket: pairing right after close(), a connect()
# while reconnecting, nothing listening, the opt-in retry. The bridge host of browser.cmake runs
# the built library; in the Windows build under Wine, the DLL, with the browser on the Linux side.
# It binds the bridge's port 17823 and the page's 8787, so it holds the bridge port lock.
find_program(CORVANTILE_NODE node REQUIRED)
set(client_live_test ${CMAKE_CURRENT_LIST_DIR}/../browser/client_live_test.mjs)
if(WIN32)
  add_test(NAME windows.client_library_with_the_dll
    COMMAND ${CORVANTILE_NODE} ${client_live_test}
            -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:corvantile_bridge_host> library $<TARGET_FILE:corvantile>)
  set(client_live_name windows.client_library_with_the_dll)
else()
  add_test(NAME client_library_with_the_library
    COMMAND ${CORVANTILE_NODE} ${client_live_test}
            -- $<TARGET_FILE:corvantile_bridge_host> library $<TARGET_FILE:corvantile>)
  set(client_live_name client_library_with_the_library)
endif()
set_tests_properties(${client_live_name} PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 300)
