#pragma once
// The access-token check of the control API and the refusal of operations
// that the HTTP transport does not serve by default. The operation selector
// (internal/httpsrv/selector.h) decides which calls each one sees.
//
// Token check (`Auth`): a call on the HTTP transport passes only when its
// "Authorization" header equals `http.accessToken` byte for byte (no scheme
// word, no trimming). The comparison takes the same time whatever the
// presented value. The token is read from the live configuration at every
// call, so a token set by SetConnectionConfig (or a SIGUSR1 reload) takes
// effect at once and the previous one stops working. An empty token admits
// nobody: the authenticated operations answer as for a wrong token until a
// token is configured. A refused call fails with 404 "not found" and the
// info entry "错误的token"; neither the presented value nor the token is ever
// logged. Calls on another transport pass.
//
// Refusal (`NewRejectCall`): fails every call it sees with 404 "not found"
// unless the environment switch "corvane_qx_allow_call_reject_method" is
// true at the moment of the call.
//
// Thread safety: the middlewares keep no per-call state; they may run on any
// number of request tasks at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"
#include "internal/conf/conf.h"
#include "internal/httpsrv/middlewares/middleware.h"

namespace middlewares {

// Where the token comes from; read at every call.
using TokenSource = std::function<std::string()>;

class Auth {
 public:
  Auth(TokenSource token, logkit::Logger logger);

  // The token check as a server middleware.
  middleware::Middleware Middleware() const;

  // Whether `presented` opens the door for the current token.
  bool Accepts(std::string_view presented) const;

 private:
  TokenSource token_;
  logkit::Logger logger_;
};

// What the log says while no token is configured.
inline constexpr const char kEmptyTokenWarning[] =
    "http.accessToken is empty: HTTP orders are disabled (every operation answers 404) until a token is "
    "configured";

// The check over the live `http.accessToken` of the wrapper. It also watches
// the wrapper: an accepted change that leaves the token empty logs
// kEmptyTokenWarning at once.
std::shared_ptr<Auth> NewAuth(std::shared_ptr<conf::Wrapper> wrapper, logkit::Logger logger);

// The environment switch that opens the operations HTTP refuses by default.
inline constexpr const char kAllowCallRejectMethod[] = "corvane_qx_allow_call_reject_method";

middleware::Middleware NewRejectCall();

// Equality of two byte strings in time independent of where they differ and
// of their lengths (both are hashed first).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace middlewares
