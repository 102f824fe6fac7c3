/*
 * Wraps handlers into one another and carries the transport of a call through its context, from
 * which middlewares read the headers.
 */
#include "internal/httpsrv/middlewares/middleware.h"

#include <strings.h>

namespace middleware {

Handler Chain(const std::vector<Middleware>& ms, Handler next) {
  // Wrapping starts at the last entry: {a, b, c} around `next` becomes a(b(c(next))), so `a` runs
  // first.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) next = (*it)(std::move(next));
  return next;
}

std::string ServerTransport::RequestHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The equal-length test keeps a prefix such as "Auth" from matching "Authorization".
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

xsync::Context NewServerContext(const xsync::Context& ctx, std::shared_ptr<ServerTransport> transport) {
  return xsync::WithValue(ctx, std::move(transport));
}

std::shared_ptr<ServerTransport> FromServerContext(const xsync::Context& ctx) {
  return ctx.Value<ServerTransport>();
}

xerrors::Error NotFound() { return xerrors::Error::New(404, "NOT_FOUND", "not found"); }

}  // namespace middleware
