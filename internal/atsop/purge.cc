// Cache purges through the plug-in's "_ats_cache_control".
#include <nlohmann/json.hpp>

#include "internal/atsop/operator.h"
#include "internal/global/errors.h"
#include "pkg/xjson/printer.h"
#include "pkg/xnet/url/url.h"

namespace atsop {

namespace {

constexpr const char kPurgePath[] = "/_ats_cache_control";

bool Truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

// A 2xx reply whose "result" reads as true. The plug-in answers every purge
// with 200, so any other status came from something else on the way (or a
// broken plug-in) and its body is not trusted: a purge can be repeated at no
// cost, so the caller is told it failed rather than left believing in one
// that may not have happened.
bool PurgeSucceeded(const LocalReply& reply) {
  if (!reply.Ok()) return false;
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  return doc.is_object() && doc.contains("result") && Truthy(doc["result"]);
}

struct ParsedUrl {
  std::string host;  // without the port
  std::string path;  // as written (escaped), without query and fragment
};

std::optional<ParsedUrl> ParseUrl(const std::string& text) {
  if (!url::IsValidUrl(text)) return std::nullopt;
  ParsedUrl out;
  std::string host(url::HostPort(text));
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? "" : host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  out.host = host;
  size_t start = text.find("://") + 3;
  size_t path_at = text.find_first_of("/?#", start);
  if (path_at != std::string::npos && text[path_at] == '/') {
    size_t end = text.find_first_of("?#", path_at);
    out.path = text.substr(path_at, end == std::string::npos ? std::string::npos : end - path_at);
  }
  return out;
}

}  // namespace

xerrors::Error OperatorImpl::ClearCatchForSite(const std::string& id, SiteOp op, const std::vector<std::string>& urls) {
  const std::string link = client_.Url(kPurgePath);
  // A site whose origin scheme cannot be read is purged under "https"; a
  // missing site still fails in the parent look-ups below.
  auto https = seams_.queries->GetParentSourceIsHTTPS(id);
  const std::string scheme = !https.ok() || *https ? "https" : "http";

  bool ignore_query = false;
  auto level = seams_.queries->GetSiteCacheLevel(id);
  if (!level.ok()) {
    if (!global::IsResourceNotFound(level.error())) return level.error();
    logger_.Info("没有找到该域名", logkit::String("id", id));
  } else {
    ignore_query = *level == kCacheLevelNoQuery || *level == kCacheLevelIgnoreQuery;
  }

  std::vector<std::string> list;
  if (op == SiteOp::All) {
    auto parents = seams_.queries->GetParentsByDomainID(id);
    if (!parents.ok()) return parents.error();
    for (const auto& p : *parents) list.push_back(scheme + "://" + p + "/*");
  } else {
    logger_.Info("url", logkit::Strings("args", urls));
    for (const auto& u : urls) {
      auto parsed = ParseUrl(u);
      if (!parsed) {
        auto err = global::AppendMetadata(global::RequestBodyInvalid(), "url", u);
        err = global::AppendMetadata(err, "id", id);
        return global::ErrorWithDescribe(err, "无效的url");
      }
      auto parent = seams_.queries->GetParentBySubdomain(id, parsed->host);
      if (!parent.ok()) {
        logger_.Info("没有查询到对应的parent", logkit::String("domain", parsed->host));
        return parent.error();
      }
      if (op != SiteOp::File) {
        auto err = global::AppendMetadata(global::RequestBodyInvalid(), "method", SiteOpName(op));
        err = global::AppendMetadata(err, "id", id);
        return global::ErrorWithDescribe(err, "无效的缓存清理方式");
      }
      // The cache stores URLs as clients sent them, escaped, and the
      // plug-in matches its patterns against them byte for byte: the path
      // goes as written. A decoded path would match nothing ("%20" is never
      // a blank in a stored URL) or more than was asked ("%3F" and "%2A"
      // would become the patterns' wildcards "?" and "*"). A valid URL holds
      // no white space to trim.
      std::string path = parsed->path;
      if (!path.empty() && path.front() == '/') path.erase(0, 1);
      list.push_back(scheme + "://" + *parent + "/" + path);
    }
  }
  logger_.Info("清理缓存", logkit::Strings("data", list));

  xjson::Printer body(xjson::Options{.indent = false});
  body.BeginObject().Key("ignore_query").Bool(ignore_query).Key("urls").Strings(list).EndObject();
  auto reply = client_.Delete(kPurgePath, body.str(), kDefaultTimeout);
  if (!reply.ok()) {
    logger_.Error("清除缓存错误", logkit::String("link", link), logkit::Strings("data", list));
    return global::ErrorWithDescribe(global::OperationFailed().WithCause(reply.error()), "情况缓存，请求接口失败");
  }
  if (PurgeSucceeded(*reply)) return {};
  auto err = global::AppendMetadata(global::OperationFailed(), "data_len", std::to_string(list.size()));
  err = global::AppendMetadata(err, "msg", reply->body);
  return global::ErrorWithDescribe(err, "清理缓存失败");
}

xerrors::Error OperatorImpl::ClearCatchForNode(NodeOp op) {
  // A kind without a meaning is refused rather than skipped: answering
  // success for a purge that did nothing would hide the caller's mistake.
  if (op != NodeOp::Mem && op != NodeOp::Disk && op != NodeOp::All) {
    auto err = global::AppendMetadata(global::RequestBodyInvalid(), "method", NodeOpName(op));
    return global::ErrorWithDescribe(err, "无效的缓存清理方式");
  }
  const std::string link = client_.Url(kPurgePath);
  auto reply = client_.Delete(kPurgePath, R"({"urls":["*"]})", kDefaultTimeout);
  if (!reply.ok()) {
    logger_.Error("清除缓存错误", logkit::String("link", link), logkit::Strings("data", {"*"}));
    return reply.error();
  }
  if (PurgeSucceeded(*reply)) return {};
  return xerrors::Error::Plain("未知的响应");
}

}  // namespace atsop
