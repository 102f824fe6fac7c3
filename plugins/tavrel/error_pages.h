#pragma once
// Custom error pages: an origin error reply (400 or more) is replaced by the
// site's own page for its class of status, with the page's diagnostic box
// filled in (reference number, visitor address, status, a sentence about the
// status). Runs in the read-response step, the last point where the proxy
// still takes an error body of ours, and only when the cache held no object
// for the request (a miss, or no lookup at all): a stored object that is
// being revalidated is left to the proxy's stale-object rules. A page is the
// whole answer: no later response step (browser TTL, header rules) touches it.
//
// Everything the client sent that reaches the box (its address, the URL, its
// User-Agent) is HTML-escaped; the time stamp is UTC, as its "GMT" label says.
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared and keeps it while the page is copied; the others are pure.

#include <ctime>
#include <string>
#include <string_view>

#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// The page slot that serves an origin status (Page::kUnknownPage: none).
Page::kCustomPageType pageSlotFor(int status, bool origin_error_pages);

// What the diagnostic box shows about the request.
struct BoxFacts {
  int status = 0;
  std::string client_address;
  std::string url;
  std::string user_agent;
  std::time_t now = 0;
};

// The page with its slot's placeholder (first occurrence) replaced by the
// box; other slots, and pages without the placeholder, come back unchanged.
std::string replaceBox(Page::kCustomPageType slot, std::string_view page, const BoxFacts& facts);

// Answers the origin's error reply with the host's page: sets the error
// response (the origin's status, 520 for 1000 and above) and returns true;
// the caller then ends the transaction's step with error(). False when no
// page applies.
bool customErrorPage(EdgeTransaction& txn, const HostConfig& host, std::time_t now);
bool customErrorPage(EdgeTransaction& txn);

}  // namespace tavrel
