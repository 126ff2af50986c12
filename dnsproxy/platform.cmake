# Platform layer: endpoint text and log, the Linux host (sockets and worker
# pool), the command line, and the VantelmoorDNSProxy program.
target_sources(vantelmoor_dnsproxy PRIVATE platform.cpp linux_host.cpp host_shard.cpp udp_socket_flow.cpp tcp_socket_flow.cpp host_cli.cpp
                                          socket_activation.cpp)
target_link_libraries(vantelmoor_dnsproxy PUBLIC PkgConfig::SYSTEMD)
if(VANTELMOOR_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's fenced blocks call atomic_thread_fence, which GCC warns that TSan
  # does not model; the warning is about Asio's headers, not this code.
  set_source_files_properties(linux_host.cpp host_shard.cpp udp_socket_flow.cpp tcp_socket_flow.cpp PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()

add_executable(VantelmoorDNSProxy main.cpp)
target_link_libraries(VantelmoorDNSProxy PRIVATE vantelmoor_dnsproxy)

if(VANTELMOOR_TESTS)
  # Real sockets on loopback, the I/O thread and the worker pool.
  add_executable(linux_host_test linux_host_test.cpp)
  target_link_libraries(linux_host_test PRIVATE vantelmoor_dnsproxy GTest::gmock GTest::gtest_main)
  gtest_discover_tests(linux_host_test PROPERTIES LABELS concurrency TIMEOUT 120)

  # The program as a process: start, refusal, signals. Its I/O thread, pool
  # and signal thread run together, so it also runs under ThreadSanitizer.
  add_executable(proxy_process_test proxy_process_test.cpp)
  target_link_libraries(proxy_process_test PRIVATE vantelmoor_dnsproxy GTest::gmock
                                                   GTest::gtest_main)
  target_compile_definitions(proxy_process_test
    PRIVATE VANTELMOOR_PROXY_BINARY="$<TARGET_FILE:VantelmoorDNSProxy>")
  add_dependencies(proxy_process_test VantelmoorDNSProxy)
  gtest_discover_tests(proxy_process_test PROPERTIES LABELS concurrency TIMEOUT 120)

  # Floods and faults on real sockets: many UDP client addresses, thousands
  # of idle TCP connections, garbage datagrams and frames, a failing
  # upstream (the in-process HTTPS test server; no unbound needed).
  add_executable(proxy_flood_test proxy_flood_test.cpp)
  target_link_libraries(proxy_flood_test PRIVATE vantelmoor_dnsproxy vantelmoor_https_test_server
                                                 GTest::gmock GTest::gtest_main)
  target_compile_definitions(proxy_flood_test
    PRIVATE VANTELMOOR_PROXY_BINARY="$<TARGET_FILE:VantelmoorDNSProxy>")
  add_dependencies(proxy_flood_test VantelmoorDNSProxy)
  gtest_discover_tests(proxy_flood_test PROPERTIES LABELS concurrency TIMEOUT 180)
endif()

vantelmoor_fuzz_target(fuzz_provider_config fuzz/fuzz_provider_config.cpp vantelmoor_dnsproxy)
