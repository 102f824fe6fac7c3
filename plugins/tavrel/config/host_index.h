#pragma once
// Lookup of a request host among the holder's host patterns.
//
// Patterns are host names, or globs (common/src/glob.h) such as "*.a.com".
// Every request runs several lookups, and a node may serve tens of thousands
// of hosts, so walking every pattern with the glob matcher is too slow. The
// index splits the patterns into three kinds, each matched case-insensitively
// exactly as the glob matcher would:
//   - plain names (no '*', '?', '[' or '\'): one hash lookup;
//   - "*" followed by a plain rest: the host must end with the rest; one hash
//     lookup per distinct rest length, longest first;
//   - anything else: walked with the glob matcher, in insertion order.
// A plain name wins over a suffix pattern, a longer suffix over a shorter one,
// and both over the other patterns. Where two patterns fold to the same text
// ("A.com" and "a.com"), the one added first answers.
//
// Not thread-safe: the holder changes it only under its exclusive lock and
// reads it under its shared lock. Values are pointers to records the caller
// owns (stable: the holder's records live in unordered_map nodes).

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrel {

struct HostConfig;

class HostIndex {
 public:
  void add(const std::string& pattern, HostConfig* record);
  void clear();
  // The record whose pattern matches `host`, or null.
  HostConfig* find(std::string_view host) const;
  std::size_t size() const { return count_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, HostConfig*, Hash, std::equal_to<>>;
  struct Pattern {
    std::string text;
    HostConfig* record;
  };

  Map exact_;
  Map suffix_;
  std::vector<std::size_t> suffix_lengths_;  // distinct, descending
  std::vector<Pattern> patterns_;
  std::size_t count_ = 0;
};

}  // namespace tavrel
