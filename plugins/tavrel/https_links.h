#pragma once
// HTTPS link rewriting: with a matched page rule that carries
// auto_https_rewrites, every "http://" in a text body (text/*, JavaScript,
// JSON, XML) becomes "https://". Binary bodies are never touched, nor are
// bodies above the rewrite bound (they pass through unbuffered). Runs after
// minification in the read-response step (200 replies).
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "plugins/tavrel/compression.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

std::string rewriteHttpsLinks(std::string_view text);
// Whether a Content-Type names a text body.
bool isTextContentType(std::string_view content_type);

void httpsRewrites(EdgeTransaction& txn, const PageRuleSettings* rule, OriginEncoding encoding);

}  // namespace tavrel
