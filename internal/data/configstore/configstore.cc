/*
 * Implements the configuration repository over the record store's unit models: setters encode a
 * message, list or text and store it in one model, and getters decode it again. Changes reach the
 * generator by a separate path: visit wraps its visitor in a VisitorBridge, the store's walk hands
 * records to View, and View picks the model by id, decodes the bytes and calls the matching
 * callback. A visitor has to flush the ids it has dealt with, or they stay modified. A site is
 * spread over three models that change together, while listen ports are counted per holder by
 * paired touch and leave calls.
 */
#include "internal/data/configstore/configstore.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "internal/data/configstore/layout.h"
#include "internal/global/errors.h"

namespace configstore {

namespace {

using atscfggen::repo::ConfigRepo;
using atscfggen::repo::Site;
using atscfggen::repo::TouchListenPort;
using atscfggen::repo::TouchListenPortOption;
using atscfggen::repo::Visit;

// Length of a UTF-8 white-space character at the front of `s` (the set that
// trimming a page-rule text removes), or 0.
size_t LeadingSpace(std::string_view s) {
  // An empty view must return here, because the next line reads its first byte.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  // Each entry is a complete encoding compared in full, so the length returned covers a whole
  // character and trimming cannot cut one in half.
  for (std::string_view p : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                             "\xe2\x81\x9f", "\xe3\x80\x80"})
    if (size_t n = starts(p)) return n;
  // The casts matter: where char is signed, a byte such as 0x80 compares as -128 and would fail
  // the lower bound.
  if (s.size() >= 3 && s.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;  // U+2000 .. U+200A
  return 0;
}

// Length of the white-space character that ends `s`, or 0. It offers the last one, two and three
// bytes to LeadingSpace, three being the longest encoding that function knows.
size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    // The match has to cover the whole tail. For "x" followed by c2 a0, the tail a0 gives 0, then
    // c2 a0 gives 2 and is accepted; a tail like " a" gives 1 for a length of 2 and is refused.
    if (LeadingSpace(tail) == n) return n;
  }
  return 0;
}

// Strips one character per pass from each end until the helpers return 0, which they also do on an
// empty view, so blank text ends as an empty result. The result points into the argument's buffer
// and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Enum name of the protocol, or its decimal number when the value is outside the enum, so that a
// conflict error can still show it.
std::string ProtocolName(int32_t p) {
  if (model::ListenPort_Protocol_IsValid(p)) return model::ListenPort_Protocol_Name(p);
  return std::to_string(p);
}

// Settles which protocol a port has when another holder asks for it. Equal protocols stay as they
// are; two different ones merge or conflict. Stored HTTPS with requested HTTP2 gives HTTP2 if
// `combine` is set and a conflict if not.
Result<model::ListenPort_Protocol> checkCalculateProtocol(model::ListenPort_Protocol stored,
                                                          model::ListenPort_Protocol requested, bool combine) {
  if (stored == requested) return stored;
  // Plain HTTP on either side rules out a merge even with `combine`, so HTTP against HTTPS is a
  // conflict in both settings.
  if (stored != model::ListenPort::HTTP && requested != model::ListenPort::HTTP && combine)
    return model::ListenPort::HTTP2;
  Error e = global::AppendMetadata(global::ConfigPortProtocolConflict(), "origin_proto", ProtocolName(stored));
  e = global::AppendMetadata(e, "new_proto", ProtocolName(requested));
  return global::ErrorWithDescribe(e, "端口协议冲突");
}

// Declared ahead because the bridge holds a reference to the store, while the store's buildView
// needs the complete bridge type.
class configStore;

// Hands each walked record to the matching callback of the generator's
// visitor, decoded, or null when the record no longer exists.
class VisitorBridge : public storemodel::StoreVisit {
 public:
  // Keeps references, so the store and the visitor must both outlive the bridge; visit builds one
  // on its stack for a single walk.
  VisitorBridge(const configStore& store, Visit& visit) : store_(store), visit_(visit) {}
  // Defined below configStore, since it uses the store's logger and needs that class complete.
  Error View(const Context& ctx, std::string_view id, std::string_view key, std::string_view bytes) override;

