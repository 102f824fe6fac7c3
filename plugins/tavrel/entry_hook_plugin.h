#pragma once
// EntryHookPlugin: tavrel_plugin's per-transaction handler.
//
// The global pre-remap hook (GlobalHookPlugin) attaches it to every plain
// HTTP transaction that its WebSocket policy lets through. It runs at five
// points of the transaction and calls the site features in a fixed order:
//
//   pre-remap      local control commands (answered here, nothing else runs),
//                  the in-arrears page (status 800), else attaches the
//                  transaction to the four steps below
//   post-remap     referer control, URL normalisation / rewrite / sort, page
//                  rules (-> EntryState), page-rule redirects, the
//                  origin no-activity time-out, cache level
//   send-request   request header rules
//   read-response  non-200 origin replies are never stored; for them origin
//                  redirects and custom error pages (the proxy follows a
//                  redirect URL and takes an error body only before the
//                  client response has begun); for 200: cacheability,
//                  decompression, minification, HTTPS link rewriting,
//                  compression (tsext's gzip deflate transformation with
//                  level and byte counters)
//   send-response  page-rule redirects; browser TTL and response header
//                  rules, except on a site's error page
//
// The steps that this handler decides itself are implemented here; each
// site feature is called at its place in the list above. Every hook hands
// the transaction back to the proxy exactly once: resume(), error(), or a
// feature documented to do it.
//
// One handler serves the whole process (g_entry). The global pre-remap hook
// runs its pre-remap step right after its own, in the same hook; the step
// attaches the transaction to the other four steps. Those sit on global
// hooks added once every plug-in of the proxy's list has started, so they
// run after all the plug-ins' global handlers of their hook points (after
// the WAF's post-remap check), and resume a transaction that is not
// attached (local commands, the in-arrears page, WebSocket, one refused
// before the step) at once. A cache hit costs no hook of its
// own and nothing at the origin's two hook points.
// What one transaction's steps hand on to its later steps lives in an
// EntryState, made only when there is something to keep: the settings of a
// matched page rule, the byte counters of a gzip deflate transformation, or
// the mark of a served error page.
// A cache hit that matches no page rule makes none and costs no close hook.
//
// Each step reads the host's record once, under one shared hold of the
// configuration lock, and calls the features with it; the transaction is
// handed back after the lock is released.
//
// Thread safety: steps of one transaction run one after another; steps of
// different transactions run in parallel on the proxy's transaction threads
// and share nothing but the configuration holder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "plugins/tavrel/config/host_config.h"

namespace tavrel {

// What one transaction's steps hand on to its later steps.
struct EntryState {
  // The settings of the page rule that matched this request, set by the
  // page-rule step of post-remap.
  std::shared_ptr<PageRuleSettings> page_rule_settings;
  // Byte counters of the gzip deflate transformation (body bytes in, gzip
  // bytes out), which lives no longer than the transaction.
  int64_t deflate_in_bytes = 0;
  int64_t deflate_out_bytes = 0;
  // Set when the read-response step answered with the site's error page,
  // which the send-response step then passes untouched.
  bool error_page_served = false;
};

class EntryHookPlugin : public tsext::TransactionHooks<EntryState> {
 public:
  EntryHookPlugin();

  // The pre-remap step, run by the global pre-remap hook for a plain HTTP
  // transaction it lets through. `arrears_page`: the page of the host of the
  // transaction's effective URL when that host is in arrears, which the
  // global hook has just looked up; `url`: the client request's URL, which
  // it has just read.
  void runPreRemapStep(tsext::Transaction& transaction, const tsext::Url& url,
                       const std::optional<std::string>& arrears_page) const;

  // Asks for the global hooks of the four later steps (added once every
  // plug-in has started); call once at start-up.
  void registerHooks();

  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override;
  void handleSendRequestHeaders(tsext::Transaction& transaction) override;
  void handleReadResponseHeaders(tsext::Transaction& transaction) override;
  void handleSendResponseHeaders(tsext::Transaction& transaction) override;

  // The "_update_ip_data" command (local_commands.cc).
  void updateIpDataLibrary(tsext::Transaction& transaction) const;

 private:
  // Runs the local control command the request names, if any, and answers
  // it; true when it did (the caller then resumes the transaction).
  bool runLocalCommand(tsext::Transaction& transaction, const tsext::Url& url) const;

  // The page-rule settings of the transaction, null when none matched.
  const PageRuleSettings* pageRuleSettings(TSHttpTxn txn) const {
    const EntryState* state = stateOf(txn);
    return state != nullptr ? state->page_rule_settings.get() : nullptr;
  }
};

// The process's handler, built at start-up with the global hooks and never
// freed.
extern EntryHookPlugin* g_entry;

}  // namespace tavrel
