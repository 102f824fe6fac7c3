#pragma once
// The operation selector of the control API: two middleware groups, each run
// only for the operations of its set.
//
//   auth        Update, SetConnectionConfig (the methods tagged "auth")
//   rejectCall  the fourteen other operations (the methods without "allow")
//
// The sets follow the declarations of api/corvane/v1/node.proto and
// middleware.proto; they are written out here and a test derives them from
// the compiled schema, so the two cannot drift apart.
//
// Build() chains the groups, auth outermost: a call passes the auth group,
// then the rejectCall group, then the operation. A group with an empty list
// passes every call straight through.
//
// Thread safety: Add_* and Build run on the start-up task before the server
// serves; the built middleware and the sets are read-only afterwards.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpsrv/middlewares/middleware.h"

namespace httpsrv {

// Full operation names ("/corvane.v1.Node/Update").
const std::set<std::string, std::less<>>& AuthOperations();
const std::set<std::string, std::less<>>& RejectCallOperations();

// The name with the first character after its last "/" in lower case; the
// name itself when it has no "/" or ends with one.
std::string CombineOperation(std::string_view operation);

bool match_auth(const xsync::Context& ctx, std::string_view operation);
bool match_rejectCall(const xsync::Context& ctx, std::string_view operation);

class StandardSelectorMiddleware {
 public:
  void Add_auth(std::vector<middleware::Middleware> ms);
  void Add_rejectCall(std::vector<middleware::Middleware> ms);
  // The chain of the two groups, with the lists as they are now.
  middleware::Middleware Build() const;

 private:
  std::vector<middleware::Middleware> auth_;
  std::vector<middleware::Middleware> reject_call_;
};

StandardSelectorMiddleware NewSelectorMiddleware();

}  // namespace httpsrv