 private:
  template <typename T, typename Fn>
  Error WithRecord(std::string_view bytes, Fn&& call) {
    // Zero bytes stand for a removed record. A message whose fields are all at their defaults also
    // encodes to zero bytes, so it arrives as null too.
    if (bytes.empty()) return call(static_cast<const T*>(nullptr));
    // Records such as the traffic statistic hold one text per host name: an
    // arena makes their decoding and release cheap.
    LocalArena arena;
    // The record belongs to the arena and ends with this call, so a callback has to copy whatever
    // it wants to keep.
    T* rec = arena.Make<T>();
    if (auto err = unmarshalProto(bytes, *rec); err) return err;
    return call(static_cast<const T*>(rec));
  }
  // The record decoded when the visitor asks (see repo::Visit::Decoder);
  // an empty record is a removed one, handed over as null at once.
  template <typename T, typename Encoded, typename Removed>
  Error Later(std::string_view bytes, Encoded&& encoded, Removed&& removed) {
    // Removal needs no decoding, so it goes through the plain callback; the encoded one is used
    // for existing records.
    if (bytes.empty()) return removed(static_cast<const T*>(nullptr));
    // The lambda owns a copy of the bytes because the visitor may run it after View has returned,
    // when the view need no longer be valid. A decoding failure therefore shows up in the
    // decoder's result, not in the walk.
    return encoded([bytes = std::string(bytes)]() -> Result<T> {
      T rec;
      if (auto err = unmarshalProto(bytes, rec); err) return err;
      return rec;
    });
  }
  // Hands a list record to `call`, from one of two sources: the list kept in memory for `model`,
  // or the encoded strings in `bytes`.
  Error WithList(const Context& ctx, const storemodel::UnitModel& model, std::string_view bytes,
                 const std::function<Error(const std::vector<std::string>&)>& call) {
    // The walk may pass this marker in place of the encoded list, which spares encoding and
    // decoding the fragments of every site.
    if (bytes == kKeptMarker) {
      auto kept = keptValues(ctx, model);
      if (!kept.ok()) return kept.error();
      if (*kept) return call(**kept);
    }
    std::vector<std::string> list;
    // An empty record becomes an empty list: list callbacks take a reference and have no null to
    // signal removal.
    if (!bytes.empty()) {
      if (auto err = decodeStrings(bytes, list); err) return err;
    }
    return call(list);
  }

  const configStore& store_;
  Visit& visit_;
};

// Each operation is one or a few model calls in the caller's session. If a later call fails, the
// earlier ones stay pending in that session, so the caller must end it with the error to have them
// rolled back.
class configStore : public ConfigRepo {
 public:
  explicit configStore(logkit::Logger logger) : logger(std::move(logger)) {}

  // Public because VisitorBridge::View writes its warnings through it.
  logkit::Logger logger;

  // ---- node-wide records
  Error SetNodeConfig(const Context& ctx, const model::NodeConfig& node) override {
    // View accepts this one key in the raw model and drops others with a warning, so the key here
    // and the test there must change together.
    return l().raw->Set(ctx, "n", storemodel::proto2Bytes(node));
  }
  Error SetGlobalFirewall(const Context& ctx, const model::NodeConfig& node) override {
    // Same message type as the node record but a model of its own, so that it is marked and
    // visited apart from it, through VisitGlobalFirewall.
    return l().firewall->Set(ctx, "", storemodel::proto2Bytes(node));
  }
  Error SetGlobalCompressOption(const Context& ctx, const model::NodeConfig_CompressOption& option) override {
    return l().compress->Set(ctx, "", storemodel::proto2Bytes(option));
  }
  Error SetManagedRules(const Context& ctx, const std::vector<model::NodeConfig_WAFManagedStrategy>& rules) override {
    // Protobuf has no bare list at top level, hence the wrapper message. The call replaces the
    // stored list as a whole.
    model::ManagedRules rec;
    for (const auto& r : rules) *rec.add_data() = r;
    return l().managedRule->Set(ctx, "", storemodel::proto2Bytes(rec));
  }
  Error SetDDosRules(const Context& ctx, const std::vector<model::NodeConfig_DDOSManagedStrategy>& rules) override {
    model::DDosRules rec;
    for (const auto& r : rules) *rec.add_data() = r;
    return l().ddosRule->Set(ctx, "", storemodel::proto2Bytes(rec));
  }
  Error SetGlobalFixedCacheConfig(const Context& ctx, std::string_view text) override {
    return l().fixedCache->Set(ctx, "", text);
  }
  Error SetGlobalMaxCacheFile(const Context& ctx, int64_t size) override {
    // Stored as a fixed eight-byte integer rather than as a message or decimal text.
    return l().maxSize->Set(ctx, "", int64toBytes(size));
  }
  Error SetGlobalBBRKoFile(const Context& ctx, std::string_view bytes) override {
    return l().bbrKo->Set(ctx, "", bytes);
  }
  Error SetGlobalCacheFileSuffix(const Context& ctx, const std::vector<std::string>& suffixes) override {
    return l().cacheSuffix->Set(ctx, "", Strings(suffixes));
  }
  Error SetListenIP(const Context& ctx, const std::vector<std::string>& ips) override {
    return l().rawIP->Set(ctx, "", Strings(ips));
  }
  Error SetRecord(const Context& ctx, const model::RecordData& records) override {
    return l().records->Set(ctx, "", storemodel::proto2Bytes(records));
  }
  Error SetStorage(const Context& ctx, const model::StorageData& storage) override {
    return l().storage->Set(ctx, "", storemodel::proto2Bytes(storage));
  }
  Result<model::NodeConfig> GetNodeConfig(const Context& ctx) override {
    auto rec = l().raw->Get(ctx, "n");
    if (!rec.ok()) return rec.error();
    return decode<model::NodeConfig>(*rec);
  }

