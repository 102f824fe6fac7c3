#pragma once
// The proxy-side half of the real-flow count that every plug-in with one
// shares: the session registration of the request hooks and of the TLS
// server-name hook, and the tear-down at the proxy's shutdown. `tag` is the plug-in's log tag; `slot` its
// g_traffic_statistics.
//
// For code that runs inside the proxy only (it calls TS* functions).
//
// Thread safety: the proxy's transaction and network threads, many at once.

#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/traffic/session_key.h"

struct sockaddr;

namespace cdn_traffic {

// Reports which host the client connection between `local` (the proxy's
// end) and `remote` (the client's end) serves. Does nothing unless both
// addresses are present and `host` is not empty; IPv6 and other families
// are logged (IPv6 at most once per 10 s) and not registered.
void registerHelper(RegistrySlot& slot, const char* tag, const sockaddr* local, const sockaddr* remote,
                    std::string_view host, bool insert);

// The TLS server-name hook's work on `vc`: a connection that names a server
// is registered under that name (creating its session); one without a name
// is logged at debug level. Does not reenable `vc`.
void registerServerName(RegistrySlot& slot, const char* tag, TSVConn vc);

// Adds the plug-in's two process-wide hooks of the count: the lifecycle
// shutdown hook (deleteAtShutdown) and the global TLS server-name hook
// (registerServerName, then the connection goes on). Start-up only.
void addTrafficHooks(RegistrySlot& slot, const char* tag);

// The lifecycle shutdown hook's work: takes the count out of `slot` (waiting
// for registrations in flight) and deletes it, which stops its captures and
// threads and closes the pipe.
void deleteAtShutdown(RegistrySlot& slot, const char* tag);

}  // namespace cdn_traffic
