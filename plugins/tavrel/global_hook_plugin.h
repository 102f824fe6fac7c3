#pragma once
// GlobalHookPlugin: tavrel_plugin's global request hooks, which see every
// transaction (the proxy's internal ones included) before any site feature.
//
// Pre-remap: marks the client socket of a bandwidth-limited host, applies
// the host's WebSocket policy (403 for a refused upgrade or for plain HTTP to
// a WebSocket host), and runs the EntryHookPlugin's pre-remap step for every
// plain HTTP transaction it lets through. Post-remap: tells the session registry which
// host the client connection serves.
//
// Built once at start-up (g_plugin) and never freed.
//
// Thread safety: its hooks run on the proxy's transaction threads, many at a
// time; it holds no state of its own. Configuration is read with one host
// lookup per request under g_config_rw_mutex held shared.

#include "common/src/tsext/plugin.h"

namespace tavrel {

class GlobalHookPlugin : public tsext::GlobalPlugin {
 public:
  GlobalHookPlugin();
  ~GlobalHookPlugin() override;

  // Adds the pre-remap step, then the post-remap step, to the hook
  // continuations shared with the security plug-ins.
  void registerHooks();

  void handleReadRequestHeadersPreRemap(tsext::Transaction& transaction) override;
  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override;
};

extern GlobalHookPlugin* g_plugin;

}  // namespace tavrel