  // ---- sites
  Error AppendSiteConfig(const Context& ctx, const Site& site) override {
    // The record is filed under the domain, and two mappings lead from id to domain and back. Only
    // the keys of the given id and domain are written.
    if (auto err = l().rawDomain->Set(ctx, site.domain(), storemodel::proto2Bytes(site)); err) return err;
    if (auto err = l().id2domain->Set(ctx, site.id(), site.domain()); err) return err;
    return l().domain2id->Set(ctx, site.domain(), site.id());
  }
  // Removes a site by id from the three models AppendSiteConfig fills. The domain is looked up
  // first because two of them are keyed by it; an unknown id fails at that lookup, before anything
  // is deleted.
  Error RemoveSiteConfig(const Context& ctx, std::string_view id) override {
    auto domain = l().id2domain->Get(ctx, id);
    if (!domain.ok()) return domain.error();
    if (auto err = l().rawDomain->Del(ctx, *domain); err) return err;
    auto again = l().id2domain->Get(ctx, id);
    if (!again.ok()) return again.error();
    if (auto err = l().id2domain->Del(ctx, id); err) return err;
    return l().domain2id->Del(ctx, *domain);
  }
  Result<Site> GetSiteConfig(const Context& ctx, std::string_view id) override {
    // Two steps: the mapping turns the id into a domain, and the record is read by that domain.
    auto domain = l().id2domain->Get(ctx, id);
    if (!domain.ok()) return domain.error();
    return GetSiteConfigByDomain(ctx, *domain);
  }
  Result<Site> GetSiteConfigByDomain(const Context& ctx, std::string_view domain) override {
    auto rec = l().rawDomain->Get(ctx, domain);
    if (!rec.ok()) return rec.error();
    return decode<Site>(*rec);
  }
  Result<std::vector<Site>> GetSiteConfigs(const Context& ctx) override {
    auto all = l().rawDomain->GetAll(ctx);
    std::vector<Site> out;
    if (!all.ok()) {
      // Nothing was ever stored ("$meta" does not exist yet): no site.
      if (global::IsResourceNotFound(all.error())) return out;
      return all.error();
    }
    out.reserve(all->size());
    for (const auto& bytes : *all) {
      auto site = decode<Site>(bytes);
      // One undecodable record fails the whole listing, so a caller cannot mistake a shortened
      // list for the full one.
      if (!site.ok()) return site.error();
      out.push_back(std::move(*site));
    }
    return out;
  }
  // Reads, changes and writes back the record, so its other fields survive. A key not stored yet
  // starts from a default record.
  Error SetInArrears(const Context& ctx, std::string_view key, bool inArrears) override {
    model::ExtraSiteConfigAdditionData rec;
    auto stored = l().additionData->Get(ctx, key);
    if (stored.ok()) {
      // Returning here keeps an undecodable record as it is instead of overwriting it with a
      // nearly empty one.
      if (auto err = unmarshalProto(*stored, rec); err) return err;
    } else if (!global::IsResourceNotFound(stored.error())) {
      return stored.error();
    }
    rec.set_in_arrears(inArrears);
    return l().additionData->Set(ctx, key, storemodel::proto2Bytes(rec));
  }
  // Drops what belongs to sites and keeps the node-wide records such as the node configuration,
  // storage and compression option. The listen ports go too, since their counts are held by the
  // sites.
  Error ClearSite(const Context& ctx) override {
    const Layout& m = l();
    for (const auto& model : {m.listenPort, m.subdomain, m.rawDomain, m.domain2id, m.id2domain, m.sslMulticard,
                              m.parent, m.remap, m.rawCache, m.sslPack, m.pageRule, m.renderedParent,
                              m.renderedRemap, m.renderedSSL, m.renderedRawCache, m.extraDomain, m.additionData,
                              m.extraSecurity}) {
      // Stops at the first failure. On a store where nothing was ever written, that is a not-found
      // error, which the caller receives.
      if (auto err = model->DelAll(ctx); err) return err;
    }
    return {};
  }
  Error Clear(const Context& ctx) override {
    // Covers the site models of ClearSite and the node-wide ones. A new stored model has to be
    // listed here, and in ClearSite as well if its records belong to sites.
    const Layout& m = l();
    for (const auto& model :
         {m.listenPort, m.subdomain, m.cacheSuffix, m.compress, m.raw, m.rawDomain, m.domain2id, m.id2domain,
          m.records, m.sslMulticard, m.parent, m.remap, m.rawCache, m.sslPack, m.pageRule, m.renderedParent,
          m.renderedRemap, m.renderedSSL, m.renderedRawCache, m.storage, m.rawIP, m.extraDomain, m.additionData,
          m.managedRule, m.ddosRule, m.extraSecurity, m.fixedCache, m.bbrKo, m.maxSize, m.firewall}) {
      if (auto err = model->DelAll(ctx); err) return err;
    }
    return {};
  }

