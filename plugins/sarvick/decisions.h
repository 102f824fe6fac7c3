#pragma once
// The proxy-free decisions of sarvick_plugin's features, over a host record:
// IP allow and block, referer control, the compression rule and length
// window, the cache-hit gzip label and the X-Cache-Status text. The
// compressed-origin test and the origin redirect decision are the common
// library's (common/src/origin_reply.h).
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/sarvick/host_config.h"

namespace sarvick {

// What decided an access check, for the debug log.
enum class AccessMatch {
  kSwitchedOff,  // the check is off for the host
  kAllowList,    // an allow entry matched
  kBlockList,    // a block entry matched (and no allow entry)
  kNoEntry,      // no entry matched, or there was nothing to match (no Referer)
};
struct AccessVerdict {
  bool allowed;
  AccessMatch match;
};

// Whether a client whose address text is `client_ip` may proceed: the allow
// list wins over the block list; an address on neither passes.
AccessVerdict ipAccess(const HostConfig& host, const std::string& client_ip);

// Whether a request with `referer_host` (nullopt: no Referer field) may
// proceed: only a host an allow pattern matches passes; the block list only
// names the refusal.
AccessVerdict refererAccess(const HostConfig& host, const std::optional<std::string>& referer_host);

// The first rule whose content type occurs in `content_type`, when
// compression is on for the host.
std::optional<CompressRule> chooseCompressRule(const HostConfig& host, std::string_view content_type);
bool lengthWithin(const CompressRule& rule, uint64_t content_length);
// Whether a client whose Accept-Encoding reads `accept_encoding` (every
// value of every field line, joined by commas) takes gzip: "gzip" or
// "x-gzip" with a q-value above 0, or, when neither is listed, "*" with one.
// A q-value of 0 refuses; so does a malformed one, since a body the client
// cannot read is worse than one it did not need. Names and parameters are
// read without regard to case; no field, or an empty one, takes no gzip.
bool acceptsGzip(std::string_view accept_encoding);
// A hit whose stored body is gzip goes to a client without gzip inflated.
bool inflateHit(std::string_view stored_content_encoding, bool client_gzip);
// Whether a response's first Content-Encoding value names gzip.
bool labelledGzip(std::string_view first_content_encoding);

// Whether the origin's answer is kept out of the cache (`lookup_status`:
// the cache lookup's, 0 miss, 1 stale hit, 2 fresh hit): every answer but
// 200, except the 304 that revalidates the stored object the lookup found,
// which renews that object (no 304 becomes a stored object of its own).
bool keepOutOfStore(int origin_status, int lookup_status);

// Which form of a stored gzip object a reply presents. The proxy builds the
// reply from what it serves: the stored object (a fresh hit, a stale one
// the origin answered with 304, or one served in place of a failing or
// unreachable origin) keeps the stored gzip label, the origin's own answer
// has its own; a 304 to the client carries no label and speaks of the
// stored object unless the origin sent a new one (200).
enum class ReplyForm {
  kOther,       // not a stored gzip object's: the origin's answer, an error
  kStoredGzip,  // the stored gzip bytes, to a gzip client
  kInflated,    // the stored object inflated, to a client without gzip
};
ReplyForm replyForm(bool stored_gzip, bool client_gzip, int reply_status, std::string_view reply_encoding,
                    int origin_status);

// The validator of the inflated form of a stored gzip object whose ETag is
// `etag`: its weak form, which no If-Range (a strong comparison) takes for
// the stored bytes; an ETag already weak, or none, stays as it is.
std::string inflatedValidator(std::string_view etag);

const char* cacheStatusText(int status);

// The host of an absolute URL text ("scheme://[user@]host[:port]/..."),
// without port; "" when the text is not an absolute URL.
std::string refererHost(std::string_view url);

// The value of an origin request rule for "x-forwarded-for": the modes
// "$standard_x_forwarded_for", "$transparent_x_forwarded_for" and
// "$random_x_forwarded_for" (`random` gives the two 32-bit numbers), or the
// rule's text itself. `existing` is the request's field, values joined.
std::string forwardedForValue(const std::string& mode, const std::optional<std::string>& existing,
                              const std::string& client_ip, const std::string& incoming_ip, uint32_t random_a,
                              uint32_t random_b);

}  // namespace sarvick
