#pragma once
// The transaction as the security plug-ins see it: the client request (as a
// cdn_common::RequestView, so rule expressions read it directly), what the
// managed checks need beyond that, and the two ways to hand the transaction
// back. The modules use TsTransaction (ts_transaction.h); unit tests,
// benchmarks and the framework tests use FakeTransaction.
//
// Thread safety: one transaction, one thread at a time.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/src/bot.h"
#include "common/src/handlers.h"
#include "common/src/request_view.h"

namespace firewall {

class Transaction : public cdn_common::RequestView {
 public:
  Transaction() = default;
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
  // Every field of the client request in header order: name and its values
  // joined by ",".
  virtual std::vector<std::pair<std::string, std::string>> headerFields() const = 0;
  // Status of the origin's response (0 when there is none).
  virtual int serverResponseStatus() const = 0;

  // Hand back: go on, or answer the client with the proxy's error response
  // under `status`. Exactly one of them, once.
  virtual void resume() = 0;
  virtual void block(int status) = 0;

  // The request's rule-expression variables, made on first use and shared by
  // every rule evaluated for this request (each value is read once).
  cdn_common::RequestVariables& variables() {
    if (!variables_) variables_.emplace(*this);
    return *variables_;
  }

  // The crawler the request's User-Agent value (leading blanks dropped)
  // claims to be, kBotNone without one; recognised once per request.
  firewall::Bot::BotType crawler() const {
    if (!crawler_) {
      std::optional<std::string> user_agent = header("User-Agent");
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
  }

 private:
  std::optional<cdn_common::RequestVariables> variables_;
  mutable std::optional<firewall::Bot::BotType> crawler_;
};

}  // namespace firewall
