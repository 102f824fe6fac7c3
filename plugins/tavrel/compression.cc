/*
 * Decides on and attaches the gzip transformations of an origin reply and keeps its headers in
 * step with them. decompressOriginBody() must run first: it inflates a gzip body, removes the
 * label and returns the encoding it found. compressForClient() needs that answer, because the
 * label can no longer be read from the header by then. It then checks the site's rules and the
 * client's Accept-Encoding before it attaches the deflate step.
 */
#include "plugins/tavrel/compression.h"

#include <string>

#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

// Skips leading blanks and reads digits up to the first other character, so " 12abc" gives 12. A
// missing or non-numeric field gives 0.
int64_t contentLength(std::string_view text) {
  int64_t value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The bound leaves room for one more digit of up to 9, so the next step cannot overflow. A
    // longer number counts as the largest length instead of wrapping round to a small one.
    if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

OriginEncoding decompressOriginBody(EdgeTransaction& txn) {
  cdn_common::HeaderEditor& response = txn.serverResponse();
  const OriginEncoding encoding = originEncoding(response.firstValue("Content-Encoding"));
  if (encoding == OriginEncoding::kGzip) {
    TXN_DEBUG(txn, "源站响应是压缩后的内容，需要解压，暂时只支持gzip算法");
    txn.addGzipInflate();
    response.eraseAllFields("Content-Encoding");
  } else if (encoding == OriginEncoding::kOther) {
    TXN_DEBUG(txn, "源站响应的压缩算法不是gzip，原样转发");
  }
  return encoding;
}

std::optional<int> compressionLevel(const HostConfig& host, std::string_view content_type, int64_t content_length,
                                    const cdn_common::RequestView& request) {
  const CompressRules& rules = host.speed_optimization.compression;
  if (!rules.enable || content_type.empty()) return std::nullopt;
  for (const std::string& type : rules.content_types) {
    // The configured entry is searched for inside the reply's type, so "text/" covers "text/css"
    // and "text/html" covers "text/html; charset=utf-8".
    if (content_type.find(type) == std::string_view::npos) continue;
    SITE_DEBUG("压缩配置中包含当前内容类型：url=%s, type=%.*s, min=%ld, max=%ld, content_length=%ld",
               request.pristineUrl().c_str(),
               static_cast<int>(content_type.size()), content_type.data(), static_cast<long>(rules.min),
               static_cast<long>(rules.max), static_cast<long>(content_length));
    // Both bounds are included. The first matching entry settles the answer, since the bounds are
    // the same for the whole list.
    if (rules.min <= content_length && content_length <= rules.max) return rules.level;
    return std::nullopt;
  }
  return std::nullopt;
}

void compressForClient(EdgeTransaction& txn, const HostConfig& host, OriginEncoding encoding) {
  // A body still packed with another algorithm would otherwise be compressed twice and labelled as
  // gzip alone.
  if (encoding == OriginEncoding::kOther) return;
  cdn_common::HeaderEditor& response = txn.serverResponse();
  const std::optional<int> level = compressionLevel(host, response.firstValue("Content-Type"),
                                                    contentLength(response.firstValue("Content-Length")),
                                                    txn.request());
  if (!level) {
    TXN_DEBUG(txn, "此次访问的内容不符合gzip压缩条件");
    return;
  }
  const std::optional<std::string> accept = txn.request().header("Accept-Encoding");
  // Only the text before the first comma counts: "deflate, gzip" gives "deflate" and is refused.
  // Without a comma the whole value is taken, and without the header the empty string fails the
  // test below.
  const std::string first = accept ? accept->substr(0, accept->find(',')) : std::string();
  if (first.find("gzip") == std::string::npos) {
    TXN_DEBUG(txn, "此次访问的内容符合压缩条件，但是客户端不支持压缩功能");
    return;
  }
  txn.addGzipDeflate(*level);
  // Erasing before appending leaves exactly one label, whatever the reply carried before.
  response.eraseAllFields("Content-Encoding");
  response.appendField("Content-Encoding", "gzip");
  // The cache keeps the gzip copy; a client without gzip must not get it.
  response.appendField("Vary", "Accept-Encoding");
}

// Looks the host up by the name in the client's original request and compresses inside the
// callback, where the host reference is handed out.
void compressForClient(EdgeTransaction& txn, OriginEncoding encoding) {
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { compressForClient(txn, host, encoding); });
}

}  // namespace tavrel
