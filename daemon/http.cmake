# http area: command line, control API, JSON writer, HTTP server, main.
target_sources(vantelmoor_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_events.cpp)

add_executable(vantelmoor-daemon ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vantelmoor-daemon PRIVATE vantelmoor_daemon)

if(VANTELMOOR_TESTS)
  foreach(t cli_test json_writer_test handler_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_link_libraries(${t} PRIVATE vantelmoor_daemon GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${t})
  endforeach()

  # The blocking-call pool: threads, gates and hand-offs.
  add_executable(http_server_test ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp)
  target_link_libraries(http_server_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  gtest_discover_tests(http_server_test PROPERTIES LABELS concurrency)

  # Runs the real daemon binary and talks HTTP to it over loopback sockets.
  add_executable(daemon_process_test ${CMAKE_CURRENT_LIST_DIR}/daemon_process_test.cpp)
  target_link_libraries(daemon_process_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  target_compile_definitions(daemon_process_test PRIVATE
    VANTELMOOR_DAEMON_PATH="$<TARGET_FILE:vantelmoor-daemon>")
  add_dependencies(daemon_process_test vantelmoor-daemon)
  gtest_discover_tests(daemon_process_test PROPERTIES LABELS concurrency TIMEOUT 120)

  # Hostile clients: bodies not to be read, bodies that stop coming, unknown
  # transfer codings, a token in a trailer, a flood of large bodies.
  add_executable(daemon_hostile_client_test ${CMAKE_CURRENT_LIST_DIR}/daemon_hostile_client_test.cpp)
  target_link_libraries(daemon_hostile_client_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  target_compile_definitions(daemon_hostile_client_test PRIVATE
    VANTELMOOR_DAEMON_PATH="$<TARGET_FILE:vantelmoor-daemon>")
  add_dependencies(daemon_hostile_client_test vantelmoor-daemon)
  gtest_discover_tests(daemon_hostile_client_test PROPERTIES LABELS concurrency TIMEOUT 300)

  # The real daemon driving the real substitute helper (hosthelper/).
  add_executable(daemon_e2e_test ${CMAKE_CURRENT_LIST_DIR}/daemon_e2e_test.cpp)
  target_link_libraries(daemon_e2e_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  target_compile_definitions(daemon_e2e_test PRIVATE
    VANTELMOOR_DAEMON_PATH="$<TARGET_FILE:vantelmoor-daemon>"
    SUBSTITUTE_HELPER_PATH="$<TARGET_FILE:substitute_network_host>")
  add_dependencies(daemon_e2e_test vantelmoor-daemon substitute_network_host)
  gtest_discover_tests(daemon_e2e_test PROPERTIES LABELS concurrency TIMEOUT 120)

  # Faults and floods: read-only, full and removed state directories (tmpfs
  # mounts, skipped without permission), SIGKILL during imports, connection
  # floods, a descriptor limit that runs out, a helper that loses its x bit.
  add_executable(daemon_faults_test ${CMAKE_CURRENT_LIST_DIR}/daemon_faults_test.cpp)
  target_link_libraries(daemon_faults_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  target_compile_definitions(daemon_faults_test PRIVATE
    VANTELMOOR_DAEMON_PATH="$<TARGET_FILE:vantelmoor-daemon>"
    SUBSTITUTE_HELPER_PATH="$<TARGET_FILE:substitute_network_host>")
  add_dependencies(daemon_faults_test vantelmoor-daemon substitute_network_host)
  gtest_discover_tests(daemon_faults_test PROPERTIES LABELS concurrency TIMEOUT 120)
endif()

if(VANTELMOOR_TESTS)
  # The daemon as systemd runs it: token files, credentials, sd_notify.
  add_executable(daemon_service_manager_test
                 ${CMAKE_CURRENT_LIST_DIR}/daemon_service_manager_test.cpp)
  target_link_libraries(daemon_service_manager_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  target_compile_definitions(daemon_service_manager_test PRIVATE
    VANTELMOOR_DAEMON_PATH="$<TARGET_FILE:vantelmoor-daemon>"
    SUBSTITUTE_HELPER_PATH="$<TARGET_FILE:substitute_network_host>")
  add_dependencies(daemon_service_manager_test vantelmoor-daemon substitute_network_host)
  gtest_discover_tests(daemon_service_manager_test PROPERTIES TIMEOUT 120)
endif()

vantelmoor_fuzz_target(fuzz_daemon_cli ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_daemon_cli.cpp
                       vantelmoor_daemon)
vantelmoor_fuzz_target(fuzz_json_writer ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_json_writer.cpp
                       vantelmoor_daemon)
vantelmoor_fuzz_target(fuzz_daemon_router ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_daemon_router.cpp
                       vantelmoor_daemon)

if(VANTELMOOR_TESTS)
  # The status event stream of the real daemon and substitute helper.
  add_executable(status_events_test ${CMAKE_CURRENT_LIST_DIR}/status_events_test.cpp)
  target_link_libraries(status_events_test PRIVATE vantelmoor_daemon GTest::gtest_main)
  target_compile_definitions(status_events_test PRIVATE
    VANTELMOOR_DAEMON_PATH="$<TARGET_FILE:vantelmoor-daemon>"
    SUBSTITUTE_HELPER_PATH="$<TARGET_FILE:substitute_network_host>")
  add_dependencies(status_events_test vantelmoor-daemon substitute_network_host)
  gtest_discover_tests(status_events_test PROPERTIES LABELS concurrency TIMEOUT 300)
endif()
