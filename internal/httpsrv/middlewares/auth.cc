/*
 * Decides whether a control call may go on by comparing the presented Authorization value with a
 * token fetched anew for each check. NewAuth ties that fetch to the live configuration and
 * subscribes a watcher that warns when an accepted configuration has no token. Auth::Middleware
 * turns the check into a handler wrapper, while NewRejectCall builds a second wrapper that looks
 * only at an environment switch. Both refuse by returning the NotFound error instead of calling
 * the next handler.
 */
#include "internal/httpsrv/middlewares/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

#include "pkg/xenv/xenv.h"

namespace middlewares {

namespace {

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// SHA-256 fills the first 32 bytes of the larger buffer, which is why the comparison in
// ConstantTimeEquals stops at 32.
bool Sha256(std::string_view in, Digest& out) {
  unsigned int len = 0;
  return EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

class EmptyTokenWarning final : public conf::Watcher {
 public:
  explicit EmptyTokenWarning(logkit::Logger logger) : logger_(std::move(logger)) {}
  xerrors::Error Verify(const conf::Conf*, const conf::Conf&) override { return {}; }
  void Commit(const conf::Conf*, const conf::Conf& accepted) override {
    if (accepted.http.accessToken.empty()) logger_.Warn(kEmptyTokenWarning);
  }

 private:
  logkit::Logger logger_;
};

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Hashing first makes the comparison independent of the lengths too; equal
  // digests of SHA-256 stand for equal inputs.
  Digest da{}, db{};
  // A failed digest counts as unequal, so an error in the crypto library refuses the caller
  // instead of admitting it.
  if (!Sha256(a, da) || !Sha256(b, db)) return false;
  return CRYPTO_memcmp(da.data(), db.data(), 32) == 0;
}

Auth::Auth(TokenSource token, logkit::Logger logger) : token_(std::move(token)), logger_(std::move(logger)) {}

bool Auth::Accepts(std::string_view presented) const {
  const std::string token = token_ ? token_() : std::string();
  // No token configured: nobody is admitted, rather than everybody.
  if (token.empty()) return false;
  return ConstantTimeEquals(presented, token);
}

middleware::Middleware Auth::Middleware() const {
  // The middleware keeps its own copy of the check, so it outlives this Auth.
  return [auth = *this](middleware::Handler next) -> middleware::Handler {
    return [auth, next = std::move(next)](const xsync::Context& ctx, const google::protobuf::Message& req)
               -> xerrors::Result<middleware::Reply> {
      auto tr = middleware::FromServerContext(ctx);
      // A context without a transport goes on unchecked too; the null test must come first because
      // the kind is read through the pointer.
      if (!tr || tr->kind != middleware::kKindHTTP) return next(ctx, req);
      if (auth.Accepts(tr->RequestHeader("Authorization"))) return next(ctx, req);
      auth.logger_.Info("错误的token");
      return middleware::NotFound();
    };
  };
}

std::shared_ptr<Auth> NewAuth(std::shared_ptr<conf::Wrapper> wrapper, logkit::Logger logger) {
  wrapper->Subscript(std::make_shared<EmptyTokenWarning>(logger));
  // The subscription has to happen before this line, since the move leaves `wrapper` null.
  TokenSource source = [wrapper = std::move(wrapper)]() -> std::string {
    auto current = wrapper->Current();
    // Without a current configuration the token is empty, and Accepts refuses everyone.
    return current ? current->http.accessToken : std::string();
  };
  return std::make_shared<Auth>(std::move(source), std::move(logger));
}

middleware::Middleware NewRejectCall() {
  return [](middleware::Handler next) -> middleware::Handler {
    return [next = std::move(next)](const xsync::Context& ctx, const google::protobuf::Message& req)
               -> xerrors::Result<middleware::Reply> {
      if (xenv::Bool(kAllowCallRejectMethod)) return next(ctx, req);
      return middleware::NotFound();
    };
  };
}

}  // namespace middlewares
