#pragma once
// EntryHookPlugin: tavrel_plugin's per-transaction handler.
//
// The global pre-remap hook (GlobalHookPlugin) attaches one to every plain
// HTTP transaction that its WebSocket policy lets through; the transaction
// owns it and deletes it when it closes. It runs at five points of the
// transaction and calls the site features in a fixed order:
//
//   pre-remap      local control commands (answered here, nothing else runs),
//                  the in-arrears page (status 800), else registers the four
//                  hooks below
//   post-remap     referer control, URL normalisation / rewrite / sort, page
//                  rules (-> page_rule_settings_), page-rule redirects, the
//                  origin no-activity time-out, cache level
//   send-request   request header rules
//   read-response  non-200 origin replies are never stored; for them origin
//                  redirects and custom error pages (the proxy follows a
//                  redirect URL and takes an error body only before the
//                  client response has begun); for 200: cacheability,
//                  decompression, minification, HTTPS link rewriting,
//                  compression (tsext's gzip deflate transformation with
//                  level and byte counters)
//   send-response  page-rule redirects, browser TTL, response header rules
//
// The steps that this handler decides itself are implemented here; each
// site feature is called at its place in the list above as it is built
// (features that do not exist yet are absent, not stubbed). Every hook hands
// the transaction back to the proxy exactly once: resume(), error(), or a
// feature documented to do it.
//
// The host's in-arrears page and origin time-out come from the global hook's
// one configuration lookup, so the handler takes the configuration lock in
// none of its steps.
//
// Thread safety: one handler per transaction; its hooks run one after
// another on the proxy's transaction threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "plugins/tavrel/config/host_config.h"

namespace tavrel {

class EntryHookPlugin : public tsext::TransactionPlugin {
 public:
  // `arrears_page` and `origin_connect_timeout_ms`: those of the host of
  // the transaction's effective URL, which the global pre-remap hook has
  // just looked up.
  EntryHookPlugin(TSHttpTxn txn, std::optional<std::string> arrears_page, int32_t origin_connect_timeout_ms);
  ~EntryHookPlugin() override;

  // Registers the pre-remap hook; the global hook calls it right after
  // making the handler.
  void attachPreRemap();

  void handleReadRequestHeadersPreRemap(tsext::Transaction& transaction) override;
  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override;
  void handleSendRequestHeaders(tsext::Transaction& transaction) override;
  void handleReadResponseHeaders(tsext::Transaction& transaction) override;
  void handleSendResponseHeaders(tsext::Transaction& transaction) override;

  // The "_update_ip_data" command (local_commands.cc).
  void updateIpDataLibrary(tsext::Transaction& transaction) const;

 private:
  // Runs the local control command the request names, if any, and answers
  // it; true when it did (the caller then resumes the transaction).
  bool runLocalCommand(tsext::Transaction& transaction) const;

  // The settings of the page rule that matched this request, set by the
  // page-rule step of post-remap; empty until then (and when none matched).
  std::shared_ptr<PageRuleSettings> page_rule_settings_;
  std::optional<std::string> arrears_page_;
  int32_t origin_connect_timeout_ms_;
  // Byte counters of the gzip deflate transformation (body bytes in, gzip
  // bytes out), which lives as long as this handler.
  int64_t deflate_in_bytes_ = 0;
  int64_t deflate_out_bytes_ = 0;
};

}  // namespace tavrel
