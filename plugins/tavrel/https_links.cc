/*
 * Turns plain http links in text bodies into https ones. httpsRewrites checks the rule, the
 * encoding and the Content-Type, and registers rewriteHttpsLinks as a body rewrite only when all
 * three allow it; the rewrite gets the body from the transaction.
 */
#include "plugins/tavrel/https_links.h"

#include "common/src/ascii_fold.h"

namespace tavrel {

std::string rewriteHttpsLinks(std::string_view text) {
  constexpr std::string_view kHttp = "http://";
  std::string out;
  // A replacement adds one byte, so this leaves room for one link per 64 bytes before the string
  // has to grow.
  out.reserve(text.size() + text.size() / 64);
  size_t pos = 0;
  for (size_t at = text.find(kHttp); at != std::string_view::npos; at = text.find(kHttp, pos)) {
    out.append(text.substr(pos, at - pos)).append("https://");
    pos = at + kHttp.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool isTextContentType(std::string_view content_type) {
  std::string type = cdn_common::lowerAscii(content_type.substr(0, content_type.find(';')));
  if (type.rfind("text/", 0) == 0) return true;
  for (std::string_view marker : {"javascript", "json", "xml"}) {
    if (type.find(marker) != std::string::npos) return true;
  }
  return false;
}

void httpsRewrites(EdgeTransaction& txn, const PageRuleSettings* rule, OriginEncoding encoding) {
  if (rule == nullptr || !rule->auto_https_rewrites || encoding == OriginEncoding::kOther) return;
  if (!isTextContentType(txn.serverResponse().firstValue("Content-Type"))) return;
  txn.addBodyRewrite("https links", [](std::string_view body) { return rewriteHttpsLinks(body); });
}

}  // namespace tavrel
