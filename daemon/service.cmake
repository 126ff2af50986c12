# service area: status model, config import and persistence, connect/disconnect
target_sources(vantelmoor_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/import_request.cpp)

if(VANTELMOOR_TESTS)
  foreach(t service_status_test config_test connect_test service_stress_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_link_libraries(${t} PRIVATE vantelmoor_daemon GTest::gtest_main GTest::gmock)
  endforeach()
  gtest_discover_tests(service_status_test)
  gtest_discover_tests(config_test)
  gtest_discover_tests(connect_test PROPERTIES LABELS concurrency)
  gtest_discover_tests(service_stress_test PROPERTIES LABELS concurrency TIMEOUT 60)
endif()

vantelmoor_fuzz_target(fuzz_config_summary ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_config_summary.cpp
                       vantelmoor_daemon)
vantelmoor_fuzz_target(fuzz_import_request ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_import_request.cpp
                       vantelmoor_daemon)
