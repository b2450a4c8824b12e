# A real browser against the bridge: headless Chromium, driven by playwright-core from
# tests/browser/node_modules (scripts/setup installs both), pairs with the bridge host program fifty
# times, sends a plan and reads its status: once against the bridge in the host program itself and
# once against the built library after start-up. In the Windows build both run under Wine, the second
# in corvantile.dll, with the browser on the Linux side.
#
# A third test has Chromium send messages the bridge refuses, of every size, and take a session over
# from a second tab, and checks what the pages see.
#
# The bridge's port 17823 and the page's port 8787 are fixed, so these tests hold the bridge port lock.

add_executable(corvantile_bridge_host ${CMAKE_CURRENT_LIST_DIR}/../browser/bridge_host.cpp)
target_link_libraries(corvantile_bridge_host PRIVATE corvantile_testkit)

find_program(CORVANTILE_NODE node REQUIRED)
set(CORVANTILE_BROWSER_TEST ${CMAKE_CURRENT_LIST_DIR}/../browser/pair_test.mjs)
set(CORVANTILE_CLOSE_TEST ${CMAKE_CURRENT_LIST_DIR}/../browser/close_test.mjs)
set(CORVANTILE_CORE_FIRST_MESSAGES hello,veterans.snapshot,selection.observed,selection.screen)
set(CORVANTILE_CORE_CONTENTS --roster 101,102 --guests 201 --favorites 101)
set(CORVANTILE_CORE_CAPABILITIES
    veterans.snapshot.v1,selection.trainee.v1,selection.parents.v1,selection.parents.rental.v1,selection.observed.v1,selection.screen.v1)

if(WIN32)
  set(wine ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME windows.browser_pairs_with_the_windows_bridge
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_BROWSER_TEST} --rounds 50 --first ${CORVANTILE_CORE_FIRST_MESSAGES}
            --capabilities ${CORVANTILE_CORE_CAPABILITIES} ${CORVANTILE_CORE_CONTENTS} --plan select
            -- ${wine} $<TARGET_FILE:corvantile_bridge_host> core)
  add_test(NAME windows.browser_pairs_with_the_dll
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_BROWSER_TEST} --rounds 50 --first hello,veterans.snapshot,selection.screen
            --roster 101,102 --plan withdraw
            -- ${wine} $<TARGET_FILE:corvantile_bridge_host> library $<TARGET_FILE:corvantile>)
  add_test(NAME windows.browser_sees_the_bridge_close_its_sessions
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_CLOSE_TEST} -- ${wine} $<TARGET_FILE:corvantile_bridge_host> core --log)
  set_tests_properties(windows.browser_pairs_with_the_windows_bridge windows.browser_pairs_with_the_dll
                       windows.browser_sees_the_bridge_close_its_sessions
    PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 300)
else()
  add_test(NAME browser_pairs_with_the_bridge
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_BROWSER_TEST} --rounds 50 --first ${CORVANTILE_CORE_FIRST_MESSAGES}
            --capabilities ${CORVANTILE_CORE_CAPABILITIES} ${CORVANTILE_CORE_CONTENTS} --plan select
            -- $<TARGET_FILE:corvantile_bridge_host> core)
  add_test(NAME browser_pairs_with_the_library
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_BROWSER_TEST} --rounds 50 --first hello,veterans.snapshot,selection.screen
            --roster 101,102 --plan withdraw
            -- $<TARGET_FILE:corvantile_bridge_host> library $<TARGET_FILE:corvantile>)
  add_test(NAME browser_sees_the_bridge_close_its_sessions
    COMMAND ${CORVANTILE_NODE} ${CORVANTILE_CLOSE_TEST} -- $<TARGET_FILE:corvantile_bridge_host> core --log)
  set_tests_properties(browser_pairs_with_the_bridge browser_pairs_with_the_library browser_sees_the_bridge_close_its_sessions
    PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 300)
endif()
add_dependencies(corvantile_bridge_host corvantile)