  // ---- host names
  Error AppendGlobalDomain(const Context& ctx, std::string_view key, const std::vector<std::string>& hosts) override {
    // Replaces the list stored under `key`; it does not add to it. A host left out of the new list
    // is thereby dropped from the site.
    return l().subdomain->Set(ctx, key, Strings(hosts));
  }
  Error RemoveGlobalDomain(const Context& ctx, std::string_view key) override { return l().subdomain->Del(ctx, key); }
  Result<std::vector<std::string>> GetGlobalDomain(const Context& ctx) override {
    // Every site's list, as GetAll reads them (the sites with metadata, in
    // order), with one walk of the bucket instead of a search per site.
    std::vector<std::string> out;
    auto keys = storemodel::keysWithGenericID(ctx, l().subdomain->ID());
    if (!keys.ok()) {
      if (global::IsResourceNotFound(keys.error())) return out;
      return keys.error();
    }
    // Views into `keys`, which must stay alive until GetSorted returns. Nothing is sorted here:
    // the listing already gives the order.
    std::vector<std::string_view> sorted(keys->begin(), keys->end());
    auto err = l().subdomain->GetSorted(ctx, sorted, [&](size_t, Result<std::string_view> rec) -> Error {
      // A key may have metadata but no list any more, so not-found is skipped. decodeStrings
      // appends to `out`: {x, y} followed by {z} gives x, y, z.
      if (!rec.ok()) return global::IsResourceNotFound(rec.error()) ? Error() : rec.error();
      return decodeStrings(*rec, out);
    });
    if (err) return err;
    return out;
  }

