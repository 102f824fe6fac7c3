#include "common/src/text_occurrences.h"

#include <array>
#include <cstdint>

namespace cdn_common {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Children are kept in flat arrays (a dense table at the root, short linked
// lists of edges below it): nodes of one pattern are made in a row, so a
// search walks memory mostly in order.
class Automaton {
 public:
  explicit Automaton(const std::vector<std::string_view>& patterns) {
    size_t total = 1;
    for (std::string_view p : patterns) total += p.size();
    fail_.reserve(total);
    dict_.reserve(total);
    pattern_.reserve(total);
    first_edge_.reserve(total);
    edges_.reserve(total);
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
  struct Edge {
    uint32_t child;
    uint32_t next;  // the parent's next edge
    unsigned char byte;
  };

  uint32_t newNode() {
    fail_.push_back(0);
    dict_.push_back(kNone);
    pattern_.push_back(kNone);
    first_edge_.push_back(kNone);
    return static_cast<uint32_t>(fail_.size() - 1);
  }
  uint32_t child(uint32_t node, unsigned char b) const {
    if (node == 0) return root_next_[b];
    for (uint32_t e = first_edge_[node]; e != kNone; e = edges_[e].next) {
      if (edges_[e].byte == b) return edges_[e].child;
    }
    return kNone;
  }
  void setChild(uint32_t node, unsigned char b, uint32_t next) {
    if (node == 0) {
      root_next_[b] = next;
      return;
    }
    edges_.push_back({next, first_edge_[node], b});
    first_edge_[node] = static_cast<uint32_t>(edges_.size() - 1);
  }

  void buildLinks() {
    std::vector<uint32_t> queue;
    queue.reserve(fail_.size());
    for (uint32_t v : root_next_) {
      if (v != kNone) queue.push_back(v);  // fail and dict stay at the root / none
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t u = queue[head];
      for (uint32_t e = first_edge_[u]; e != kNone; e = edges_[e].next) {
        const uint32_t v = edges_[e].child;
        const uint32_t f = step(fail_[u], edges_[e].byte);
        fail_[v] = f;
        dict_[v] = pattern_[f] != kNone ? f : dict_[f];
        queue.push_back(v);
      }
    }
  }

  std::array<uint32_t, 256> root_next_;
  std::vector<uint32_t> first_edge_;
  std::vector<Edge> edges_;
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
