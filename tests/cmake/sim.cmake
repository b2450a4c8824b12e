# The simulator as a script and a browser use it: stopping on signals, and the demo page's whole
# exchange through headless Chromium. Both bind the bridge's fixed port 17823 (and the page's 8787),
# which every scenario test's plug-in binds too, so they run alone.
# scripts/setup installs node, Chromium and tests/browser/node_modules; without them the browser
# test fails and says what is missing.
find_program(CORVANTILE_NODE node)
if(NOT CORVANTILE_NODE)
  set(CORVANTILE_NODE node)
endif()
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
set_tests_properties(${sim_test_prefix}sim_stop_signals PROPERTIES RUN_SERIAL TRUE TIMEOUT 180)

if(WIN32)
  set(stop_signal --stop-signal SIGINT)
endif()
add_test(NAME ${sim_test_prefix}sim_browser_e2e
  COMMAND ${CORVANTILE_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/sim_e2e.mjs
          --screenshot ${CMAKE_BINARY_DIR}/sim-e2e.png ${stop_signal} -- ${sim_command})
set_tests_properties(${sim_test_prefix}sim_browser_e2e PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
