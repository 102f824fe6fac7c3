/*
 * Sorts host patterns into a map of exact names, a map of suffixes and a list for the glob
 * matcher, then answers a lookup by trying the three in that order. Both maps hold keys folded to
 * lower-case ASCII, and a lookup folds the host with the same function, so the two sides must
 * change together. The list keeps each text as given and leaves case to the matcher.
 */
#include "plugins/tavrel/config/host_index.h"

#include <algorithm>

#include "common/src/glob.h"

namespace tavrel {
namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldAscii(c);
  return out;
}

bool isPlain(std::string_view s) { return s.find_first_of("*?[\\") == std::string_view::npos; }

// Host names are at most 253 bytes; longer subjects fall back to the heap.
constexpr std::size_t kStackHost = 256;

}  // namespace

void HostIndex::add(const std::string& pattern, HostConfig* record) {
  ++count_;
  if (isPlain(pattern)) {
    exact_.try_emplace(folded(pattern), record);
    return;
  }
  // "*.a.com" gives stars = 1 and the rest ".a.com", a suffix. "a*" gives 0 and a lone "*" gives
  // npos, so both go to the list.
  std::size_t stars = pattern.find_first_not_of('*');
  if (stars != 0 && stars != std::string::npos && isPlain(std::string_view(pattern).substr(stars))) {
    std::string rest = folded(std::string_view(pattern).substr(stars));
    std::size_t len = rest.size();
    if (suffix_.try_emplace(std::move(rest), record).second &&
        std::find(suffix_lengths_.begin(), suffix_lengths_.end(), len) == suffix_lengths_.end()) {
      suffix_lengths_.insert(std::upper_bound(suffix_lengths_.begin(), suffix_lengths_.end(), len, std::greater<>()),
                             len);
    }
    return;
  }
  patterns_.push_back({pattern, record});
}

void HostIndex::clear() {
  exact_.clear();
  suffix_.clear();
  suffix_lengths_.clear();
  patterns_.clear();
  count_ = 0;
}

HostConfig* HostIndex::find(std::string_view host) const {
  if (host.empty()) return nullptr;
  char stack[kStackHost];
  std::string heap;
  // Points into stack or heap, so both are declared outside the branches that fill them.
  std::string_view key;
  if (host.size() <= kStackHost) {
    for (std::size_t i = 0; i < host.size(); ++i) stack[i] = foldAscii(host[i]);
    key = std::string_view(stack, host.size());
  } else {
    heap = folded(host);
    key = heap;
  }

  if (!exact_.empty()) {
    if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  }
  for (std::size_t len : suffix_lengths_) {
    if (len > key.size()) continue;
    if (auto it = suffix_.find(key.substr(key.size() - len)); it != suffix_.end()) return it->second;
  }
  for (const Pattern& p : patterns_) {
    if (cdn_common::globMatch(p.text, host, true)) return p.record;
  }
  return nullptr;
}

}  // namespace tavrel
