# backend area: the host-helper runtime backend.
target_sources(vantelmoor_daemon PRIVATE runtime_network_extension.cpp)

if(VANTELMOOR_TESTS)
  # The tests run the real substitute helper (hosthelper/).
  add_executable(runtime_network_extension_test runtime_network_extension_test.cpp)
  target_link_libraries(runtime_network_extension_test
    PRIVATE vantelmoor_daemon GTest::gtest GTest::gtest_main)
  target_compile_definitions(runtime_network_extension_test PRIVATE
    SUBSTITUTE_HELPER_PATH="$<TARGET_FILE:substitute_network_host>")
  add_dependencies(runtime_network_extension_test substitute_network_host)
  gtest_discover_tests(runtime_network_extension_test TEST_FILTER "-RuntimeCancel*")
  # Cancellation races a second thread against the process runner.
  gtest_discover_tests(runtime_network_extension_test TEST_FILTER "RuntimeCancel*"
    PROPERTIES LABELS concurrency)
endif()

vantelmoor_fuzz_target(fuzz_helper_status fuzz/fuzz_helper_status.cpp vantelmoor_daemon)
