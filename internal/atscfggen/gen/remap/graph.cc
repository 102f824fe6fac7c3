/*
 * Keeps the ports' redirect graph free of cycles by searching for a way back before each new edge
 * is stored, so walks over it end.
 */
#include "internal/atscfggen/gen/remap/graph.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

namespace atscfggen::remap {

void RedirectGraph::AddVertex(int32_t port) { out_.try_emplace(port); }

// The seen set queues a vertex once, even when several paths lead to it.
bool RedirectGraph::Reaches(int32_t from, int32_t to) const {
  std::set<int32_t> seen{from};
  std::deque<int32_t> queue{from};
  while (!queue.empty()) {
    const int32_t v = queue.front();
    queue.pop_front();
    if (v == to) return true;
    auto it = out_.find(v);
    if (it == out_.end()) continue;
    for (int32_t next : it->second)
      if (seen.insert(next).second) queue.push_back(next);
  }
  return false;
}

bool RedirectGraph::AddEdge(int32_t from, int32_t to) {
  if (from == to || !HasVertex(from) || !HasVertex(to)) return false;
  auto& edges = out_[from];
  if (std::find(edges.begin(), edges.end(), to) != edges.end()) return false;
  // With 80 -> 8443 -> 443 stored, adding 443 -> 80 is refused because 80 already reaches 443.
  if (Reaches(to, from)) return false;
  edges.push_back(to);
  return true;
}

xerrors::Result<std::vector<int32_t>> RedirectGraph::Descendants(int32_t port) const {
  if (!HasVertex(port)) return xerrors::Error::Plain("vertex " + std::to_string(port) + " not found");
  std::vector<int32_t> order;
  std::set<int32_t> seen{port};
  std::deque<int32_t> queue{port};
  while (!queue.empty()) {
    const int32_t v = queue.front();
    queue.pop_front();
    // at() cannot throw here: AddEdge accepts only ends that are vertices.
    for (int32_t next : out_.at(v)) {
      if (!seen.insert(next).second) continue;
      order.push_back(next);
      queue.push_back(next);
    }
  }
  return order;
}

}  // namespace atscfggen::remap
