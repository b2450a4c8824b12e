# The simulator as a script and a browser use it: stopping on signals, and the demo page's whole
# exchange through headless Chromium (scripts/setup installs node, Chromium and playwright-core).
# Both bind the bridge's fixed port 17823 and the page's 8787, so they hold the bridge port lock.
find_program(CORVANTILE_NODE node REQUIRED)
find_program(CORVANTILE_BASH bash REQUIRED)

if(WIN32)
  set(sim_command ${CMAKE_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:corvantile-sim>)
  set(sim_signals INT)  # Wine ends a program at once on SIGTERM
  set(sim_test_prefix windows.)
else()
  set(sim_command $<TARGET_FILE:corvantile-sim>)
  set(sim_signals "INT TERM")
  set(sim_test_prefix "")
endif()

add_test(NAME ${sim_test_prefix}sim_stop_signals
  COMMAND ${CORVANTILE_BASH} ${CMAKE_SOURCE_DIR}/tests/sim/stop_signals.sh ${sim_signals} ${sim_command})
set_tests_properties(${sim_test_prefix}sim_stop_signals PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 180)
if(WIN32)
  # scripts/sim --dll hands SIGTERM to the program as the Ctrl-C it stops cleanly on (the build it
  # starts with finds nothing to do here).
  add_test(NAME windows.sim_script_stops_on_term
    COMMAND ${CORVANTILE_BASH} ${CMAKE_SOURCE_DIR}/tests/sim/stop_signals.sh TERM ${CMAKE_SOURCE_DIR}/scripts/sim --dll)
  set_tests_properties(windows.sim_script_stops_on_term PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 180)
endif()

if(WIN32)
  set(stop_signal --stop-signal SIGINT)
endif()

add_test(NAME ${sim_test_prefix}sim_browser_e2e
  COMMAND ${CORVANTILE_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/sim_e2e.mjs
          --screenshot ${CMAKE_BINARY_DIR}/sim-e2e.png --page-source ${CMAKE_BINARY_DIR}/sim-page ${stop_signal}
          -- ${sim_command})
set_tests_properties(${sim_test_prefix}sim_browser_e2e PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 180)

# The example companion in the simulator (natively the .so, on Windows the .dll under Wine).
add_test(NAME ${sim_test_prefix}sim_example_companion
  COMMAND ${CORVANTILE_BASH} ${CMAKE_SOURCE_DIR}/tests/sim/example_companion.sh
          $<TARGET_FILE:corvantile_example_companion> ${sim_command})
set_tests_properties(${sim_test_prefix}sim_example_companion PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK} TIMEOUT 180)