  // ---- listen ports
  Error TouchGlobalListenPort(const Context& ctx, int32_t port, model::ListenPort_Protocol protocol,
                              const std::vector<TouchListenPortOption>& options) override {
    // Registers one more holder of the port. The first holder sets the protocol; later ones must
    // agree with it or be merged by checkCalculateProtocol, and a conflict returns before the
    // count is written.
    TouchListenPort opt;
    for (const auto& o : options) o(opt);
    // The key is the decimal text, so ports list in byte order: "443" comes before "80".
    std::string key = int32ToString(port);
    auto stored = l().listenPort->Get(ctx, key);
    if (!stored.ok() && !global::IsResourceNotFound(stored.error())) return stored.error();
    if (stored.ok() && !stored->empty()) {
      auto data = parseListenPortData(*stored);
      if (!data.ok()) return data.error();
      auto settled = checkCalculateProtocol(data->first, protocol, opt.CombineHttp2ForHttps);
      if (!settled.ok()) return settled.error();
      return l().listenPort->Set(ctx, key, composeListenPortData(*settled, data->second + 1));
    }
    // A port's first holder is a change of the port list too: records.config
    // and the traffic statistics must list it.
    return l().listenPort->Set(ctx, key, composeListenPortData(protocol, 1));
  }
  // Undoes one touch. A count of 2 is stored back as 1; at 1 the entry is deleted, so a later
  // holder may choose any protocol.
  Error LeaveGlobalListenPort(const Context& ctx, int32_t port) override {
    std::string key = int32ToString(port);
    auto stored = l().listenPort->Get(ctx, key);
    if (!stored.ok()) return stored.error();
    // No entry for this port: leaving it changes nothing and is not an error.
    if (stored->empty()) return {};
    auto data = parseListenPortData(*stored);
    if (!data.ok()) return data.error();
    int32_t count = data->second - 1;
    if (count >= 1) return l().listenPort->Set(ctx, key, composeListenPortData(data->first, count));
    // The last holder is gone: the port leaves the lists, so the proxy stops
    // listening on a port that no site uses any more.
    return l().listenPort->Del(ctx, key);
  }
  Result<std::vector<model::ListenPort>> GetGlobalListenPort(const Context& ctx) override {
    // The model composes the entries into one ListenPorts message on reading. With no port stored
    // the caller gets a not-found error, not an empty list.
    auto rec = l().listenPort->Get(ctx, "");
    if (!rec.ok()) return rec.error();
    auto ports = decode<model::ListenPorts>(*rec);
    if (!ports.ok()) return ports.error();
    return std::vector<model::ListenPort>(ports->data().begin(), ports->data().end());
  }

