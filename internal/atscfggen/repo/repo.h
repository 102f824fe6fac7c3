#pragma once
// repo: how the generator sees the configuration store.
//
// `ConfigRepo` is the generator's only way to the records it keeps in
// config.db (implemented by internal/data/configstore); `Visit` is the
// generator's render visitor, through which the store hands every modified
// record to it (one callback per record kind, with a null record for a
// record that no longer exists); `TouchListenPort` is the option record of
// TouchGlobalListenPort.
//
// Every operation takes the context of a running store session first
// (internal/sessions) and works in its transaction: storing and removing
// need a read-write session, reads work in either. Reads of what is not
// stored fail with the catalogue reason ResourceNotFound; a stored value that
// does not decode fails with OperationFailed. The repository commits nothing
// itself: a failed operation leaves its earlier writes to the caller's
// session, which rolls them back when the caller returns the error.
//
// Thread safety: a ConfigRepo holds no state of its own; every call is
// isolated by the session it runs in.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "internal/atscfggen/model/types.pb.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace atscfggen::repo {

namespace model = corvane::atscfggen::model::v1;
using Context = xsync::Context;
using Error = xerrors::Error;
template <typename T>
using Result = xerrors::Result<T>;
using Site = corvane::v1::Site;

struct TouchListenPort {
  bool CombineHttp2ForHttps = false;
};
using TouchListenPortOption = std::function<void(TouchListenPort&)>;
// A port that serves HTTPS and is asked for HTTP/2 (or the reverse) becomes
// an HTTP/2 port instead of a conflict.
inline TouchListenPortOption TouchListenPortCombineHttp2() {
  return [](TouchListenPort& o) { o.CombineHttp2ForHttps = true; };
}

// The render visitor. `id` is the record's metadata id (hand it back to
// ConfigRepo::Flush once the record is handled), `key` its key; a null
// record (or an empty list) means the record no longer exists. An error ends
// the walk and is returned by VisitModified.
class Visit {
 public:
  virtual ~Visit() = default;
  // Always given a record (all defaults when the node has none).
  virtual Error VisitBBR(const Context& ctx, std::string_view id, const model::BBrConfig& bbr) = 0;
  virtual Error VisitCertPack(const Context& ctx, std::string_view id, std::string_view key,
                              const model::CertPack* pack) = 0;
  virtual Error VisitGlobalFirewall(const Context& ctx, std::string_view id, const model::NodeConfig* node) = 0;
  virtual Error VisitNodeConfig(const Context& ctx, std::string_view id, const model::NodeConfig* node) = 0;
  virtual Error VisitParentRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                      const model::ParentData* parent) = 0;
  // Declared for completeness; the store never calls it.
  virtual Error VisitRawCache(const Context& ctx, std::string_view id, std::string_view key,
                              const model::RawCacheData* cache) = 0;
  virtual Error VisitRecordRenderData(const Context& ctx, std::string_view id, const model::RecordData* records) = 0;
  virtual Error VisitRemapRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                     const model::RemapData* remap) = 0;
  virtual Error VisitRenderedCache(const Context& ctx, std::string_view id, const std::vector<std::string>& lines) = 0;
  virtual Error VisitRenderedExtraSecurity(const Context& ctx, std::string_view id, std::string_view key,
                                           const model::ExtraSecurityConfig* security) = 0;
  virtual Error VisitRenderedExtraSiteConfig(const Context& ctx, std::string_view id, std::string_view key,
                                             const model::ExtraSiteConfig* site) = 0;
  virtual Error VisitRenderedParent(const Context& ctx, std::string_view id,
                                    const std::vector<std::string>& fragments) = 0;
  virtual Error VisitRenderedRemap(const Context& ctx, std::string_view id,
                                   const std::vector<std::string>& fragments) = 0;
  virtual Error VisitRenderedSSLMulticard(const Context& ctx, std::string_view id,
                                          const std::vector<std::string>& fragments) = 0;
  virtual Error VisitRenderedTrafficStatistic(const Context& ctx, std::string_view id,
                                              const model::TrafficStatistic* stat) = 0;
  virtual Error VisitSSLMulticardRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                            const model::SllMulticertData* certs) = 0;
  virtual Error VisitSiteConfig(const Context& ctx, std::string_view id, std::string_view key, const Site* site) = 0;
  virtual Error VisitStorageRenderData(const Context& ctx, std::string_view id, const model::StorageData* storage) = 0;

  // A site order and the two per-host records as the store holds them:
  // `decode` owns the record's bytes and may run later, on any thread (a
  // visitor that renders off the walk's thread decodes there). By default
  // it runs at once and the record goes to the method of its kind above. A
  // record that no longer exists goes there directly, as null.
  template <typename T>
  using Decoder = std::function<Result<T>()>;
  virtual Error VisitSiteConfigEncoded(const Context& ctx, std::string_view id, std::string_view key,
                                       Decoder<Site> decode) {
    auto rec = decode();
    if (!rec.ok()) return rec.error();
    return VisitSiteConfig(ctx, id, key, &*rec);
  }
  virtual Error VisitRenderedExtraSiteConfigEncoded(const Context& ctx, std::string_view id, std::string_view key,
                                                    Decoder<model::ExtraSiteConfig> decode) {
    auto rec = decode();
    if (!rec.ok()) return rec.error();
    return VisitRenderedExtraSiteConfig(ctx, id, key, &*rec);
  }
  virtual Error VisitRenderedExtraSecurityEncoded(const Context& ctx, std::string_view id, std::string_view key,
                                                  Decoder<model::ExtraSecurityConfig> decode) {
    auto rec = decode();
    if (!rec.ok()) return rec.error();
    return VisitRenderedExtraSecurity(ctx, id, key, &*rec);
  }
};

