# Stress and soak tests of the loopback bridge: their own native program, so the Windows suite under
# Wine stays quick; the sanitizer presets build and run it like the unit tests. The soak's count of
# connections is a parameter (CORVANTILE_SOAK_CONNECTIONS, 1,000 when unset); the test command runs
# the full 10,000 as its own test. The check of the shipped listener binds the fixed port 17823.
if(NOT WIN32)
  file(GLOB STRESS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/stress/*.cpp)
  add_executable(corvantile_stress_tests ${STRESS_TEST_SOURCES})
  target_link_libraries(corvantile_stress_tests PRIVATE corvantile_testkit GTest::gtest_main)
  add_test(NAME stress.session_under_publication COMMAND corvantile_stress_tests --gtest_filter=BridgeStress.*)
  add_test(NAME stress.soak_10000_connections COMMAND corvantile_stress_tests --gtest_filter=BridgeSoak.*)
  set_tests_properties(stress.soak_10000_connections PROPERTIES ENVIRONMENT CORVANTILE_SOAK_CONNECTIONS=10000 TIMEOUT 600)
  # Binds the shipped port 17823, under the same lock as the other tests that bind it.
  add_test(NAME stress.shipped_listener COMMAND corvantile_stress_tests --gtest_filter=ShippedListener.*)
  set_tests_properties(stress.shipped_listener PROPERTIES RESOURCE_LOCK ${CORVANTILE_BRIDGE_PORT_LOCK})
endif()
