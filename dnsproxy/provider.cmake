# Provider lifecycle: configuration, start, stop and flow dispatch.
target_sources(vantelmoor_dnsproxy PRIVATE provider.cpp)

if(VANTELMOOR_TESTS)
  add_executable(provider_test provider_test.cpp)
  target_link_libraries(provider_test PRIVATE vantelmoor_dnsproxy_testing GTest::gmock
                                              GTest::gtest_main)
  gtest_discover_tests(provider_test TEST_FILTER "-*Concurrent*" TEST_LIST provider_test_serial)
  gtest_discover_tests(provider_test TEST_FILTER "*Concurrent*" TEST_LIST provider_test_concurrent
                       PROPERTIES LABELS concurrency)
endif()
