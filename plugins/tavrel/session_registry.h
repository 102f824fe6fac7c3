#pragma once
// Which host a client TCP session serves, for the per-host real-flow count.
//
// The request hooks learn the host of each client connection (TLS server
// name, request host) and report it through registerHelper() to the
// process's session registry, g_traffic_statistics: the packet-capture
// traffic accounting implements ClientSessionRegistry and is installed there
// at start-up. Until it is, g_traffic_statistics is empty and nothing is
// registered.
//
// The session key and the slot are the common count's
// (common/src/traffic/session_key.h).
//
// Thread safety: registerClientRequest is called on the proxy's transaction
// and network threads at once; implementations guard themselves.

#include <string>
#include <string_view>

#include "common/src/traffic/session_key.h"

struct sockaddr;

namespace tavrel {

using cdn_traffic::ClientSessionRegistry;
using cdn_traffic::makeSessionKey;
using cdn_traffic::sessionKeyHigh;
using cdn_traffic::sessionKeyLow;
using cdn_traffic::TcpSessionKey;

// The process's count (common/src/traffic/session_key.h).
extern cdn_traffic::RegistrySlot g_traffic_statistics;

// Installs the process's registry (start-up, before the hooks).
void installTrafficStatistics(ClientSessionRegistry* registry);
// Takes the registry out for deletion (shutdown): waits for registrations in
// flight, and later ones find none. Null when none was installed.
ClientSessionRegistry* takeTrafficStatistics();
// Hands one registration to the installed registry; without one (before
// start-up, after shutdown) returns at once, taking no lock.
void registerSession(TcpSessionKey key, std::string_view host, bool insert);

// Reports which host the client connection between `local` (the proxy's
// end) and `remote` (the client's end) serves. Does nothing unless both
// addresses are present and `host` is not empty; IPv6 and other families
// are logged and not registered.
void registerHelper(const sockaddr* local, const sockaddr* remote, std::string_view host, bool insert);

}  // namespace tavrel
