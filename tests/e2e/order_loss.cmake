# Orders over the broker and the control API while the agent is killed and
# started again: no acknowledged order is lost, and the files left behind
# equal a fresh render of the same store. One long test case, registered as
# one CTest test (labels "broker" and "e2e") that needs the run's broker.
include(${PROJECT_SOURCE_DIR}/tests/support/RabbitmqBroker.cmake)
add_executable(order_loss_test ${CMAKE_CURRENT_LIST_DIR}/order_loss_test.cc)
corvane_defaults(order_loss_test)
target_link_libraries(order_loss_test PRIVATE configstore data sessions logkit global test_support
  test_support_rabbitmq PkgConfig::HTTPLIB nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main
  Threads::Threads)
corvane_use_test_pch(order_loss_test)
target_compile_definitions(order_loss_test PRIVATE NODE_BINARY="$<TARGET_FILE:node>")
add_dependencies(order_loss_test node)
add_test(NAME order_loss_test COMMAND order_loss_test)
set_tests_properties(order_loss_test PROPERTIES
  TIMEOUT 600
  LABELS "broker;e2e"
  FIXTURES_REQUIRED rabbitmq_broker
  RESOURCE_LOCK rabbitmq_broker
  ENVIRONMENT "CORVANE_RABBITMQ_BROKER_ENV=${CORVANE_RABBITMQ_BROKER_ENV_FILE}")
