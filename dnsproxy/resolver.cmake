# DNS-over-HTTPS resolver: the handle, its engines (I/O threads), TLS
# connections and the HTTP/2 (nghttp2) and HTTP/1.1 (Beast) sessions.
target_sources(vantelmoor_dnsproxy PRIVATE doh_resolver.cpp doh_engine.cpp tls_connection.cpp
                                           h2_session.cpp http1_session.cpp network_watcher.cpp)

if(VANTELMOOR_TESTS)
  # A scriptable HTTPS/1.1 server with in-process certificates, for any test
  # of an HTTPS client.
  add_library(vantelmoor_https_test_server STATIC testing/https_test_server.cpp
                                                  testing/test_certificate.cpp)
  target_include_directories(vantelmoor_https_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(vantelmoor_https_test_server PUBLIC Threads::Threads Boost::headers
                                                            OpenSSL::SSL OpenSSL::Crypto)
  if(VANTELMOOR_SANITIZE STREQUAL "thread")
    # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not
    # model; gcc warns about it inside Boost's headers.
    target_compile_options(vantelmoor_https_test_server PUBLIC -Wno-tsan)
  endif()

  add_executable(doh_resolver_test doh_resolver_test.cpp)
  target_link_libraries(doh_resolver_test PRIVATE vantelmoor_dnsproxy vantelmoor_https_test_server
                                                  GTest::gtest_main GTest::gmock)
  target_compile_definitions(doh_resolver_test
    PRIVATE VANTELMOOR_UNBOUND_DOH_SCRIPT="${PROJECT_SOURCE_DIR}/testing/unbound-doh.sh")
  # Concurrency tests also run under ThreadSanitizer; the end-to-end test
  # needs unbound.
  gtest_discover_tests(doh_resolver_test
    TEST_FILTER "-DoHResolverConcurrencyTest.*:DoHResolverE2ETest.*"
    TEST_LIST doh_resolver_test_serial PROPERTIES TIMEOUT 120)
  gtest_discover_tests(doh_resolver_test
    TEST_FILTER "DoHResolverConcurrencyTest.*"
    TEST_LIST doh_resolver_test_concurrent PROPERTIES LABELS concurrency TIMEOUT 120)
  gtest_discover_tests(doh_resolver_test
    TEST_FILTER "DoHResolverE2ETest.*"
    TEST_LIST doh_resolver_test_e2e PROPERTIES LABELS e2e TIMEOUT 120)
endif()

# Arbitrary server bytes into the HTTP/2 and HTTP/1.1 response paths.
vantelmoor_fuzz_target(fuzz_upstream_response fuzz/fuzz_upstream_response.cpp vantelmoor_dnsproxy)

if(VANTELMOOR_TESTS)
  # HTTP/2 paths: a scripted nghttp2 server of ours, and unbound.
  add_library(vantelmoor_h2_test_server STATIC testing/h2_test_server.cpp testing/fault_relay.cpp)
  target_link_libraries(vantelmoor_h2_test_server PUBLIC vantelmoor_https_test_server
                                                         PkgConfig::NGHTTP2)
  add_executable(network_watcher_test network_watcher_test.cpp)  # needs root: a netns of its own
  target_link_libraries(network_watcher_test PRIVATE vantelmoor_dnsproxy GTest::gtest_main)
  gtest_discover_tests(network_watcher_test PROPERTIES LABELS e2e TIMEOUT 60)
  add_executable(fault_relay testing/fault_relay_main.cpp)  # for bench/reliability.sh
  target_link_libraries(fault_relay PRIVATE vantelmoor_h2_test_server)
  add_executable(doh_resolver_h2_test doh_resolver_h2_test.cpp)
  target_link_libraries(doh_resolver_h2_test PRIVATE vantelmoor_dnsproxy vantelmoor_h2_test_server
                                                     GTest::gtest_main GTest::gmock)
  target_compile_definitions(doh_resolver_h2_test
    PRIVATE VANTELMOOR_UNBOUND_DOH_SCRIPT="${PROJECT_SOURCE_DIR}/testing/unbound-doh.sh")
  gtest_discover_tests(doh_resolver_h2_test TEST_FILTER "-DoHResolverH2E2ETest.*"
    TEST_LIST doh_resolver_h2_test_concurrent PROPERTIES LABELS concurrency TIMEOUT 120)
  gtest_discover_tests(doh_resolver_h2_test TEST_FILTER "DoHResolverH2E2ETest.*"
    TEST_LIST doh_resolver_h2_test_e2e PROPERTIES LABELS e2e TIMEOUT 120)
endif()
