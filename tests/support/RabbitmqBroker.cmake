# Tests against the private RabbitMQ broker of a test run (see rabbitmq_broker.sh).
#
#   include(${PROJECT_SOURCE_DIR}/tests/support/RabbitmqBroker.cmake)
#   corvane_broker_test(my_broker_test SOURCES my_broker_test.cc DEPS mylib [TIMEOUT s] [LABELS ..])
#
# Like corvane_test, plus: every discovered test (the whole program, when LABELS are given) requires the CTest fixture "rabbitmq_broker"
# (started once per run by tests/support, stopped at the end), holds RESOURCE_LOCK
# rabbitmq_broker (broker tests run one at a time, so a test that restarts the broker disturbs
# no other), gets CORVANE_RABBITMQ_BROKER_ENV pointing at the broker's description, and links
# test_support_rabbitmq (tests/support/rabbitmq_broker.h).

set(CORVANE_RABBITMQ_BROKER_ENV_FILE "${PROJECT_BINARY_DIR}/tests/support/rabbitmq_broker.env"
    CACHE INTERNAL "Description of the private test broker, written by rabbitmq_broker.sh")

function(corvane_broker_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corvane_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support_rabbitmq
    GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  corvane_use_test_pch(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  set(broker_properties
    FIXTURES_REQUIRED rabbitmq_broker
    RESOURCE_LOCK rabbitmq_broker
    ENVIRONMENT "CORVANE_RABBITMQ_BROKER_ENV=${CORVANE_RABBITMQ_BROKER_ENV_FILE}")
  if(ARG_LABELS)
    # Discovered tests cannot carry a second label (the list separator is
    # lost on the way into the generated test file and the label after it is
    # read as a property name), so a program with labels of its own is one
    # CTest test.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      LABELS "broker;${ARG_LABELS}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      ${broker_properties})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      LABELS broker
      ${broker_properties})
endfunction()
