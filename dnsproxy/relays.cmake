# UDP and TCP relays, the DNS message checks they apply, the scripted
# in-memory fakes their tests drive them with, the relay tests and the fuzz
# targets for TCP framing and DNS messages.
target_sources(vantelmoor_dnsproxy PRIVATE udp_relay.cpp tcp_relay.cpp dns_message.cpp)

# Scripted flows, a fake resolver and a test-driven task runtime; no test
# framework inside, so fuzz targets can use them too.
add_library(vantelmoor_dnsproxy_testing STATIC testing/fake_flows.cpp)
target_link_libraries(vantelmoor_dnsproxy_testing PUBLIC vantelmoor_dnsproxy)

if(VANTELMOOR_TESTS)
  foreach(relay_test udp_relay_test tcp_relay_test)
    add_executable(${relay_test} ${relay_test}.cpp)
    target_link_libraries(${relay_test} PRIVATE vantelmoor_dnsproxy_testing GTest::gmock
                                                GTest::gtest_main)
    # Tests whose names contain "Concurrent" complete queries from several
    # threads at once; they also run under ThreadSanitizer.
    gtest_discover_tests(${relay_test} TEST_FILTER "-*Concurrent*"
                         TEST_LIST ${relay_test}_serial)
    gtest_discover_tests(${relay_test} TEST_FILTER "*Concurrent*"
                         TEST_LIST ${relay_test}_concurrent PROPERTIES LABELS concurrency)
  endforeach()

  add_executable(dns_message_test dns_message_test.cpp)
  target_link_libraries(dns_message_test PRIVATE vantelmoor_dnsproxy GTest::gmock GTest::gtest_main)
  gtest_discover_tests(dns_message_test)
endif()

vantelmoor_fuzz_target(fuzz_tcp_framing fuzz/fuzz_tcp_framing.cpp vantelmoor_dnsproxy_testing)
vantelmoor_fuzz_target(fuzz_dns_message fuzz/fuzz_dns_message.cpp vantelmoor_dnsproxy)
