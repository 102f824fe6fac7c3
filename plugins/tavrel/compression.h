#pragma once
// Compression: unpacks a gzip body the origin sent although it was asked for
// an unencoded one, and compresses a reply with gzip for a client that
// accepts it when the site lists its content type and its length lies
// within the site's bounds. Both run in the read-response step (200 replies).
//
// Only gzip bodies are inflated (and then lose the origin's
// Content-Encoding); a br, deflate or compress body passes through
// untransformed, and nothing else touches it. After deflating, the reply
// carries exactly one "Content-Encoding: gzip".
//
// Thread safety: the EdgeTransaction overloads take the configuration lock
// shared; the others are pure.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/src/origin_reply.h"
#include "common/src/request_view.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// The compressed-origin test is the common library's
// (common/src/origin_reply.h).
using cdn_common::originEncoding;
using cdn_common::OriginEncoding;

// Attaches the inflate transformation to a gzip body. The result tells the
// later steps whether the body they will see is plain (not kOther).
OriginEncoding decompressOriginBody(EdgeTransaction& txn);

// The level to compress with, or nullopt when the reply is not to be
// compressed: compression on, a listed content type (substring), and
// min <= length <= max. `request` only names a listed type's URL in the
// debug log.
std::optional<int> compressionLevel(const HostConfig& host, std::string_view content_type, int64_t content_length,
                                    const cdn_common::RequestView& request);

// Attaches the deflate transformation when the reply qualifies and the first
// value of the client's Accept-Encoding contains "gzip". `encoding` is what
// decompressOriginBody() answered.
void compressForClient(EdgeTransaction& txn, const HostConfig& host, OriginEncoding encoding);
void compressForClient(EdgeTransaction& txn, OriginEncoding encoding);

}  // namespace tavrel
