# Chromium pages that flood the bridge with connections it cannot use (a page the browser treats as
# public running a fetch loop, a loopback page starting and cancelling fetches) while the player's
# page sends plans, against the bridge in the host program (under Wine in the Windows build). It
# binds the bridge's port and the pages' ports, so it holds the bridge port lock.
set(CORVANTILE_FLOOD_TEST ${CMAKE_CURRENT_LIST_DIR}/../browser/flood_test.mjs)
if(WIN32)
  add_test(NAME windows.browser_floods_leave_the_session_alone
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_FLOOD_TEST} -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:corvantile_bridge_host> core --log)
  set_tests_properties(windows.browser_floods_leave_the_session_alone
    PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 180)
else()
  add_test(NAME browser_floods_leave_the_session_alone
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_FLOOD_TEST} -- $<TARGET_FILE:corvantile_bridge_host> core --log)
  set_tests_properties(browser_floods_leave_the_session_alone
    PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 180)
endif()
