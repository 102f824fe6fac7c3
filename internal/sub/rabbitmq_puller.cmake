# The instruction puller (rabbitmq_puller.*), kept beside the event bus of this folder.
# Included from this folder's CMakeLists.txt.
corvane_library(sub_puller SOURCES ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_puller.cc DEPS rabbitmq logkit xerrors xsync)
corvane_test(sub_puller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_puller_unit_test.cc DEPS sub_puller)

include(${PROJECT_SOURCE_DIR}/tests/support/RabbitmqBroker.cmake)
corvane_broker_test(sub_puller_broker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_puller_test.cc
  DEPS sub_puller TIMEOUT 240)
