/*
 * Checks the order, the limits and the seal of the hook table. Each test gets its own table_ from
 * the fixture rather than the process-wide one, so steps and the seal do not carry over between
 * tests.
 */
#include "common/src/tsext/shared_hook_table.h"

#include <gtest/gtest.h>

namespace tsext {
namespace {

using Added = SharedHookTable::Added;

// The table keeps the steps' addresses only; these stand for the objects.
class SharedHookTableTest : public ::testing::Test {
 protected:
  // Each index gives a distinct address. The pointers are only stored and compared, never
  // followed, so the declared but undefined HookHandlers is enough.
  HookHandlers* object(int i) { return reinterpret_cast<HookHandlers*>(&objects_[i]); }

  SharedHookTable table_;

 private:
  char objects_[32] = {};
};

TEST_F(SharedHookTableTest, StepsKeepTheirOrderUpToThePointsLimit) {
  EXPECT_EQ(table_.addStep(4, object(0)), Added::kFirstOnPoint);
  for (int i = 1; i < kSharedHookSteps; ++i) EXPECT_EQ(table_.addStep(4, object(i)), Added::kAdded) << i;
  // Index 8 is the ninth step, one past the limit.
  EXPECT_EQ(table_.addStep(4, object(kSharedHookSteps)), Added::kFull);
  // Limits are per point: point 4 being full does not stop point 1 from taking its first step.
  EXPECT_EQ(table_.addStep(1, object(0)), Added::kFirstOnPoint);

  const SharedHookPoint& point = table_.points[4];
  ASSERT_EQ(point.steps, kSharedHookSteps);
  for (int i = 0; i < kSharedHookSteps; ++i) EXPECT_EQ(point.step[i], object(i)) << i;
  EXPECT_EQ(table_.points[1].steps, 1);
  EXPECT_EQ(table_.points[0].steps, 0);
}

TEST_F(SharedHookTableTest, LateStepsOfOneObjectStayTogetherInTheOrderObjectsFirstAsked) {
  EXPECT_EQ(table_.addLateStep(1, object(0)), Added::kAdded);
  EXPECT_EQ(table_.addLateStep(3, object(1)), Added::kAdded);
  EXPECT_EQ(table_.addLateStep(4, object(0)), Added::kAdded);
  // Asking again for the same point succeeds and changes nothing, as the bit is already set.
  EXPECT_EQ(table_.addLateStep(1, object(0)), Added::kAdded);
  ASSERT_EQ(table_.late_count, 2);
  EXPECT_EQ(table_.late[0].handlers, object(0));
  // Points 1 and 4 give 2 | 16 = 18.
  EXPECT_EQ(table_.late[0].points, (1u << 1) | (1u << 4));
  EXPECT_EQ(table_.late[1].handlers, object(1));
  EXPECT_EQ(table_.late[1].points, 1u << 3);

  // Objects 2 to 7 fill the six entries left of eight, so the next new object is refused.
  for (int i = 2; i < kLateStepObjects; ++i) EXPECT_EQ(table_.addLateStep(0, object(i)), Added::kAdded) << i;
  EXPECT_EQ(table_.addLateStep(0, object(kLateStepObjects)), Added::kFull);
  // An object already listed still gets another point.
  EXPECT_EQ(table_.addLateStep(2, object(1)), Added::kAdded);
  EXPECT_EQ(table_.late[1].points, (1u << 3) | (1u << 2));
  EXPECT_EQ(table_.late_count, kLateStepObjects);
}

// Once sealed, no change of any kind gets in and the table stays as it was.
TEST_F(SharedHookTableTest, SealedTableRefusesEveryChange) {
  ASSERT_EQ(table_.addStep(2, object(0)), Added::kFirstOnPoint);
  ASSERT_EQ(table_.addLateStep(2, object(1)), Added::kAdded);
  EXPECT_FALSE(table_.sealed());
  table_.seal();
  EXPECT_TRUE(table_.sealed());

  struct Change {
    const char* what;
    Added result;
  };
  // The calls run here, in order and after the seal; the loop below only compares their results.
  const Change changes[] = {
      {"a step on a point with steps", table_.addStep(2, object(2))},
      {"a first step on a point", table_.addStep(5, object(2))},
      {"a late step of a new object", table_.addLateStep(2, object(2))},
      {"a late step of a listed object", table_.addLateStep(3, object(1))},
  };
  for (const Change& change : changes) EXPECT_EQ(change.result, Added::kSealed) << change.what;

  // The refusals must also leave no trace: counts and point bits are those from before the seal.
  EXPECT_EQ(table_.points[2].steps, 1);
  EXPECT_EQ(table_.points[5].steps, 0);
  ASSERT_EQ(table_.late_count, 1);
  EXPECT_EQ(table_.late[0].points, 1u << 2);
}

}  // namespace
}  // namespace tsext
