# The device tests talk to real sound servers: a private JACK server (dummy driver) and a private
# PulseAudio server (two null sinks), started once per test run as CTest fixtures and stopped after
# the last device test. Each build folder names its own servers, so parallel runs never meet.
if(NOT TARGET ostrel_device_tests)
  return()
endif()

string(MD5 _ostrel_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_ostrel_build_hash}" 0 12 _ostrel_build_hash)
set(OSTREL_SOUND_DIR "${CMAKE_CURRENT_BINARY_DIR}/sound-servers")
set(OSTREL_JACK_SERVER "ostrel-${_ostrel_build_hash}")
set(_ostrel_sound_script "${CMAKE_CURRENT_SOURCE_DIR}/support/sound_servers.sh")

add_test(NAME sound_servers_start
  COMMAND bash ${_ostrel_sound_script} start ${OSTREL_SOUND_DIR} ${OSTREL_JACK_SERVER})
add_test(NAME sound_servers_stop
  COMMAND bash ${_ostrel_sound_script} stop ${OSTREL_SOUND_DIR} ${OSTREL_JACK_SERVER})
set_tests_properties(sound_servers_start PROPERTIES FIXTURES_SETUP sound_servers LABELS device TIMEOUT 60)
set_tests_properties(sound_servers_stop PROPERTIES FIXTURES_CLEANUP sound_servers LABELS device TIMEOUT 60)

# The device tests are discovered when CTest runs; this file, read by CTest after the discovery,
# hands them the fixture and the servers' addresses. libjack keeps what it allocated for a client
# whose server died, so LeakSanitizer forgives libjack in the JACK suites (named Jack...) only. The
# PulseAudio suites (named ...Pulse...) play into the same two sinks and listen to their monitors,
# where each would hear the others: they run one at a time. The JACK servers of a machine share
# one table of servers and shared memory: a test that starts, kills or freezes a server of its own
# (the JACK suites, the outage suites) has made clients that other tests opened at the same moment
# on other servers fail, so those suites run one at a time too.
set(_ostrel_device_env
  "JACK_DEFAULT_SERVER=${OSTREL_JACK_SERVER};JACK_NO_START_SERVER=1;PULSE_SERVER=unix:${OSTREL_SOUND_DIR}/pulse/pulse/native;OSTREL_SOUND_SERVERS=${OSTREL_SOUND_DIR}")
set(_ostrel_jack_env
  "${_ostrel_device_env};LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/device_tests.lsan")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/device_test_properties.cmake" "
foreach(_test IN LISTS ostrel_device_tests_TESTS)
  if(_test MATCHES \"^Jack\")
    set_tests_properties(\${_test} PROPERTIES FIXTURES_REQUIRED sound_servers ENVIRONMENT \"${_ostrel_jack_env}\")
  elseif(_test MATCHES \"Pulse\")
    set_tests_properties(\${_test} PROPERTIES FIXTURES_REQUIRED sound_servers ENVIRONMENT \"${_ostrel_device_env}\"
      RESOURCE_LOCK ostrel_pulse_sinks)
  else()
    set_tests_properties(\${_test} PROPERTIES FIXTURES_REQUIRED sound_servers ENVIRONMENT \"${_ostrel_device_env}\")
  endif()
  if(_test MATCHES \"^(Jack|ServerOutageTest)\")
    set_tests_properties(\${_test} PROPERTIES RESOURCE_LOCK ostrel_jack)
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  "${CMAKE_CURRENT_BINARY_DIR}/device_test_properties.cmake")
