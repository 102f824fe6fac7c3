/*
 * Checks how the rule model compares, stores and removes rules. Each test builds its own model
 * instead of using the process-wide one, so it starts empty and leaves nothing behind for the
 * next.
 */
#include "plugins/firewall/iptables.h"

#include <gtest/gtest.h>

namespace firewall::iptables {
namespace {

TEST(IptablesTest, EqualRulesAreFoundAndRemovedTogether) {
  Iptables model;
  const Rule rule = blockRule("192.0.2.7");
  model.append(rule);
  // append() does not look for duplicates, so the list now holds two; the single del() below must
  // clear both.
  model.append(rule);
  EXPECT_EQ(model.size(Table::kFilter, Chain::kInput), 2u);
  EXPECT_TRUE(model.has(rule));
  model.del(rule);
  EXPECT_FALSE(model.has(rule));
  EXPECT_EQ(model.size(Table::kFilter, Chain::kInput), 0u);
}

TEST(IptablesTest, RulesDifferingInOneMemberAreDifferent) {
  Iptables model;
  model.append(blockRule("192.0.2.7"));
  Rule other_operation = blockRule("192.0.2.7");
  other_operation.operation = Operation::kAppend;
  Rule other_target = blockRule("192.0.2.7");
  other_target.target = Target::kAccept;
  // The three variants differ in operation, target and address. Deleting them must not touch the
  // rule that is held.
  for (const Rule& other : {other_operation, other_target, blockRule("192.0.2.8")}) {
    EXPECT_FALSE(model.has(other));
    model.del(other);
  }
  EXPECT_TRUE(model.has(blockRule("192.0.2.7")));
}

TEST(IptablesTest, AppendIfAbsentRecordsOnce) {
  Iptables model;
  EXPECT_TRUE(model.appendIfAbsent(blockRule("2001:db8::1")));
  EXPECT_FALSE(model.appendIfAbsent(blockRule("2001:db8::1")));
  EXPECT_EQ(model.size(Table::kFilter, Chain::kInput), 1u);
}

TEST(IptablesTest, PairsWithoutAListHoldNothing) {
  Iptables model;
  Rule rule = blockRule("192.0.2.7");
  // Only the table changes, so the input chain now has no list and append() drops the rule
  // silently.
  rule.table = Table::kRaw;  // raw has only an output list
  model.append(rule);
  EXPECT_FALSE(model.has(rule));
  EXPECT_EQ(model.size(Table::kRaw, Chain::kInput), 0u);
}

}  // namespace
}  // namespace firewall::iptables
