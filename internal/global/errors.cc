#include "internal/global/errors.h"

#include <memory>

#include "api/corvane/v1/node_errors.h"

namespace global {

namespace v1 = corvane::v1;

#define CORVANE_CATALOGUE(name, message)           \
  const Error& name() {                            \
    static const Error e = v1::Error##name(message); \
    return e;                                      \
  }
CORVANE_CATALOGUE(ResourceNotFound, "资源不存在")
CORVANE_CATALOGUE(OperationReject, "操作被拒绝")
CORVANE_CATALOGUE(OperationFailed, "操作失败")
CORVANE_CATALOGUE(ConfigMissListenPort, "缺少ats监听端口配置")
CORVANE_CATALOGUE(RequestAtsFailed, "请求ats失败")
CORVANE_CATALOGUE(RequestBodyInvalid, "请求数据无效")
CORVANE_CATALOGUE(ConfigUnsupportedProto, "不支持的协议")
CORVANE_CATALOGUE(ConfigPortProtocolConflict, "端口协议冲突")
CORVANE_CATALOGUE(ConfigPortListenDuplicated, "端口重复监听")
CORVANE_CATALOGUE(ConfigStoreFailed, "存储配置失败")
CORVANE_CATALOGUE(ConfigNodeIllegal, "非法节点的配置")
CORVANE_CATALOGUE(ConfigSetConflict, "配置设置冲突")
CORVANE_CATALOGUE(StoreDataInvalid, "无效的存储数据")
CORVANE_CATALOGUE(ConfigSiteIllegal, "无效的站点配置")
CORVANE_CATALOGUE(NotFoundMetadataHandler, "没有找到对应处理函数")
CORVANE_CATALOGUE(ConfigVersionBreak, "站点配置版本增涨被打断")
CORVANE_CATALOGUE(MissNetInterface, "缺少网络接口")
CORVANE_CATALOGUE(InvalidConfig, "无效的配置")
#undef CORVANE_CATALOGUE

Error OrElse(const Error& err, const Error& fallback) {
  Error converted = xerrors::FromError(err);
  if (!converted.reason().empty()) return converted;
  auto meta = std::make_shared<xerrors::SharedMetadata>(fallback.metadata() ? fallback.metadata()->Snapshot()
                                                                            : xerrors::Metadata());
  return fallback.WithCause(err).WithMetadataMap(std::move(meta));
}

Error AppendMetadata(const Error& err, const std::string& key, const std::string& value) {
  auto meta = err.metadata() ? err.metadata() : std::make_shared<xerrors::SharedMetadata>();
  meta->Set(key, value);
  return err.WithMetadataMap(std::move(meta));
}

Error ErrorWithReasonCode(const Error& err, int64_t code) {
  return AppendMetadata(err, "reason_code", std::to_string(code));
}

Error ErrorWithDescribe(const Error& err, const std::string& describe) {
  return AppendMetadata(err, "describe", describe);
}

bool IsResourceNotFound(const Error& err) { return v1::IsResourceNotFound(err); }

}  // namespace global