// The configuration repository. "key" is a site's domain unless stated.
class ConfigRepo {
 public:
  virtual ~ConfigRepo() = default;

  virtual Error AppendCertPack(const Context& ctx, std::string_view key, const model::CertPack& pack) = 0;
  // Replaces the site's list of served host names.
  virtual Error AppendGlobalDomain(const Context& ctx, std::string_view key, const std::vector<std::string>& hosts) = 0;
  virtual Error AppendParent(const Context& ctx, std::string_view key, const model::ParentData& parent) = 0;
  virtual Error AppendRawCache(const Context& ctx, std::string_view key, const model::RawCacheData& cache) = 0;
  virtual Error AppendRemap(const Context& ctx, std::string_view key, const model::RemapData& remap) = 0;
  virtual Error AppendRenderedExtraSiteConfig(const Context& ctx, std::string_view key,
                                              const model::ExtraSiteConfig& site) = 0;
  virtual Error AppendRenderedRawCache(const Context& ctx, std::string_view key, std::string_view text) = 0;
  virtual Error AppendSSLMulticard(const Context& ctx, std::string_view key, const model::SllMulticertData& certs) = 0;
  // Stores the site under its domain and maps its id to the domain and back.
  virtual Error AppendSiteConfig(const Context& ctx, const Site& site) = 0;
  // Removes every record of every kind.
  virtual Error Clear(const Context& ctx) = 0;
  // Removes every site-bound record (see the implementation for the list).
  virtual Error ClearSite(const Context& ctx) = 0;
  // Clears the modified mark of one record; reports nothing.
  virtual void Flush(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<std::string>> GetGlobalDomain(const Context& ctx) = 0;
  virtual Result<std::vector<model::ListenPort>> GetGlobalListenPort(const Context& ctx) = 0;
  virtual Result<model::NodeConfig> GetNodeConfig(const Context& ctx) = 0;
  virtual Result<model::ParentData> GetParent(const Context& ctx, std::string_view key) = 0;
  virtual Result<model::RemapData> GetRemaps(const Context& ctx, std::string_view key) = 0;
  // By site id.
  virtual Result<Site> GetSiteConfig(const Context& ctx, std::string_view id) = 0;
  virtual Result<Site> GetSiteConfigByDomain(const Context& ctx, std::string_view domain) = 0;
  virtual Result<std::vector<Site>> GetSiteConfigs(const Context& ctx) = 0;
  virtual Result<bool> HasModified(const Context& ctx) = 0;
  virtual Error LeaveGlobalListenPort(const Context& ctx, int32_t port) = 0;
  virtual Error RemoveAdditionRawCacheForPageRule(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveCertPack(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveExtraSecurity(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveGlobalDomain(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveParent(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRawCache(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRemap(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRenderedExtraSiteConfig(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRenderedParent(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRenderedRawCache(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRenderedRemap(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveRenderedSSLMulticard(const Context& ctx, std::string_view key) = 0;
  virtual Error RemoveSSLMulticard(const Context& ctx, std::string_view key) = 0;
  // By site id.
  virtual Error RemoveSiteConfig(const Context& ctx, std::string_view id) = 0;
  virtual Error SetAdditionRawCacheForPageRule(const Context& ctx, std::string_view key, std::string_view text) = 0;
  virtual Error SetDDosRules(const Context& ctx,
                             const std::vector<model::NodeConfig_DDOSManagedStrategy>& rules) = 0;
  virtual Error SetExtraSecurity(const Context& ctx, std::string_view key,
                                 const model::ExtraSecurityConfig& security) = 0;
  virtual Error SetGlobalBBRKoFile(const Context& ctx, std::string_view bytes) = 0;
  virtual Error SetGlobalCacheFileSuffix(const Context& ctx, const std::vector<std::string>& suffixes) = 0;
  virtual Error SetGlobalCompressOption(const Context& ctx, const model::NodeConfig_CompressOption& option) = 0;
  virtual Error SetGlobalFirewall(const Context& ctx, const model::NodeConfig& node) = 0;
  virtual Error SetGlobalFixedCacheConfig(const Context& ctx, std::string_view text) = 0;
  virtual Error SetGlobalMaxCacheFile(const Context& ctx, int64_t size) = 0;
  virtual Error SetInArrears(const Context& ctx, std::string_view key, bool inArrears) = 0;
  virtual Error SetListenIP(const Context& ctx, const std::vector<std::string>& ips) = 0;
  virtual Error SetManagedRules(const Context& ctx,
                                const std::vector<model::NodeConfig_WAFManagedStrategy>& rules) = 0;
  virtual Error SetNodeConfig(const Context& ctx, const model::NodeConfig& node) = 0;
  virtual Error SetRecord(const Context& ctx, const model::RecordData& records) = 0;
  virtual Error SetRenderedParent(const Context& ctx, std::string_view key, std::string_view text) = 0;
  virtual Error SetRenderedRemap(const Context& ctx, std::string_view key, std::string_view text) = 0;
  virtual Error SetRenderedSSLMulticard(const Context& ctx, std::string_view key, std::string_view text) = 0;
  virtual Error SetStorage(const Context& ctx, const model::StorageData& storage) = 0;
  // Takes `port` for one more holder (see the implementation).
  virtual Error TouchGlobalListenPort(const Context& ctx, int32_t port, model::ListenPort_Protocol protocol,
                                      const std::vector<TouchListenPortOption>& options = {}) = 0;
  virtual Error VisitAll(const Context& ctx, Visit& visitor) = 0;
  virtual Error VisitModified(const Context& ctx, Visit& visitor) = 0;
};

}  // namespace atscfggen::repo
