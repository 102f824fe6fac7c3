#pragma once
// The transaction as the security plug-ins see it: the client request (as a
// cdn_common::RequestView, so rule expressions read it directly), what the
// managed checks need beyond that, and the two ways to hand the transaction
// back. The modules use TsTransaction (ts_transaction.h); unit tests,
// benchmarks and the framework tests use FakeTransaction.
//
// Thread safety: one transaction, one thread at a time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/bot.h"
#include "common/src/handlers.h"
#include "common/src/request_view.h"
#include "common/src/thread_buffers.h"

namespace firewall {

class Transaction : public cdn_common::RequestView {
 public:
  Transaction() = default;
  ~Transaction() override;
  // The variables refer to the object they were made for: never copied.
  Transaction(const Transaction&) : cdn_common::RequestView() {}
  Transaction& operator=(const Transaction&) {
    forgetVariables();
    return *this;
  }

  // Path (without the leading "/") and query (without "?") of the client
  // request's URL as it stands now, after remapping.
  virtual std::string path() const = 0;
  virtual std::string query() const = 0;
  // Append forms of path() and query(), for views that read in place.
  virtual void appendPath(std::string& out) const { out.append(path()); }
  virtual void appendQuery(std::string& out) const { out.append(query()); }
  // Every field of the client request in header order: name and its values
  // joined by ",".
  virtual std::vector<std::pair<std::string, std::string>> headerFields() const = 0;
  // Whether `test` holds for any value of any field of the client request
  // (a field's values one at a time, in header order); stops at the first.
  // The modules read the values in place; this default goes through
  // headerFields().
  using ValueTest = bool (*)(const void* context, std::string_view value);
  virtual bool anyFieldValue(ValueTest test, const void* context) const {
    for (const auto& field : headerFields()) {
      if (test(context, field.second)) return true;
    }
    return false;
  }
  // Status of the origin's response (0 when there is none).
  virtual int serverResponseStatus() const = 0;

  // Hand back: go on, or answer the client with the proxy's error response
  // under `status`. Exactly one of them, once.
  virtual void resume() = 0;
  virtual void block(int status) = 0;

  // The request's rule-expression variables, made on first use and shared by
  // every rule evaluated for this request (each value is read once).
  cdn_common::RequestVariables& variables() const {
    if (!variables_) variables_.emplace(*this);
    return *variables_;
  }

  // The request fields the checks of both plug-ins read, each fetched once
  // per request and shared by every check that asks (and with the rule
  // expressions' variables): the field's values joined by ",", null without
  // the field.
  enum class Field { kUserAgent = 0, kAccept = 1, kReferer = 2 };
  const std::string* field(Field which) const {
    using Header = cdn_common::RequestVariables::Header;
    static_assert(static_cast<int>(Header::kUserAgent) == static_cast<int>(Field::kUserAgent) &&
                  static_cast<int>(Header::kAccept) == static_cast<int>(Field::kAccept) &&
                  static_cast<int>(Header::kReferer) == static_cast<int>(Field::kReferer));
    const auto i = static_cast<size_t>(which);
    const auto bit = static_cast<uint8_t>(1u << i);
    if ((fields_known_ & bit) == 0) {
      fields_[i] = variables().header(static_cast<Header>(which));
      fields_known_ |= bit;
    }
    return fields_[i];
  }
  // Path and query as path() and query() give them, read once per request
  // into buffers the thread reuses from request to request (no allocation
  // once they have grown).
  const std::string& currentPath() const;
  const std::string& currentQuery() const;

  // A yes/no finding about the request that several checks share, worked
  // out by `find` on first use; `slot` (below kMemoSlots) names the finding.
  static constexpr unsigned kMemoSlots = 8;
  template <typename Find>
  bool memo(unsigned slot, Find&& find) const {
    const auto bit = static_cast<uint8_t>(1u << slot);
    if ((memo_known_ & bit) == 0) {
      if (find()) memo_values_ |= bit;
      memo_known_ |= bit;
    }
    return (memo_values_ & bit) != 0;
  }

  // The crawler the request's User-Agent value (leading blanks dropped)
  // claims to be, kBotNone without one; recognised once per request.
  firewall::Bot::BotType crawler() const {
    if (!crawler_) {
      const std::string* user_agent = field(Field::kUserAgent);
      const size_t start = user_agent ? user_agent->find_first_not_of(' ') : std::string::npos;
      crawler_ = start == std::string::npos ? firewall::Bot::kBotNone
                                            : firewall::Bot::parse(std::string_view(*user_agent).substr(start));
    }
    return *crawler_;
  }

 protected:
  // For reuse of one object across requests (tests, benchmarks).
  void forgetVariables() {
    variables_.reset();
    crawler_.reset();
    read_ = 0;
    fields_known_ = 0;
    memo_known_ = 0;
    memo_values_ = 0;
  }

 private:
  // What currentPath() and currentQuery() read, by bit.
  static constexpr unsigned kPathBit = 0;
  static constexpr unsigned kQueryBit = 1;
  struct ReadBuffers {
    std::array<std::string, 2> texts;  // path, query
  };
  // The buffer for `bit`, emptied; the thread's buffers are leased on first use.
  std::string& freshBuffer(unsigned bit) const;

  mutable std::optional<cdn_common::RequestVariables> variables_;
  mutable std::optional<firewall::Bot::BotType> crawler_;
  mutable std::optional<cdn_common::BufferLease<ReadBuffers>> buffers_;
  mutable uint8_t read_ = 0;
  // What field() answered, by Field: the variables' buffers, which stay put
  // while the variables live.
  mutable std::array<const std::string*, 3> fields_{};
  mutable uint8_t fields_known_ = 0;
  mutable uint8_t memo_known_ = 0;
  mutable uint8_t memo_values_ = 0;
};

}  // namespace firewall
