#pragma once
// Pins the local time zone of a test program to UTC+8 before its first test:
// a fixed offset, so no time-zone database is needed, and the same local
// times on every machine. Including this header is enough; the zone is set
// once per program however many files include it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace testsupport {

class LocalZoneUtc8 : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC-8", 1);
    tzset();
  }
};

inline ::testing::Environment* const kLocalZoneUtc8 = ::testing::AddGlobalTestEnvironment(new LocalZoneUtc8);

}  // namespace testsupport
