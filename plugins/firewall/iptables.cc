/*
 * Keeps packet-filter rules in nine in-memory lists, one for each supported pair of table and
 * chain. Each operation first turns the pair into a list number, which needs no lock, and then
 * works on that list under the mutex. A pair without a list ends the call early.
 */
#include "plugins/firewall/iptables.h"

#include <algorithm>

namespace firewall::iptables {

// Equality covers every member, the operation included, so a block is found or removed only by a
// rule with these same values.
Rule blockRule(const std::string& address) {
  return Rule{Table::kFilter, Chain::kInput, Operation::kDelete, Match{MatchType::kSourceAddress, address},
              Target::kDrop};
}

Iptables& Iptables::getInstance() {
  static Iptables* const model = new Iptables();  // never destroyed: timers may still tick at exit
  return *model;
}

// The last branch of mangle and filter stands for the forward chain: filter gives 6 for output, 7
// for input and 8 for forward. Results must stay below kListCount, as they index lists_ directly.
int Iptables::listIndex(Table table, Chain chain) {
  switch (table) {
    case Table::kRaw:
      return chain == Chain::kOutput ? 0 : -1;
    case Table::kMangle:
      return chain == Chain::kOutput ? 1 : chain == Chain::kInput ? 2 : 3;
    case Table::kNat:
      return chain == Chain::kOutput ? 4 : chain == Chain::kInput ? 5 : -1;
    case Table::kFilter:
      return chain == Chain::kOutput ? 6 : chain == Chain::kInput ? 7 : 8;
  }
  return -1;
}

bool Iptables::has(const Rule& rule) const {
  const int at = listIndex(rule.table, rule.chain);
  if (at < 0) return false;
  std::lock_guard lock(mutex_);
  const auto& list = lists_[at];
  return std::find(list.begin(), list.end(), rule) != list.end();
}

void Iptables::append(const Rule& rule) {
  const int at = listIndex(rule.table, rule.chain);
  if (at < 0) return;
  std::lock_guard lock(mutex_);
  lists_[at].push_back(rule);
}

bool Iptables::appendIfAbsent(const Rule& rule) {
  const int at = listIndex(rule.table, rule.chain);
  if (at < 0) return false;
  std::lock_guard lock(mutex_);
  auto& list = lists_[at];
  // Search and append share one lock, so two threads recording the same address cannot both add
  // it.
  if (std::find(list.begin(), list.end(), rule) != list.end()) return false;
  list.push_back(rule);
  return true;
}

void Iptables::del(const Rule& rule) {
  const int at = listIndex(rule.table, rule.chain);
  if (at < 0) return;
  std::lock_guard lock(mutex_);
  // Removes every equal rule, so one call also undoes repeated append() calls.
  std::erase(lists_[at], rule);
}

size_t Iptables::size(Table table, Chain chain) const {
  const int at = listIndex(table, chain);
  if (at < 0) return 0;
  std::lock_guard lock(mutex_);
  return lists_[at].size();
}

}  // namespace firewall::iptables
