#include "internal/httpsrv/selector.h"

#include <cctype>
#include <functional>
#include <utility>

namespace httpsrv {

namespace {

using OperationSet = std::set<std::string, std::less<>>;
using MatchFn = bool (*)(const xsync::Context&, std::string_view);

bool Match(const OperationSet& set, const xsync::Context& ctx, std::string_view operation) {
  if (set.find(operation) != set.end()) return true;
  auto tr = middleware::FromServerContext(ctx);
  if (!tr) return false;
  if (tr->kind == middleware::kKindHTTP) return set.find(CombineOperation(operation)) != set.end();
  return false;
}

// Runs `ms` around the next handler for the calls `match` selects.
middleware::Middleware Selector(std::vector<middleware::Middleware> ms, MatchFn match) {
  return [ms = std::move(ms), match](middleware::Handler next) -> middleware::Handler {
    middleware::Handler wrapped = middleware::Chain(ms, next);
    return [match, next = std::move(next), wrapped = std::move(wrapped)](
               const xsync::Context& ctx, const google::protobuf::Message& req) -> xerrors::Result<middleware::Reply> {
      auto tr = middleware::FromServerContext(ctx);
      if (!tr || !match(ctx, tr->operation)) return next(ctx, req);
      return wrapped(ctx, req);
    };
  };
}

}  // namespace

const OperationSet& AuthOperations() {
  static const OperationSet set = {
      "/corvane.v1.Node/SetConnectionConfig",
      "/corvane.v1.Node/Update",
  };
  return set;
}

const OperationSet& RejectCallOperations() {
  static const OperationSet set = {
      "/corvane.v1.Node/AddSite",    "/corvane.v1.Node/BatchReplaceSite",  "/corvane.v1.Node/CleanCacheForNode",
      "/corvane.v1.Node/CleanCacheForSite", "/corvane.v1.Node/DumpSite", "/corvane.v1.Node/PatchSite",
      "/corvane.v1.Node/Recover",    "/corvane.v1.Node/RemoveSite",        "/corvane.v1.Node/SendTls",
      "/corvane.v1.Node/SetConfig",  "/corvane.v1.Node/Start",             "/corvane.v1.Node/Stop",
      "/corvane.v1.Node/Suspend",    "/corvane.v1.Node/UpdateSite",
  };
  return set;
}

std::string CombineOperation(std::string_view operation) {
  std::string out(operation);
  auto slash = out.rfind('/');
  if (slash == std::string::npos || slash + 1 == out.size()) return out;
  out[slash + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[slash + 1])));
  return out;
}

bool match_auth(const xsync::Context& ctx, std::string_view operation) {
  return Match(AuthOperations(), ctx, operation);
}

bool match_rejectCall(const xsync::Context& ctx, std::string_view operation) {
  return Match(RejectCallOperations(), ctx, operation);
}

void StandardSelectorMiddleware::Add_auth(std::vector<middleware::Middleware> ms) {
  for (auto& m : ms) auth_.push_back(std::move(m));
}

void StandardSelectorMiddleware::Add_rejectCall(std::vector<middleware::Middleware> ms) {
  for (auto& m : ms) reject_call_.push_back(std::move(m));
}

middleware::Middleware StandardSelectorMiddleware::Build() const {
  return [auth = Selector(auth_, &match_auth), reject = Selector(reject_call_, &match_rejectCall)](
             middleware::Handler next) -> middleware::Handler { return auth(reject(std::move(next))); };
}

StandardSelectorMiddleware NewSelectorMiddleware() { return StandardSelectorMiddleware(); }

}  // namespace httpsrv
