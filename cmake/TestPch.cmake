# One precompiled header for every unit test: GoogleTest, GoogleMock, JSON,
# protobuf's message classes and the standard library parts most tests use.
# It is compiled once, by corvane_test_pch, with the flags of the test
# executables (sanitizers, position-independent executable code), and reused
# by each corvane_test target. GCC ignores a precompiled header whose flags
# do not match (-Winvalid-pch says so), so a mismatch costs time, never
# correctness.

# Test sources (not the code under test, which keeps the build's level and
# both sanitizers) are compiled without optimisation and with AddressSanitizer
# only in the sanitizer build. Every line of the agent that a test program runs
# is still checked by AddressSanitizer and UBSan; UBSan's checks of the test
# files themselves (gtest and gmock expansions, mostly) cost 40 % of their
# compile time and had nothing of ours to check.
if(CORVANE_SANITIZE)
  set(CORVANE_TEST_OPTIMIZE -O0 -fno-sanitize=undefined)
else()
  set(CORVANE_TEST_OPTIMIZE)
endif()

add_library(corvane_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
set_target_properties(corvane_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
# -pthread: some tests get it from their dependencies, and it defines
# _REENTRANT, which must match between the header and its users.
target_compile_options(corvane_test_pch PRIVATE -fPIE -pthread ${CORVANE_TEST_OPTIMIZE})
corvane_defaults(corvane_test_pch)
target_link_libraries(corvane_test_pch PRIVATE GTest::gtest GTest::gmock
  protobuf::libprotobuf nlohmann_json::nlohmann_json)
target_precompile_headers(corvane_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <nlohmann/json.hpp>
  <google/protobuf/message.h> <google/protobuf/descriptor.h> <google/protobuf/util/json_util.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <shared_mutex> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>)

# Every unit-test executable: the shared precompiled header and the test
# sources' own optimisation level.
function(corvane_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
  target_compile_options(${target} PRIVATE -Winvalid-pch -pthread ${CORVANE_TEST_OPTIMIZE})
endfunction()
