#pragma once
// A small directed acyclic graph of ports, the redirect graph of one host
// one vertex per port, an edge from a redirect's source to its
// destination. An edge that would break the acyclic shape is refused.
//
// Thread safety: a plain value, owned by one call.

#include <cstdint>
#include <map>
#include <vector>

#include "pkg/xerrors/error.h"

namespace atscfggen::remap {

class RedirectGraph {
 public:
  // Adds a vertex for `port`; adding an existing one changes nothing.
  void AddVertex(int32_t port);
  bool HasVertex(int32_t port) const { return out_.count(port) != 0; }
  // Adds the edge from -> to. Refused (false, nothing changes) when both ends
  // are equal, when the edge exists, when an end is not a vertex, or when the
  // edge would close a cycle (`from` is reachable from `to`).
  bool AddEdge(int32_t from, int32_t to);
  // The vertices reachable from `port`, breadth first (successors in the
  // order their edges were added), `port` itself left out. Fails for a port
  // that is not a vertex.
  xerrors::Result<std::vector<int32_t>> Descendants(int32_t port) const;

 private:
  bool Reaches(int32_t from, int32_t to) const;
  std::map<int32_t, std::vector<int32_t>> out_;
};

}  // namespace atscfggen::remap
