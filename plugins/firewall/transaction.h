#pragma once
// The transaction as the security plug-ins see it: the client request (as a
// cdn_common::RequestView, so rule expressions read it directly), what the
// managed checks need beyond that, and the two ways to hand the transaction
// back. The modules use TsTransaction (ts_transaction.h); unit tests,
// benchmarks and the framework tests use FakeTransaction.
//
// Thread safety: one transaction, one thread at a time.
#include <string>
#include <utility>
#include <vector>

#include "common/src/request_view.h"

namespace firewall {

class Transaction : public cdn_common::RequestView {
 public:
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
};

}  // namespace firewall
