/*
 * Holds the debug gate in one atomic pointer, so request threads can check it without taking a
 * lock.
 */
#include "plugins/firewall/log.h"

#include <atomic>

namespace firewall {

namespace {
std::atomic<DebugGate> g_gate{nullptr};
}  // namespace

void setDebugGate(DebugGate gate) { g_gate.store(gate); }

bool debugEnabled(const char* tag) {
  DebugGate gate = g_gate.load(std::memory_order_relaxed);
  return gate != nullptr && gate(tag);
}

}  // namespace firewall
