#pragma once
// The process-wide model of packet-filter rules in which the DDoS reactors
// record the client addresses they block, and from which their ten-second
// reset removes them. The model is the only record of a block: nothing is
// applied to the host's packet filter and no command is run; a blocked client
// is refused by the plug-in's own count.
//
// One model per proxy process: getInstance() is defined in libtavrel_shared.so.
// Thread safety: every operation takes the model's lock.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace firewall::iptables {

enum class Table : uint8_t { kRaw = 0, kMangle = 1, kNat = 2, kFilter = 3 };
enum class Chain : uint8_t { kInput = 0, kForward = 1, kOutput = 2 };
enum class Operation : int32_t { kAppend = 0, kInsert = 1, kDelete = 2, kPolicy = 3, kFlush = 4 };
enum class MatchType : int32_t {
  kSourceAddress = 0,
  kDestinationAddress = 1,
  kSourcePort = 2,
  kDestinationPort = 3,
  kProtocol = 4,
  kTcpFlags = 5,
  kInputInterface = 6,
  kOutputInterface = 7,
  kConnectionState = 8,
};
enum class Target : int32_t { kAccept = 0, kDrop = 1 };

struct Match {
  MatchType type = MatchType::kSourceAddress;
  std::string value;
  bool operator==(const Match&) const = default;
};

struct Rule {
  Table table = Table::kFilter;
  Chain chain = Chain::kInput;
  Operation operation = Operation::kAppend;
  Match match;
  Target target = Target::kAccept;
  bool operator==(const Rule&) const = default;
};

// The one rule that records a blocked client address.
Rule blockRule(const std::string& address);

class Iptables {
 public:
  static Iptables& getInstance();

  Iptables() = default;
  Iptables(const Iptables&) = delete;
  Iptables& operator=(const Iptables&) = delete;

  // For a rule whose table and chain have no list: has() is false and
  // append()/del() change nothing.
  bool has(const Rule& rule) const;
  void append(const Rule& rule);
  void del(const Rule& rule);
  // Appends unless an equal rule is held; true when it appended.
  bool appendIfAbsent(const Rule& rule);
  // Rules in the list of the table and chain (tests, diagnostics).
  size_t size(Table table, Chain chain) const;

 private:
  // raw: output; mangle: output, input, forward; nat: output, input;
  // filter: output, input, forward.
  static int listIndex(Table table, Chain chain);
  static constexpr int kListCount = 9;

  mutable std::mutex mutex_;
  std::vector<Rule> lists_[kListCount];
};

}  // namespace firewall::iptables
