# Orders over the broker and the control API while the agent is killed and
# started again: no acknowledged order is lost, and the files left behind
# equal a fresh render of the same store. One long test case that needs the
# run's broker (labels "broker" and "e2e").
corvane_broker_test(order_loss_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/order_loss_test.cc
  DEPS configstore data sessions logkit global test_support PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
  LABELS e2e
  TIMEOUT 600)
target_compile_definitions(order_loss_test PRIVATE NODE_BINARY="$<TARGET_FILE:node>")
add_dependencies(order_loss_test node)
