#pragma once
// sarvick_plugin's hooks on the proxy: the global plug-in that attaches the
// per-transaction ones, the local commands "_update_config" and
// "_ats_cache_control" (from the socket peer 127.0.0.1 only), and per
// ordinary transaction:
//   request headers    whether the client takes gzip, read once from its
//                      Accept-Encoding as it arrived (every step after it
//                      follows that reading), and whether it is a HEAD
//   post-remap         IP allow/block and referer control (403), the
//                      host's origin no-activity time-out, URL argument
//                      removal
//   cache lookup       the cache-after-misses threshold (bounded count per
//                      URL); on a hit (fresh or stale) whose stored body is
//                      gzip, a client without gzip gets whichever stored
//                      body the proxy sends inflated and unlabelled
//   send request       custom origin request headers
//   read response      custom error page body, no-store of non-200
//                      responses, gzip compression (none for a HEAD, which
//                      only gets the compressed GET's head)
//   send response      custom response headers, X-Cache-Status, encoding
//                      marks, error-status redirects
//
// Thread safety: handlers run on the proxy's transaction threads; the
// per-transaction plug-ins belong to their transaction.

#include <string>

#include "common/src/tsext/plugin.h"

namespace sarvick {

// The session registration of the real-flow count (null: none).
using SessionRegistrar = void (*)(const sockaddr* local, const sockaddr* remote, const std::string& host);

class GlobalHookPlugin : public tsext::GlobalPlugin {
 public:
  explicit GlobalHookPlugin(SessionRegistrar registrar);
  void handleReadRequestHeaders(tsext::Transaction& transaction) override;
  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override;

 private:
  SessionRegistrar registrar_;
};

}  // namespace sarvick