  // ---- render data of a site
  Error AppendRemap(const Context& ctx, std::string_view key, const model::RemapData& v) override {
    return l().remap->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveRemap(const Context& ctx, std::string_view key) override { return l().remap->Del(ctx, key); }
  Result<model::RemapData> GetRemaps(const Context& ctx, std::string_view key) override {
    auto rec = l().remap->Get(ctx, key);
    if (!rec.ok()) return rec.error();
    return decode<model::RemapData>(*rec);
  }
  Error AppendParent(const Context& ctx, std::string_view key, const model::ParentData& v) override {
    return l().parent->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveParent(const Context& ctx, std::string_view key) override { return l().parent->Del(ctx, key); }
  Result<model::ParentData> GetParent(const Context& ctx, std::string_view key) override {
    auto rec = l().parent->Get(ctx, key);
    if (!rec.ok()) return rec.error();
    return decode<model::ParentData>(*rec);
  }
  Error AppendSSLMulticard(const Context& ctx, std::string_view key, const model::SllMulticertData& v) override {
    return l().sslMulticard->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveSSLMulticard(const Context& ctx, std::string_view key) override {
    return l().sslMulticard->Del(ctx, key);
  }
  Error AppendRawCache(const Context& ctx, std::string_view key, const model::RawCacheData& v) override {
    return l().rawCache->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveRawCache(const Context& ctx, std::string_view key) override { return l().rawCache->Del(ctx, key); }
  Error AppendCertPack(const Context& ctx, std::string_view key, const model::CertPack& v) override {
    return l().sslPack->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveCertPack(const Context& ctx, std::string_view key) override { return l().sslPack->Del(ctx, key); }
  Error AppendRenderedExtraSiteConfig(const Context& ctx, std::string_view key,
                                      const model::ExtraSiteConfig& v) override {
    return l().extraDomain->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveRenderedExtraSiteConfig(const Context& ctx, std::string_view key) override {
    return l().extraDomain->Del(ctx, key);
  }
  Error SetExtraSecurity(const Context& ctx, std::string_view key, const model::ExtraSecurityConfig& v) override {
    return l().extraSecurity->Set(ctx, key, storemodel::proto2Bytes(v));
  }
  Error RemoveExtraSecurity(const Context& ctx, std::string_view key) override {
    return l().extraSecurity->Del(ctx, key);
  }
  Error SetAdditionRawCacheForPageRule(const Context& ctx, std::string_view key, std::string_view text) override {
    std::string_view trimmed = TrimSpace(text);
    // Blank text leaves an earlier rule in place; dropping it takes
    // RemoveAdditionRawCacheForPageRule.
    if (trimmed.empty()) return {};
    return l().pageRule->Set(ctx, key, trimmed);
  }
  Error RemoveAdditionRawCacheForPageRule(const Context& ctx, std::string_view key) override {
    return l().pageRule->Del(ctx, key);
  }

  // ---- rendered fragments
  Error SetRenderedRemap(const Context& ctx, std::string_view key, std::string_view text) override {
    // A fragment written during a walk marks the joint list, so a later VisitRenderedRemap
    // delivers it together with the other sites' fragments, in key order.
    return l().renderedRemap->Set(ctx, key, text);
  }
  Error RemoveRenderedRemap(const Context& ctx, std::string_view key) override {
    return l().renderedRemap->Del(ctx, key);
  }
  Error SetRenderedParent(const Context& ctx, std::string_view key, std::string_view text) override {
    return l().renderedParent->Set(ctx, key, text);
  }
  Error RemoveRenderedParent(const Context& ctx, std::string_view key) override {
    return l().renderedParent->Del(ctx, key);
  }
  Error SetRenderedSSLMulticard(const Context& ctx, std::string_view key, std::string_view text) override {
    return l().renderedSSL->Set(ctx, key, text);
  }
  Error RemoveRenderedSSLMulticard(const Context& ctx, std::string_view key) override {
    return l().renderedSSL->Del(ctx, key);
  }
  Error AppendRenderedRawCache(const Context& ctx, std::string_view key, std::string_view text) override {
    return l().renderedRawCache->Set(ctx, key, text);
  }
  Error RemoveRenderedRawCache(const Context& ctx, std::string_view key) override {
    return l().renderedRawCache->Del(ctx, key);
  }

  // ---- modified records
  Result<bool> HasModified(const Context& ctx) override { return l().visitor->HasModified(ctx); }
  // A visitor calls this once it has dealt with a record. Without it the id stays modified and the
  // next walk delivers it again.
  void Flush(const Context& ctx, std::string_view id) override { l().visitor->Flush(ctx, id); }
  Error VisitModified(const Context& ctx, Visit& visitor) override { return visit(ctx, visitor, true); }
  Error VisitAll(const Context& ctx, Visit& visitor) override { return visit(ctx, visitor, false); }

  Error visit(const Context& ctx, Visit& visitor, bool modifiedOnly) {
    VisitorBridge bridge = buildView(visitor);
    return modifiedOnly ? l().visitor->Visit(ctx, bridge) : l().visitor->VisitAll(ctx, bridge);
  }
  VisitorBridge buildView(Visit& visitor) const { return VisitorBridge(*this, visitor); }

 private:
  static const Layout& l() { return layout(); }
  static std::string Strings(const std::vector<std::string>& list) {
    // Encodes the list in its given order. An empty list encodes to zero bytes, which the models
    // read back as absent.
    model::Strings rec;
    for (const auto& s : list) rec.add_data(s);
    return storemodel::proto2Bytes(rec);
  }
};

// Finds the model that owns `id` and calls the callback for it; the first match returns, and a
// callback's error goes back to the walk. Supporting another record kind takes a branch here.
Error VisitorBridge::View(const Context& ctx, std::string_view id, std::string_view key, std::string_view bytes) {
  const Layout& l = layout();
  auto is = [&](const auto& m) { return m->ID().IsMyID(id); };
  if (is(l.raw)) {
    if (key == "n")
      return WithRecord<model::NodeConfig>(bytes, [&](auto* r) { return visit_.VisitNodeConfig(ctx, id, r); });
    store_.logger.Warn("未知的数据，在raw bucket中", logkit::String("key", key));
    // The visitor is not told of this record and cannot flush it. Left modified, it would keep
    // HasModified true and a render loop would not settle.
    l.visitor->Flush(ctx, id);
    return {};
  }
  if (is(l.rawDomain))
    return Later<Site>(
        bytes, [&](auto decode) { return visit_.VisitSiteConfigEncoded(ctx, id, key, std::move(decode)); },
        [&](auto* r) { return visit_.VisitSiteConfig(ctx, id, key, r); });
  // The derived record is delivered, not the stored one of SetRecord, because the derived one
  // includes the listen ports.
  if (is(l.renderRecords))
    return WithRecord<model::RecordData>(bytes, [&](auto* r) { return visit_.VisitRecordRenderData(ctx, id, r); });
  if (is(l.storage))
    return WithRecord<model::StorageData>(bytes, [&](auto* r) { return visit_.VisitStorageRenderData(ctx, id, r); });
  if (is(l.remap))
    return WithRecord<model::RemapData>(bytes,
                                        [&](auto* r) { return visit_.VisitRemapRenderData(ctx, id, key, r); });
  if (is(l.parent))
    return WithRecord<model::ParentData>(bytes,
                                         [&](auto* r) { return visit_.VisitParentRenderData(ctx, id, key, r); });
  if (is(l.sslMulticard))
    return WithRecord<model::SllMulticertData>(
        bytes, [&](auto* r) { return visit_.VisitSSLMulticardRenderData(ctx, id, key, r); });
  // The list joins the fragments of all sites, so the callback receives no key.
  if (is(l.renderedRemap))
    return WithList(ctx, *l.renderedRemap, bytes,
                    [&](const auto& list) { return visit_.VisitRenderedRemap(ctx, id, list); });
  if (is(l.renderedParent))
    return WithList(ctx, *l.renderedParent, bytes,
                    [&](const auto& list) { return visit_.VisitRenderedParent(ctx, id, list); });
  if (is(l.renderedSSL))
    return WithList(ctx, *l.renderedSSL, bytes,
                    [&](const auto& list) { return visit_.VisitRenderedSSLMulticard(ctx, id, list); });
  if (is(l.sslPack))
    return WithRecord<model::CertPack>(bytes, [&](auto* r) { return visit_.VisitCertPack(ctx, id, key, r); });
  if (is(l.rawCacheRules)) {
    // Like the fragment lists, the lines may be kept in memory; otherwise the composed text is
    // split here.
    if (bytes == kKeptMarker) {
      if (const auto* lines = keptCacheLines(ctx)) return visit_.VisitRenderedCache(ctx, id, *lines);
    }
    std::vector<std::string> lines;
    if (!bytes.empty()) lines = splitLines(bytes);
    return visit_.VisitRenderedCache(ctx, id, lines);
  }
  if (is(l.calcExtraDomain))
    return Later<model::ExtraSiteConfig>(
        bytes, [&](auto decode) { return visit_.VisitRenderedExtraSiteConfigEncoded(ctx, id, key, std::move(decode)); },
        [&](auto* r) { return visit_.VisitRenderedExtraSiteConfig(ctx, id, key, r); });
  if (is(l.trafficStatistic)) {
    if (bytes == kKeptMarker) {
      if (const auto* stat = keptTrafficStatistic(ctx)) return visit_.VisitRenderedTrafficStatistic(ctx, id, stat);
    }
    return WithRecord<model::TrafficStatistic>(
        bytes, [&](auto* r) { return visit_.VisitRenderedTrafficStatistic(ctx, id, r); });
  }
  if (is(l.calcExtraSecurity))
    return Later<model::ExtraSecurityConfig>(
        bytes, [&](auto decode) { return visit_.VisitRenderedExtraSecurityEncoded(ctx, id, key, std::move(decode)); },
        [&](auto* r) { return visit_.VisitRenderedExtraSecurity(ctx, id, key, r); });
  if (is(l.bbr)) {
    model::BBrConfig rec;  // decoded even when empty: the visitor always gets one
    if (auto err = unmarshalProto(bytes, rec); err) return err;
    return visit_.VisitBBR(ctx, id, rec);
  }
  // Decodes the same type as the raw model's record, so the id alone decides which callback it
  // goes to.
  if (is(l.firewall))
    return WithRecord<model::NodeConfig>(bytes, [&](auto* r) { return visit_.VisitGlobalFirewall(ctx, id, r); });
  // Reached by stored records that have no callback, for example the fixed cache rules during
  // VisitAll. They are logged and the walk goes on.
  store_.logger.Warn("没有被处理的数据", logkit::String("id", id), logkit::String("key", key));
  return {};
}

}  // namespace

// The class itself stays in the unnamed namespace, so callers can depend on nothing but the
// interface.
std::shared_ptr<ConfigRepo> New(logkit::Logger logger) {
  (void)layout();  // a bad layout stops the program here, before anything runs
  return std::make_shared<configStore>(std::move(logger));
}

}  // namespace configstore
