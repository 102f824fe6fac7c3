#include "common/src/text_occurrences.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace cdn_common {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

class Automaton {
 public:
  explicit Automaton(const std::vector<std::string_view>& patterns) {
    newNode();  // the root
    root_next_.fill(kNone);
    for (size_t i = 0; i < patterns.size(); ++i) {
      uint32_t node = 0;
      for (char ch : patterns[i]) {
        const auto b = static_cast<unsigned char>(ch);
        uint32_t next = child(node, b);
        if (next == kNone) {
          next = newNode();
          setChild(node, b, next);
        }
        node = next;
      }
      pattern_[node] = static_cast<uint32_t>(i);
    }
    buildLinks();
  }

  // Follows `b` from `node`, falling back along failure links.
  uint32_t step(uint32_t node, unsigned char b) const {
    for (;;) {
      const uint32_t next = child(node, b);
      if (next != kNone) return next;
      if (node == 0) return 0;
      node = fail_[node];
    }
  }

  // The node itself if a pattern ends there, else the nearest one on its
  // failure chain where a pattern ends; kNone for none.
  uint32_t firstOutput(uint32_t node) const { return pattern_[node] != kNone ? node : dict_[node]; }
  uint32_t nextOutput(uint32_t node) const { return dict_[node]; }
  uint32_t patternAt(uint32_t node) const { return pattern_[node]; }

 private:
  uint32_t newNode() {
    fail_.push_back(0);
    dict_.push_back(kNone);
    pattern_.push_back(kNone);
    children_.emplace_back();
    return static_cast<uint32_t>(fail_.size() - 1);
  }
  static uint64_t key(uint32_t node, unsigned char b) { return (static_cast<uint64_t>(node) << 8) | b; }
  uint32_t child(uint32_t node, unsigned char b) const {
    if (node == 0) return root_next_[b];
    auto it = edges_.find(key(node, b));
    return it == edges_.end() ? kNone : it->second;
  }
  void setChild(uint32_t node, unsigned char b, uint32_t next) {
    if (node == 0) {
      root_next_[b] = next;
    } else {
      edges_.emplace(key(node, b), next);
    }
    children_[node].push_back({b, next});
  }

  void buildLinks() {
    std::vector<uint32_t> queue;
    for (const auto& [b, v] : children_[0]) {
      fail_[v] = 0;
      queue.push_back(v);
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t u = queue[head];
      for (const auto& [b, v] : children_[u]) {
        fail_[v] = step(fail_[u], b);
        const uint32_t f = fail_[v];
        dict_[v] = pattern_[f] != kNone ? f : dict_[f];
        queue.push_back(v);
      }
    }
  }

  std::array<uint32_t, 256> root_next_;
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<std::vector<std::pair<unsigned char, uint32_t>>> children_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> dict_;
  std::vector<uint32_t> pattern_;
};

}  // namespace

bool findAllOccurrences(std::string_view text, const std::vector<std::string_view>& patterns, size_t max_total,
                        std::vector<std::vector<size_t>>& starts) {
  starts.assign(patterns.size(), {});
  if (patterns.empty()) return true;
  const Automaton automaton(patterns);
  size_t total = 0;
  uint32_t node = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    node = automaton.step(node, static_cast<unsigned char>(text[i]));
    for (uint32_t out = automaton.firstOutput(node); out != kNone; out = automaton.nextOutput(out)) {
      if (++total > max_total) return false;
      const uint32_t p = automaton.patternAt(out);
      starts[p].push_back(i + 1 - patterns[p].size());
    }
  }
  return true;
}

}  // namespace cdn_common
