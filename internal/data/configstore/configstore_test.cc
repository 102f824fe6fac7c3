// The repository through its interface: operations, derived records, the
// visitor bridge, whole render passes, rollback and reopening.
#include "internal/data/configstore/configstore.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/data/configstore/layout.h"
#include "internal/data/data.h"
#include "internal/global/errors.h"

namespace configstore {
namespace {

namespace repo = atscfggen::repo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// A recording render visitor: every callback is kept; by default it flushes
// the id as the generator does, and it can store rendered fragments from the
// first-stage callbacks like the generator's render stage.

struct Call {
  // Callback name, record id and record key. The key is empty for callbacks that receive none.
  std::string cb, id, key;
  // True when the callback received a null record, meaning a removed one. It is kept apart from
  // `payload`, since an existing record with default values also has an empty payload.
  bool null = false;
  std::string payload;             // the record, wire-encoded
  std::vector<std::string> list;   // list callbacks
};

class Recorder : public repo::Visit {
 public:
  // The repository is borrowed, for flushing and storing fragments, and must outlive the recorder.
  explicit Recorder(repo::ConfigRepo* r) : repo_(r) {}
  std::vector<Call> calls;
  // When false, visited records stay modified. The VisitAll tests use this to look without
  // changing what is pending.
  bool flush = true;
  // When true, the remap callback stores or removes a remap fragment, which makes the joint list
  // due for a visit. The other first-stage callbacks store nothing.
  bool renderFragments = false;
  // Runs after a call has been recorded; an error it returns becomes the callback's result and so
  // ends the walk.
  std::function<Error(const Context&, const Call&)> hook;

  // Searches from the newest call back, so a record visited in several walks gives its last state.
  // An empty `key` matches any key. The pointer refers into `calls` and is invalid once another
  // call is recorded.
  const Call* Find(std::string_view cb, std::string_view key = {}) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->cb == cb && (key.empty() || it->key == key)) return &*it;
    return nullptr;
  }
  template <typename T>
  T Decode(const Call* c) const {
    T out;
    // A missing or null call fails the test here but still yields a default message, so the checks
    // that follow run without dereferencing null.
    EXPECT_TRUE(c && !c->null);
    if (c) out.ParseFromString(c->payload);
    return out;
  }
  // One "callback(id)" text per call in order of arrival, which lets a test pin down the exact
  // sequence of visits.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.cb + "(" + c.id + ")");
    return out;
  }

  Error VisitBBR(const Context& ctx, std::string_view id, const model::BBrConfig& bbr) override {
    // This callback takes a reference, so the recorded call is never null, even when the record is
    // all defaults.
    return Keep(ctx, "VisitBBR", id, "", &bbr);
  }
  Error VisitCertPack(const Context& ctx, std::string_view id, std::string_view key, const model::CertPack* r) override {
    return Keep(ctx, "VisitCertPack", id, key, r);
  }
  Error VisitGlobalFirewall(const Context& ctx, std::string_view id, const model::NodeConfig* r) override {
    return Keep(ctx, "VisitGlobalFirewall", id, "", r);
  }
  Error VisitNodeConfig(const Context& ctx, std::string_view id, const model::NodeConfig* r) override {
    return Keep(ctx, "VisitNodeConfig", id, "", r);
  }
  Error VisitParentRenderData(const Context& ctx, std::string_view id, std::string_view key,
                              const model::ParentData* r) override {
    return Keep(ctx, "VisitParentRenderData", id, key, r);
  }
  Error VisitRawCache(const Context& ctx, std::string_view id, std::string_view key,
                      const model::RawCacheData* r) override {
    return Keep(ctx, "VisitRawCache", id, key, r);
  }
  Error VisitRecordRenderData(const Context& ctx, std::string_view id, const model::RecordData* r) override {
    return Keep(ctx, "VisitRecordRenderData", id, "", r);
  }
  Error VisitRemapRenderData(const Context& ctx, std::string_view id, std::string_view key,
                             const model::RemapData* r) override {
    // The fragment is written before the call is recorded and flushed. A failed write returns at
    // once, leaving the remap record modified and out of `calls`.
    if (renderFragments) {
      Error err = r ? repo_->SetRenderedRemap(ctx, key, "map " + std::string(key))
                    : repo_->RemoveRenderedRemap(ctx, key);
      if (err) return err;
    }
    return Keep(ctx, "VisitRemapRenderData", id, key, r);
  }
  Error VisitRenderedCache(const Context& ctx, std::string_view id, const std::vector<std::string>& l) override {
    return KeepList(ctx, "VisitRenderedCache", id, l);
  }
  Error VisitRenderedExtraSecurity(const Context& ctx, std::string_view id, std::string_view key,
                                   const model::ExtraSecurityConfig* r) override {
    return Keep(ctx, "VisitRenderedExtraSecurity", id, key, r);
  }
  Error VisitRenderedExtraSiteConfig(const Context& ctx, std::string_view id, std::string_view key,
                                     const model::ExtraSiteConfig* r) override {
    return Keep(ctx, "VisitRenderedExtraSiteConfig", id, key, r);
  }
  Error VisitRenderedParent(const Context& ctx, std::string_view id, const std::vector<std::string>& l) override {
    return KeepList(ctx, "VisitRenderedParent", id, l);
  }
  Error VisitRenderedRemap(const Context& ctx, std::string_view id, const std::vector<std::string>& l) override {
    return KeepList(ctx, "VisitRenderedRemap", id, l);
  }
  Error VisitRenderedSSLMulticard(const Context& ctx, std::string_view id,
                                  const std::vector<std::string>& l) override {
    return KeepList(ctx, "VisitRenderedSSLMulticard", id, l);
  }
  Error VisitRenderedTrafficStatistic(const Context& ctx, std::string_view id,
                                      const model::TrafficStatistic* r) override {
    return Keep(ctx, "VisitRenderedTrafficStatistic", id, "", r);
  }
  Error VisitSSLMulticardRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                    const model::SllMulticertData* r) override {
    return Keep(ctx, "VisitSSLMulticardRenderData", id, key, r);
  }
  Error VisitSiteConfig(const Context& ctx, std::string_view id, std::string_view key, const repo::Site* r) override {
    return Keep(ctx, "VisitSiteConfig", id, key, r);
  }
  Error VisitStorageRenderData(const Context& ctx, std::string_view id, const model::StorageData* r) override {
    return Keep(ctx, "VisitStorageRenderData", id, "", r);
  }

 private:
  // Common end of every callback. The flush happens even when the hook failed; the error then
  // makes the session roll back, which undoes the flush too.
  Error Done(const Context& ctx, const Call& c) {
    Error err;
    if (hook) err = hook(ctx, c);
    if (flush) repo_->Flush(ctx, c.id);
    return err;
  }
  Error Keep(const Context& ctx, const char* cb, std::string_view id, std::string_view key,
             const google::protobuf::MessageLite* r) {
    // The message is kept in encoded form because the pointer refers to a record that lives only
    // as long as the callback.
    Call c{cb, std::string(id), std::string(key), r == nullptr, r ? r->SerializeAsString() : "", {}};
    calls.push_back(c);
    return Done(ctx, c);
  }
  Error KeepList(const Context& ctx, const char* cb, std::string_view id, const std::vector<std::string>& l) {
    // A list is recorded with `null` false: a removed record reaches these callbacks as an empty
    // list.
    Call c{cb, std::string(id), "", false, "", l};
    calls.push_back(c);
    return Done(ctx, c);
  }
  repo::ConfigRepo* repo_;
};

// ---------------------------------------------------------------------------

class RepoTest : public ::testing::Test {
 protected:
  // Gives each test its own directory and database, so no record carries over from one test to the
  // next.
  void SetUp() override {
    char tmpl[] = "/tmp/configstore_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    observer_ = logkit::NewObserver(logkit::Level::kDebug);
    // Some warnings come from the models and not through the repository's own logger. Replacing
    // the global logger sends both to the same observer.
    restore_ = logkit::ReplaceGlobals(observer_.logger);
    Open();
    // Created once and kept across Reopen, which works because the repository holds no database
    // handle; the handle comes in with the context.
    repo_ = New(observer_.logger);
  }
  void TearDown() override {
    // The global logger must be put back before the observer it points to is destroyed with the
    // fixture.
    restore_();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Open() {
    auto db = data::OpenConfigDB(dir_);
    // An ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(db.ok()) << db.error().ToString();
    db_ = *db;
    data_ = data::Data::New(db_);
  }
  void Reopen() {
    // Both holders let go of the database before it is opened again, so the new handle reads from
    // disk and anything kept in memory is gone.
    data_.reset();
    db_.reset();
    Open();
  }

  // One write session: it commits when `fn` returns no error and rolls back when it returns one.
  // Tests that expect an error use this form directly.
  Error Upd(const std::function<Error(const Context&)>& fn) { return sessions::Update(data_->Ctx(), fn); }
  // For sessions that have to succeed. It returns void because the ASSERT macros need that.
  void MustUpd(const std::function<Error(const Context&)>& fn) {
    auto err = Upd(fn);
    ASSERT_FALSE(err) << err.ToString();
  }
  // The same for a read-only session, which is enough for checks that write nothing.
  void MustView(const std::function<Error(const Context&)>& fn) {
    auto err = sessions::View(data_->Ctx(), fn);
    ASSERT_FALSE(err) << err.ToString();
  }
  // The generator's render pass: one write session, visits until nothing
  // is modified.
  Error Render(Recorder& rec) {
    return Upd([&](const Context& ctx) { return Settle(ctx, rec); });
  }
  // Visits inside the session `ctx` until nothing is modified.
  Error Settle(const Context& ctx, Recorder& rec) {
    // A walk can mark further records, as a stored fragment marks its joint list, so one pass is
    // not enough. The limit turns a record that is never flushed into an error instead of an
    // endless loop.
    for (int i = 0; i < 20; ++i) {
      auto modified = repo_->HasModified(ctx);
      if (!modified.ok()) return modified.error();
      if (!*modified) return {};
      if (auto err = repo_->VisitModified(ctx, rec); err) return err;
    }
    return Error::Plain("render does not settle");
  }
  bool HasModified() {
    // Starts as true so that a failed session reads as "still modified" and cannot satisfy a check
    // for false.
    bool out = true;
    MustUpd([&](const Context& ctx) -> Error {
      auto r = repo_->HasModified(ctx);
      if (!r.ok()) return r.error();
      out = *r;
      return {};
    });
    return out;
  }
  // Reads a bucket directly, past the models. A missing bucket or key gives nullopt, while a
  // stored empty value gives an empty string; several tests rely on that difference.
  std::optional<std::string> Raw(const std::string& bucket, const std::string& key) {
    std::optional<std::string> out;
    MustView([&](const Context& ctx) -> Error {
      auto b = sessions::GetBblotTx(ctx).OpenBucket(bucket);
      if (!b.ok()) return {};
      auto v = b->Get(key);
      if (v.ok() && *v) out = std::string(**v);
      return {};
    });
    return out;
  }
  std::optional<storemodel::Metadata> Meta(const std::string& id) {
    // Metadata is filed under the record's full id, such as "raw/domain:a.com".
    auto raw = Raw("$meta", id);
    if (!raw) return std::nullopt;
    return storemodel::bytes2Proto(*raw).first;
  }
  // Writes beneath the models, so no metadata is made and nothing is marked modified. Tests use it
  // to plant data that the repository would not write itself.
  void PutRaw(const std::string& bucket, const std::string& key, const std::string& value) {
    MustUpd([&](const Context& ctx) -> Error {
      auto b = sessions::GetBblotTx(ctx).CreateBucketIfNotExists(bucket);
      if (!b.ok()) return b.error();
      return b->Put(key, value);
    });
  }

  static repo::Site MakeSite(const std::string& id, const std::string& domain) {
    repo::Site s;
    s.set_id(id);
    s.set_domain(domain);
    s.set_version(1);
    return s;
  }
  static model::ExtraSiteConfig MakeExtra(bool compression, bool withCache = true) {
    model::ExtraSiteConfig e;
    e.set_origin_connect_timeout(30);
    // Without this the message has no cache part at all, which lets a test check that none is made
    // up for it.
    if (withCache) e.mutable_cache()->set_ttl(60);
    auto* c = e.mutable_speedoptimization()->mutable_compression();
    c->set_enable(compression);
    // Level 1 serves as the site's own value, to be told apart from the level of the global
    // option.
    c->set_level(1);
    return e;
  }
  // `host` is the name the derived record is matched by, and `parent` is the origin that record
  // takes over.
  static model::RemapData MakeRemap(const std::string& host, const std::string& parent, int32_t port = 80) {
    model::RemapData r;
    auto* m = r.add_maps();
    m->set_domain(host);
    m->set_parent(parent);
    m->set_port(port);
    m->set_protocol("http");
    return r;
  }
  // A stored record must hold something: an all-default one encodes to
  // nothing and reads as absent.
  static model::RecordData Records() {
    model::RecordData r;
    r.set_certpath("/opt/ats/certs");
    return r;
  }
  // `bbr` is a parameter because the BBR record is derived from the node's flag.
  static model::NodeConfig MakeNode(bool bbr = false) {
    model::NodeConfig n;
    n.set_id("node-1");
    n.set_cache_path("/cache");
    n.set_disk_cache_proportion(5000);
    n.set_enable_bbr(bbr);
    n.add_public_ip("203.0.113.7");
    return n;
  }

  // Stores one site the way the generator's triggers do.
  Error StoreSite(const Context& ctx, const std::string& id, const std::string& domain,
                  const std::vector<std::string>& hosts, const std::string& parentHost = "") {
    // Stops at the first error and returns it, so the surrounding session rolls back rather than
    // committing half a site.
    if (auto e = repo_->AppendSiteConfig(ctx, MakeSite(id, domain)); e) return e;
    if (auto e = repo_->AppendGlobalDomain(ctx, domain, hosts); e) return e;
    // `parentHost` names the host the single remap entry is for, the domain itself by default. A
    // site's other hosts then have no entry and so no origin.
    if (auto e = repo_->AppendRemap(ctx, domain, MakeRemap(parentHost.empty() ? domain : parentHost, "origin-" + domain));
        e)
      return e;
    if (auto e = repo_->AppendRenderedExtraSiteConfig(ctx, domain, MakeExtra(true)); e) return e;
    // Every stored site becomes a holder of port 80, so two sites leave its count at 2.
    if (auto e = repo_->TouchGlobalListenPort(ctx, 80, model::ListenPort::HTTP, {repo::TouchListenPortCombineHttp2()}); e)
      return e;
    return {};
  }

  std::string dir_;
  logkit::Observer observer_;
  std::function<void()> restore_;
  std::shared_ptr<kv::DB> db_;
  std::shared_ptr<data::Data> data_;
  std::shared_ptr<repo::ConfigRepo> repo_;
};

// ---------------------------------------------------------------------------
// Operations

TEST_F(RepoTest, SiteRoundTripAndRemoval) {
  auto site = MakeSite("s1", "a.com");
  // One more field than MakeSite sets, so that the comparison of encoded records below covers more
  // than the mapped fields.
  site.set_user_id("u");
  MustUpd([&](const Context& ctx) { return repo_->AppendSiteConfig(ctx, site); });
  MustView([&](const Context& ctx) -> Error {
    auto got = repo_->GetSiteConfig(ctx, "s1");
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got->SerializeAsString(), site.SerializeAsString());
    EXPECT_EQ(repo_->GetSiteConfigByDomain(ctx, "a.com")->id(), "s1");
    return {};
  });
  // Checks the buckets themselves: the two lookups above already work with one mapping and the
  // record, and would not notice a missing reverse mapping.
  EXPECT_EQ(Raw("_mapping/id2domain", "s1"), "a.com");
  EXPECT_EQ(Raw("_mapping/domain2id", "a.com"), "s1");
  MustUpd([&](const Context& ctx) { return repo_->RemoveSiteConfig(ctx, "s1"); });
  // Removal has to clear all three places; a mapping left behind would lead to a site that no
  // longer exists.
  EXPECT_FALSE(Raw("_raw/domain", "a.com"));
  EXPECT_FALSE(Raw("_mapping/id2domain", "s1"));
  EXPECT_FALSE(Raw("_mapping/domain2id", "a.com"));
}

TEST_F(RepoTest, RemoveUnknownSiteIsNotFoundAndChangesNothing) {
  MustUpd([&](const Context& ctx) { return repo_->AppendSiteConfig(ctx, MakeSite("s1", "a.com")); });
  // The metadata is compared as raw bytes, so even a mark set on the other site by the failed
  // removal would show.
  auto before = Raw("$meta", "raw/domain:a.com");
  auto err = Upd([&](const Context& ctx) { return repo_->RemoveSiteConfig(ctx, "nope"); });
  EXPECT_TRUE(global::IsResourceNotFound(err));
  EXPECT_EQ(Raw("$meta", "raw/domain:a.com"), before);
  EXPECT_TRUE(Raw("_raw/domain", "a.com"));
}

TEST_F(RepoTest, GetSiteConfigsAndGlobalDomainOrderAndEmptyStore) {
  MustView([&](const Context& ctx) -> Error {
    EXPECT_THAT(*repo_->GetSiteConfigs(ctx), IsEmpty());
    EXPECT_THAT(*repo_->GetGlobalDomain(ctx), IsEmpty());
    return {};
  });
  // The sites are stored in reverse, so the order checked below must come from the keys and not
  // from the order of writing.
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->AppendSiteConfig(ctx, MakeSite("2", "b.com"));
    (void)repo_->AppendSiteConfig(ctx, MakeSite("1", "a.com"));
    (void)repo_->AppendGlobalDomain(ctx, "b.com", {"z"});
    return repo_->AppendGlobalDomain(ctx, "a.com", {"x", "y"});
  });
  MustView([&](const Context& ctx) -> Error {
    auto sites = repo_->GetSiteConfigs(ctx);
    EXPECT_EQ(sites->size(), 2u);
    EXPECT_EQ((*sites)[0].domain(), "a.com");
    // The list of a.com comes first, with its own order kept, followed by that of b.com.
    EXPECT_THAT(*repo_->GetGlobalDomain(ctx), ElementsAre("x", "y", "z"));
    return {};
  });
}

TEST_F(RepoTest, UndecodableSiteIsOperationFailed) {
  MustUpd([&](const Context& ctx) { return repo_->AppendSiteConfig(ctx, MakeSite("1", "a.com")); });
  // Both bytes have the continuation bit set, so the field tag never ends and the message cannot
  // be parsed.
  PutRaw("_raw/domain", "a.com", "\xff\xff");
  MustView([&](const Context& ctx) -> Error {
    auto r = repo_->GetSiteConfigByDomain(ctx, "a.com");
    EXPECT_EQ(r.error().reason(), "OperationFailed");
    EXPECT_EQ(r.error().Meta("describe"), "解析protobuf失败");
    // The parser's own error stays attached as the cause beneath the described one.
    EXPECT_TRUE(r.error().cause());
    return {};
  });
}

TEST_F(RepoTest, EmptyHostListReadsAsAbsent) {
  MustUpd([&](const Context& ctx) { return repo_->AppendGlobalDomain(ctx, "a.com", {}); });
  // The entry exists with zero bytes, yet the model reports it as not found, because an empty
  // value counts as absent.
  EXPECT_EQ(Raw("_global/subdomain", "a.com"), "");
  MustView([&](const Context& ctx) -> Error {
    EXPECT_TRUE(global::IsResourceNotFound(layout().subdomain->Get(ctx, "a.com").error()));
    return {};
  });
}

TEST_F(RepoTest, PageRuleTextIsTrimmedAndBlankKeepsTheOldOne) {
  // Leading blanks and the final line break go, while the blank inside the text stays.
  MustUpd([&](const Context& ctx) { return repo_->SetAdditionRawCacheForPageRule(ctx, "a.com", "  rule 1\n"); });
  EXPECT_EQ(Raw("_render-data/raw-cache/addition/page_rule", "a.com"), "rule 1");
  // Ends in a two-byte white-space character, so the multi-byte side of the trimming is needed to
  // see this text as blank. Nothing is written then and the old rule remains.
  MustUpd([&](const Context& ctx) { return repo_->SetAdditionRawCacheForPageRule(ctx, "a.com", " \n\t\n \xc2\xa0"); });
  EXPECT_EQ(Raw("_render-data/raw-cache/addition/page_rule", "a.com"), "rule 1");
}

TEST_F(RepoTest, InArrearsFalseOnNewSiteStoresEmptyValue) {
  MustUpd([&](const Context& ctx) { return repo_->SetInArrears(ctx, "a.com", false); });
  // False is the field's default, so the record encodes to zero bytes; the key is still written.
  EXPECT_EQ(Raw("_render-data/extra/domain/addition-data", "a.com"), "");
  MustUpd([&](const Context& ctx) { return repo_->SetInArrears(ctx, "a.com", true); });
  model::ExtraSiteConfigAdditionData d;
  d.ParseFromString(*Raw("_render-data/extra/domain/addition-data", "a.com"));
  EXPECT_TRUE(d.in_arrears());
}

TEST_F(RepoTest, MaxCacheFileIsStoredAsEightBytes) {
  MustUpd([&](const Context& ctx) { return repo_->SetGlobalMaxCacheFile(ctx, 1073741824); });
  // 1073741824 is 0x40000000, so in little-endian order the fourth byte is 0x40 and the rest are
  // zero. The length is given because the text contains zero bytes.
  EXPECT_EQ(Raw("_global/cache/size", "max-size"), std::string("\x00\x00\x00\x40\x00\x00\x00\x00", 8));
}

TEST_F(RepoTest, RenderedFragmentsReadAsOneListInKeyOrder) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetRenderedRemap(ctx, "k2", "B");
    return repo_->SetRenderedRemap(ctx, "k1", "A");
  });
  MustView([&](const Context& ctx) -> Error {
    // Reading this model gives the joint list whatever key is asked for. The list holds A before B
    // because k1 sorts before k2, though k2 was written first.
    for (const char* key : {"", "remap", "whatever"}) {
      auto rec = layout().renderedRemap->Get(ctx, key);
      model::Strings s;
      s.ParseFromString(*rec);
      EXPECT_THAT(s.data(), ElementsAre("A", "B")) << key;
    }
    return {};
  });
}

// ---------------------------------------------------------------------------
// Listen ports

int32_t CountOf(const std::optional<std::string>& raw) {
  model::PortRc rc;
  rc.ParseFromString(raw.value_or(""));
  return rc.rc();
}
int32_t ProtoOf(const std::optional<std::string>& raw) {
  // The entry keeps the protocol number in the field called `port`; the port number itself is the
  // key.
  model::PortRc rc;
  rc.ParseFromString(raw.value_or(""));
  return rc.port();
}

TEST_F(RepoTest, FirstTouchOfAPortIsMarked) {
  MustUpd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTPS); });
  // The protocol is stored as its enum number, 2 for HTTPS.
  EXPECT_EQ(ProtoOf(Raw("_global/listen_port", "443")), 2);
  EXPECT_EQ(CountOf(Raw("_global/listen_port", "443")), 1);
  // The port list has metadata from the first holder on, and the records
  // and traffic statistics that list the ports are marked.
  ASSERT_TRUE(Meta("global/listen_port:ports"));
  // The touch itself must mark the derived records. Otherwise the render below would have no
  // reason to visit them and the new port would stay out of the lists.
  EXPECT_TRUE(Meta("system/render/records:records")->dirty());
  EXPECT_TRUE(Meta("calculate/traffic_statistic:traffic_statistic")->dirty());
  MustUpd([&](const Context& ctx) { return repo_->SetRecord(ctx, Records()); });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  auto records = rec.Decode<model::RecordData>(rec.Find("VisitRecordRenderData"));
  // SetRecord was given no ports, so the one found here was filled in from the port entries.
  ASSERT_EQ(records.ports_size(), 1);
  EXPECT_EQ(records.ports(0).port(), 443);
  MustUpd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTPS); });
  // The second holder changes just the count.
  EXPECT_EQ(CountOf(Raw("_global/listen_port", "443")), 2);
}

TEST_F(RepoTest, ProtocolSettlement) {
  MustUpd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTPS); });
  // The two protocols differ and no option allows a merge, so the touch is refused although
  // neither is plain HTTP.
  auto err = Upd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTP2); });
  EXPECT_EQ(err.reason(), "ConfigPortProtocolConflict");
  EXPECT_EQ(err.Meta("origin_proto"), "HTTPS");
  EXPECT_EQ(err.Meta("new_proto"), "HTTP2");
  EXPECT_EQ(err.Meta("describe"), "端口协议冲突");
  // A freshly obtained error has no metadata, which shows that adding the protocol names did not
  // alter a shared error value.
  EXPECT_FALSE(global::ConfigPortProtocolConflict().metadata());
  // The refused touch did not count as a holder.
  EXPECT_EQ(CountOf(Raw("_global/listen_port", "443")), 1);
  MustUpd([&](const Context& ctx) {
    return repo_->TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTP2, {repo::TouchListenPortCombineHttp2()});
  });
  // With the merge allowed, the stored HTTPS becomes HTTP2, number 3, and the holder is counted.
  EXPECT_EQ(ProtoOf(Raw("_global/listen_port", "443")), 3);
  EXPECT_EQ(CountOf(Raw("_global/listen_port", "443")), 2);

  for (int i = 0; i < 3; ++i)
    MustUpd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 80, model::ListenPort::HTTP); });
  // HTTP does not merge with another protocol, so the outcome must be the same with and without
  // the option.
  for (bool combine : {false, true}) {
    std::vector<repo::TouchListenPortOption> opts;
    if (combine) opts.push_back(repo::TouchListenPortCombineHttp2());
    auto e = Upd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 80, model::ListenPort::HTTPS, opts); });
    EXPECT_EQ(e.reason(), "ConfigPortProtocolConflict") << combine;
    EXPECT_EQ(e.Meta("origin_proto"), "HTTP");
  }
  MustView([&](const Context& ctx) -> Error {
    auto ports = repo_->GetGlobalListenPort(ctx);
    // One entry per port, however many holders it has: port 80 was touched three times and is
    // listed once.
    EXPECT_EQ(ports->size(), 2u);
    EXPECT_EQ((*ports)[0].port(), 443);  // byte order of the keys
    EXPECT_EQ((*ports)[0].protocol(), model::ListenPort::HTTP2);
    EXPECT_EQ((*ports)[1].port(), 80);
    return {};
  });
}

TEST_F(RepoTest, LastLeaveReleasesThePort) {
  // Leaving differs by state: with no port bucket at all it is an error, while with the bucket
  // there but no entry, as for 9999 below, it does nothing.
  auto err = Upd([&](const Context& ctx) { return repo_->LeaveGlobalListenPort(ctx, 80); });
  EXPECT_TRUE(global::IsResourceNotFound(err));  // no port bucket yet
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetRecord(ctx, Records());
    (void)repo_->TouchGlobalListenPort(ctx, 80, model::ListenPort::HTTP);
    (void)repo_->TouchGlobalListenPort(ctx, 8080, model::ListenPort::HTTP);
    return repo_->TouchGlobalListenPort(ctx, 8080, model::ListenPort::HTTP);
  });
  // Renders once so that nothing is pending. What the second pass visits is then due to the ports
  // given up in between.
  Recorder first(repo_.get());
  ASSERT_FALSE(Render(first));
  MustUpd([&](const Context& ctx) { return repo_->LeaveGlobalListenPort(ctx, 8080); });
  // Port 8080 had two holders, so the first leave takes its count to 1 and the entry stays.
  EXPECT_EQ(CountOf(Raw("_global/listen_port", "8080")), 1);
  MustUpd([&](const Context& ctx) { return repo_->LeaveGlobalListenPort(ctx, 8080); });
  EXPECT_FALSE(Raw("_global/listen_port", "8080"));
  MustUpd([&](const Context& ctx) { return repo_->LeaveGlobalListenPort(ctx, 9999); });  // no entry: nothing
  Recorder second(repo_.get());
  ASSERT_FALSE(Render(second));
  // The release has to reach both derived records that list ports, the records and the traffic
  // statistic.
  auto records = second.Decode<model::RecordData>(second.Find("VisitRecordRenderData"));
  ASSERT_EQ(records.ports_size(), 1);
  EXPECT_EQ(records.ports(0).port(), 80);
  auto stat = second.Decode<model::TrafficStatistic>(second.Find("VisitRenderedTrafficStatistic"));
  EXPECT_THAT(stat.ports(), ElementsAre(80));
  // A later holder starts afresh, with any protocol.
  MustUpd([&](const Context& ctx) { return repo_->TouchGlobalListenPort(ctx, 8080, model::ListenPort::HTTPS); });
  EXPECT_EQ(ProtoOf(Raw("_global/listen_port", "8080")), 2);
}

TEST_F(RepoTest, PortListingRules) {
  MustUpd([&](const Context& ctx) -> Error {
    auto r = repo_->GetGlobalListenPort(ctx);
    // With no bucket the not-found error has a description. The last part of this test empties the
    // bucket and gets the same kind of error without one.
    EXPECT_EQ(r.error().Meta("describe"), "不存在的buket");
    return {};
  });
  // The repository deletes an entry whose count falls to 0, so this state has to be planted
  // directly.
  PutRaw("_global/listen_port", "80", composeListenPortData(model::ListenPort::HTTP, 0));
  MustView([&](const Context& ctx) -> Error {
    EXPECT_EQ(repo_->GetGlobalListenPort(ctx)->size(), 1u);  // a count of 0 is still listed
    return {};
  });
  model::PortRc bad;
  // A value outside the protocols the list accepts. One such entry fails the whole listing,
  // although port 80 is still valid.
  bad.set_port(4);
  PutRaw("_global/listen_port", "81", bad.SerializeAsString());
  MustView([&](const Context& ctx) -> Error {
    EXPECT_EQ(repo_->GetGlobalListenPort(ctx).error().reason(), "StoreDataInvalid");
    return {};
  });
  MustUpd([&](const Context& ctx) -> Error {
    // Deletes through the bucket so that it stays in place but empty, which is the case the next
    // checks are about.
    auto b = sessions::GetBblotTx(ctx).OpenBucket("_global/listen_port");
    (void)b->Delete("80");
    (void)b->Delete("81");
    auto r = repo_->GetGlobalListenPort(ctx);
    EXPECT_TRUE(global::IsResourceNotFound(r.error()));
    EXPECT_EQ(r.error().Meta("describe"), "");
    return {};
  });
}

// ---------------------------------------------------------------------------
// Derived records

TEST_F(RepoTest, ExtraSiteConfigPerHost) {
  MustUpd([&](const Context& ctx) -> Error {
    // Sets node-wide values as well as site values, because the record for a host is composed from
    // both.
    model::NodeConfig_CompressOption opt;
    opt.add_compress_type("text/html");
    opt.set_compress_level(6);
    opt.set_min(1024);
    opt.set_max(10485760);
    (void)repo_->SetGlobalCompressOption(ctx, opt);
    (void)repo_->SetGlobalMaxCacheFile(ctx, 1048576);
    (void)repo_->SetInArrears(ctx, "a.com", true);
    return StoreSite(ctx, "1", "a.com", {"a.com", "www.a.com"}, "www.a.com");
  });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  auto www = rec.Decode<model::ExtraSiteConfig>(rec.Find("VisitRenderedExtraSiteConfig", "www.a.com"));
  EXPECT_EQ(www.origin_host(), "origin-a.com");
  // The flag was set under the site's key and still applies to the www host, since a site's record
  // feeds each of its hosts.
  EXPECT_TRUE(www.in_arrears());
  // The limit is stored in bytes and handed over divided by 1024: 1048576 / 1024 = 1024.
  EXPECT_EQ(www.cache().max_size(), 1024);
  const auto& c = www.speedoptimization().compression();
  // Neither the site nor the option sets an encoding; it is added when the record is composed with
  // compression on.
  EXPECT_EQ(c.encoding_type(), "gzip");
  // The global option's level 6 takes the place of the site's own level 1.
  EXPECT_EQ(c.level(), 6);
  EXPECT_EQ(c.min(), 1024);
  EXPECT_EQ(c.max(), 10485760);
  EXPECT_THAT(c.content_types(), ElementsAre("text/html"));
  auto apex = rec.Decode<model::ExtraSiteConfig>(rec.Find("VisitRenderedExtraSiteConfig", "a.com"));
  EXPECT_EQ(apex.origin_host(), "");  // no remap entry names a.com
  // Derived ids end in the host name, not in the site's domain.
  EXPECT_EQ(rec.Find("VisitRenderedExtraSiteConfig", "a.com")->id, "calculate/extra/domain:a.com");
}

// Every host of a site takes its own origin from the one remap record of
// the site, and a remap written between two walks of one session is what
// the second walk sees.
TEST_F(RepoTest, ExtraSiteConfigOriginFollowsRemapWrites) {
  const std::vector<std::string> hosts{"a.com", "img.a.com", "www.a.com"};
  // Builds entries for two of the three hosts. a.com is left out, so its origin must stay empty.
  // The suffix tells the two versions of the record apart.
  auto remapOf = [](const std::string& suffix) {
    model::RemapData r;
    for (const char* h : {"www.a.com", "img.a.com"}) {
      auto* m = r.add_maps();
      m->set_domain(h);
      m->set_parent(std::string("origin-") + h + suffix);
      m->set_protocol("http");
    }
    return r;
  };
  auto origins = [&](const Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& h : hosts)
      out.push_back(rec.Decode<model::ExtraSiteConfig>(rec.Find("VisitRenderedExtraSiteConfig", h)).origin_host());
    return out;
  };
  Recorder first(repo_.get());
  Recorder second(repo_.get());
  // Everything happens in one session, so whatever is remembered of the remap record between hosts
  // must not survive the second write.
  MustUpd([&](const Context& ctx) -> Error {
    if (auto e = StoreSite(ctx, "1", "a.com", hosts); e) return e;
    // Replaces the one-entry remap that StoreSite has just written.
    if (auto e = repo_->AppendRemap(ctx, "a.com", remapOf("")); e) return e;
    if (auto e = Settle(ctx, first); e) return e;
    // The same key with new origins: the write has to mark the host records again, or the second
    // recorder would see none of them.
    if (auto e = repo_->AppendRemap(ctx, "a.com", remapOf("-2")); e) return e;
    return Settle(ctx, second);
  });
  EXPECT_THAT(origins(first), ElementsAre("", "origin-img.a.com", "origin-www.a.com"));
  EXPECT_THAT(origins(second), ElementsAre("", "origin-img.a.com-2", "origin-www.a.com-2"));
}

TEST_F(RepoTest, ExtraSiteConfigEdgeValues) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetGlobalMaxCacheFile(ctx, 1023);
    (void)repo_->AppendGlobalDomain(ctx, "a.com", {"a.com"});
    (void)repo_->AppendGlobalDomain(ctx, "b.com", {"b.com"});
    // Two sites cover two edges: a.com has compression off with its own level 3, and b.com has
    // compression on but no cache part.
    auto off = MakeExtra(false);
    off.mutable_speedoptimization()->mutable_compression()->set_level(3);
    (void)repo_->AppendRenderedExtraSiteConfig(ctx, "a.com", off);
    (void)repo_->AppendRenderedExtraSiteConfig(ctx, "b.com", MakeExtra(true, false));
    model::NodeConfig_CompressOption opt;
    opt.set_compress_level(9);
    return repo_->SetGlobalCompressOption(ctx, opt);
  });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  auto a = rec.Decode<model::ExtraSiteConfig>(rec.Find("VisitRenderedExtraSiteConfig", "a.com"));
  // Whole-number division drops the remainder: 1023 / 1024 = 0.
  EXPECT_EQ(a.cache().max_size(), 0);
  EXPECT_EQ(a.speedoptimization().compression().level(), 3);  // compression off: the site's own values
  EXPECT_EQ(a.speedoptimization().compression().encoding_type(), "");
  auto b = rec.Decode<model::ExtraSiteConfig>(rec.Find("VisitRenderedExtraSiteConfig", "b.com"));
  // The size limit must not create a cache part on a site that has none.
  EXPECT_FALSE(b.has_cache());
  // Compression is on here, so the global level 9 replaces the site's level 1.
  EXPECT_EQ(b.speedoptimization().compression().level(), 9);
}

TEST_F(RepoTest, MissingCompressOptionIsOnlyAWarning) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->AppendGlobalDomain(ctx, "a.com", {"a.com"});
    return repo_->AppendRenderedExtraSiteConfig(ctx, "a.com", MakeExtra(true));
  });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  // The host is still rendered when the global option was never stored; the check below finds the
  // warning that reports it.
  EXPECT_TRUE(rec.Find("VisitRenderedExtraSiteConfig", "a.com"));
  EXPECT_FALSE(observer_.logs->FilterMessage("缺失重要配置/全局压缩配置").empty());
}

TEST_F(RepoTest, DroppedHostLosesItsRecords) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)StoreSite(ctx, "1", "a.com", {"a.com", "www.a.com"});
    // An all-default security record encodes to nothing and counts as absent, so the first pass
    // has no security settings for either host.
    return repo_->SetExtraSecurity(ctx, "a.com", model::ExtraSecurityConfig());
  });
  Recorder first(repo_.get());
  ASSERT_FALSE(Render(first));
  ASSERT_TRUE(first.Find("VisitRenderedExtraSiteConfig", "www.a.com"));
  MustUpd([&](const Context& ctx) -> Error {
    auto sec = model::ExtraSecurityConfig();
    // A value other than the default makes the record exist, so a.com can be visited with it
    // later.
    sec.set_security_level(2);
    (void)repo_->SetExtraSecurity(ctx, "a.com", sec);
    return repo_->AppendGlobalDomain(ctx, "a.com", {"a.com"});
  });
  MustUpd([&](const Context& ctx) -> Error {
    // Reading the derived record of a dropped host fails with a description that names the host,
    // even before the render has run.
    auto r = layout().calcExtraDomain->Get(ctx, "www.a.com");
    EXPECT_TRUE(global::IsResourceNotFound(r.error()));
    EXPECT_EQ(r.error().Meta("describe"), "不存在的子域名: www.a.com");
    return {};
  });
  Recorder second(repo_.get());
  ASSERT_FALSE(Render(second));
  auto gone = second.Find("VisitRenderedExtraSiteConfig", "www.a.com");
  ASSERT_TRUE(gone);
  // The dropped host still has to be visited, once and as null, so that the visitor can remove
  // what it made for it.
  EXPECT_TRUE(gone->null);
  auto goneSec = second.Find("VisitRenderedExtraSecurity", "www.a.com");
  ASSERT_TRUE(goneSec);
  EXPECT_TRUE(goneSec->null);
  auto stays = second.Find("VisitRenderedExtraSecurity", "a.com");
  ASSERT_TRUE(stays);
  // The host that stays is visited with its new record in the same pass.
  EXPECT_FALSE(stays->null);
  EXPECT_FALSE(HasModified());
  EXPECT_FALSE(Meta("calculate/extra/domain:www.a.com"));  // flushed away
}

TEST_F(RepoTest, SecurityDefaultsFromNodeStrategies) {
  MustUpd([&](const Context& ctx) -> Error {
    // The node's strategies hold default values; a site rule asks for them with its use_dft flags
    // and is matched by its id against the strategy's hash.
    model::NodeConfig_WAFManagedStrategy m;
    m.set_hash("m1");
    m.set_op(model::NodeConfig_WAFManagedStrategy::ActionBlock);
    m.set_dft_enable(true);
    (void)repo_->SetManagedRules(ctx, {m});
    model::NodeConfig_DDOSManagedStrategy d;
    d.set_hash("d1");
    d.set_sensitivity(model::NodeConfig_DDOSManagedStrategy::SensitivityHigh);
    d.set_dft_op(model::NodeConfig_DDOSManagedStrategy::ActionDynamic);
    (void)repo_->SetDDosRules(ctx, {d});
    model::ExtraSecurityConfig sec;
    auto* r = sec.add_managedrules();
    r->set_rule_id("m1");
    r->set_use_dft_action(true);
    r->set_use_dft_enable(true);
    auto* keep = sec.add_managedrules();
    // Matches no strategy. The rule must keep its own action 6 although it asks for the default,
    // and a warning names it.
    keep->set_rule_id("unknown");
    keep->set_action(6);
    keep->set_use_dft_action(true);
    auto* l7 = sec.mutable_ddos()->add_l7();
    l7->set_rule_id("d1");
    l7->set_use_dft_sensitivity(true);
    l7->set_use_dft_action(true);
    (void)repo_->SetExtraSecurity(ctx, "a.com", sec);
    return repo_->AppendGlobalDomain(ctx, "a.com", {"a.com"});
  });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  auto sec = rec.Decode<model::ExtraSecurityConfig>(rec.Find("VisitRenderedExtraSecurity", "a.com"));
  // Action and enable flag both come from strategy m1, because the site's rule set neither itself.
  EXPECT_EQ(sec.managedrules(0).action(), 1);
  EXPECT_TRUE(sec.managedrules(0).enable());
  EXPECT_EQ(sec.managedrules(1).action(), 6);
  // The DDoS rule takes the two values of strategy d1: 2 for high sensitivity and 7 for the
  // dynamic action.
  EXPECT_EQ(sec.ddos().l7(0).sensitivity(), 2);
  EXPECT_EQ(sec.ddos().l7(0).action(), 7);
  // Once per composition (the walk's read and the flush's existence test).
  auto warn = observer_.logs->FilterMessage("没有查找到对于的managed rule");
  ASSERT_FALSE(warn.empty());
  for (const auto& w : warn) EXPECT_EQ(w.entry.Find("id")->Text(), "unknown");
}

TEST_F(RepoTest, DecomposeFindsTheLongestSiteSuffixAndEnds) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->AppendRenderedExtraSiteConfig(ctx, "b.c", MakeExtra(false));
    (void)repo_->AppendRenderedExtraSiteConfig(ctx, "c", MakeExtra(false));
    (void)repo_->AppendRenderedExtraSiteConfig(ctx, "x.com", MakeExtra(false));
    // Decompose maps a host name back to the site it belongs to, by trying the name and then
    // shorter suffixes of it.
    auto tk = triggerKeyExtraDomain();
    // Both "b.c" and "c" are stored; the longer one must win.
    EXPECT_EQ(tk->Decompose(ctx, "a.b.c"), "b.c");
    // A full record id is accepted too; the part before the host name is taken off first.
    EXPECT_EQ(tk->Decompose(ctx, "calculate/extra/domain:a.b.c"), "b.c");
    // No stored site matches, so the name comes back whole and not cut down to its last label.
    EXPECT_EQ(tk->Decompose(ctx, "q.r.s"), "q.r.s");
    EXPECT_EQ(tk->Decompose(ctx, "x.com"), "x.com");
    // A name that starts with a dot (an empty first label) still ends.
    EXPECT_EQ(tk->Decompose(ctx, ".x.com"), "x.com");
    EXPECT_EQ(tk->Decompose(ctx, "..."), "...");
    EXPECT_EQ(tk->Decompose(ctx, ".."), "..");
    return {};
  });
}

TEST_F(RepoTest, TrafficStatisticAndBBRAndCache) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetGlobalFixedCacheConfig(ctx, "F");
    (void)repo_->SetAdditionRawCacheForPageRule(ctx, "a.com", "A");
    (void)repo_->SetGlobalBBRKoFile(ctx, "");  // touches the union; no module
    return {};
  });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  auto cache = rec.Find("VisitRenderedCache");
  ASSERT_TRUE(cache);
  // The fixed rules come first, then an empty line, then the page rules.
  EXPECT_THAT(cache->list, ElementsAre("F", "", "A"));
  auto bbr = rec.Find("VisitBBR");
  ASSERT_TRUE(bbr);
  EXPECT_FALSE(bbr->null);
  EXPECT_EQ(bbr->payload, "");  // enable false, no module: all defaults

  // The second part adds node data, addresses, hosts and a port, which between them feed the BBR
  // record and the traffic statistic.
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetNodeConfig(ctx, MakeNode(true));
    (void)repo_->SetListenIP(ctx, {"203.0.113.7"});
    (void)repo_->AppendGlobalDomain(ctx, "a.com", {"a.com", "www.a.com"});
    (void)repo_->AppendGlobalDomain(ctx, "b.com", {"b.com"});
    return repo_->TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTPS);
  });
  Recorder second(repo_.get());
  ASSERT_FALSE(Render(second));
  auto b2 = second.Decode<model::BBrConfig>(second.Find("VisitBBR"));
  // The flag follows the node record, while the module remains empty as stored before.
  EXPECT_TRUE(b2.enable());
  EXPECT_EQ(b2.ko(), "");
  auto stat = second.Decode<model::TrafficStatistic>(second.Find("VisitRenderedTrafficStatistic"));
  // Hosts are listed site by site in key order, and within a site in the order given.
  EXPECT_THAT(stat.domains(), ElementsAre("a.com", "www.a.com", "b.com"));
  EXPECT_THAT(stat.ports(), ElementsAre(443));
  EXPECT_THAT(stat.ips(), ElementsAre("203.0.113.7"));
}

TEST_F(RepoTest, EmptyDerivedRecordsReachTheVisitorAsAbsentOrEmpty) {
  MustUpd([&](const Context& ctx) -> Error {
    // Composed from nothing: zero bytes.
    auto stat = layout().trafficStatistic->Get(ctx, "traffic_statistic");
    EXPECT_EQ(*stat, "");
    auto cache = layout().rawCacheRules->Get(ctx, "cache");
    // Unlike the statistic, the composed cache text is not empty when there are no rules: the
    // separating line break is still there.
    EXPECT_EQ(*cache, "\n");
    return {};
  });
  // Adding and removing the list leaves no host but marks the statistic, so the render has a
  // reason to visit it.
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->AppendGlobalDomain(ctx, "a.com", {"a.com"});
    return repo_->RemoveGlobalDomain(ctx, "a.com");
  });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  auto stat = rec.Find("VisitRenderedTrafficStatistic");
  ASSERT_TRUE(stat);
  // The statistic composes to zero bytes, and the bridge hands zero bytes over as null.
  EXPECT_TRUE(stat->null);
}

// ---------------------------------------------------------------------------
// Whole render passes

TEST_F(RepoTest, NodeAndSitesRenderAndSettle) {
  MustUpd([&](const Context& ctx) -> Error {
    // The same node goes into two models, so the firewall and the node callback both have to
    // appear for it.
    auto node = MakeNode(false);
    (void)repo_->SetNodeConfig(ctx, node);
    (void)repo_->SetGlobalFirewall(ctx, node);
    (void)repo_->SetRecord(ctx, Records());
    model::StorageData st;
    st.set_mediapath("/cache");
    (void)repo_->SetStorage(ctx, st);
    (void)repo_->SetListenIP(ctx, {"203.0.113.7"});
    (void)repo_->SetGlobalCompressOption(ctx, model::NodeConfig_CompressOption());
    (void)StoreSite(ctx, "2", "b.com", {"b.com"});
    return StoreSite(ctx, "1", "a.com", {"a.com", "www.a.com"}, "www.a.com");
  });
  EXPECT_TRUE(HasModified());
  Recorder rec(repo_.get());
  // Needed for the joint remap list to appear: its fragments come from the remap callback of this
  // same pass.
  rec.renderFragments = true;
  ASSERT_FALSE(Render(rec));
  EXPECT_FALSE(HasModified());
  EXPECT_TRUE(rec.Find("VisitNodeConfig"));
  EXPECT_TRUE(rec.Find("VisitGlobalFirewall"));
  EXPECT_TRUE(rec.Find("VisitStorageRenderData"));
  EXPECT_EQ(rec.Find("VisitSiteConfig", "a.com")->id, "raw/domain:a.com");
  EXPECT_TRUE(rec.Find("VisitSiteConfig", "b.com"));
  EXPECT_TRUE(rec.Find("VisitRemapRenderData", "b.com"));
  auto fragments = rec.Find("VisitRenderedRemap");
  ASSERT_TRUE(fragments);
  // The fragments written during the first walk arrive as one list ordered by domain, although
  // b.com was stored first.
  EXPECT_THAT(fragments->list, ElementsAre("map a.com", "map b.com"));
  EXPECT_EQ(fragments->id, "rendered-data/remap:remap");
  auto records = rec.Decode<model::RecordData>(rec.Find("VisitRecordRenderData"));
  // Both sites hold port 80, but the records list it once.
  ASSERT_EQ(records.ports_size(), 1);
  EXPECT_EQ(records.ports(0).port(), 80);
  for (const char* host : {"a.com", "www.a.com", "b.com"}) EXPECT_TRUE(rec.Find("VisitRenderedExtraSiteConfig", host));
  // Every record was visited in one of two walks; ids arrive in byte order.
  std::vector<std::string> firstWalk;
  for (const auto& c : rec.calls) {
    // The joint list comes after the fragments that make it up, so its first visit marks the end
    // of the part to be checked for order.
    if (c.cb == "VisitRenderedRemap") break;
    firstWalk.push_back(c.id);
  }
  EXPECT_TRUE(std::is_sorted(firstWalk.begin(), firstWalk.end()));

  // One site changes: only what it feeds is visited again.
  MustUpd([&](const Context& ctx) { return repo_->AppendRemap(ctx, "b.com", MakeRemap("b.com", "new-origin")); });
  Recorder second(repo_.get());
  second.renderFragments = true;
  ASSERT_FALSE(Render(second));
  // Names the exact visits: the changed remap feeds the host's derived record and, through its new
  // fragment, the joint list. Nothing of a.com appears, nor do the ports or the statistic.
  EXPECT_THAT(second.Names(),
              ElementsAre("VisitRenderedExtraSiteConfig(calculate/extra/domain:b.com)",
                          "VisitRemapRenderData(render-data/remap:b.com)",
                          "VisitRenderedRemap(rendered-data/remap:remap)"));
  auto b = second.Decode<model::ExtraSiteConfig>(second.Find("VisitRenderedExtraSiteConfig", "b.com"));
  EXPECT_EQ(b.origin_host(), "new-origin");
}

TEST_F(RepoTest, RemovedSiteIsVisitedAsNull) {
  MustUpd([&](const Context& ctx) { return StoreSite(ctx, "1", "a.com", {"a.com"}); });
  Recorder first(repo_.get());
  first.renderFragments = true;
  ASSERT_FALSE(Render(first));
  // Takes back what StoreSite stored, piece by piece. Removing the site record alone would leave
  // its hosts, remap and port behind.
  MustUpd([&](const Context& ctx) -> Error {
    if (auto e = repo_->RemoveSiteConfig(ctx, "1"); e) return e;
    if (auto e = repo_->RemoveGlobalDomain(ctx, "a.com"); e) return e;
    if (auto e = repo_->RemoveRemap(ctx, "a.com"); e) return e;
    if (auto e = repo_->RemoveRenderedExtraSiteConfig(ctx, "a.com"); e) return e;
    return repo_->LeaveGlobalListenPort(ctx, 80);
  });
  Recorder rec(repo_.get());
  // With this set, the null remap visit removes the site's fragment, and that in turn makes the
  // joint list due.
  rec.renderFragments = true;
  ASSERT_FALSE(Render(rec));
  auto site = rec.Find("VisitSiteConfig", "a.com");
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->null);
  // The id remains that of the removed record, so the visitor can still tell which site went.
  EXPECT_EQ(site->id, "raw/domain:a.com");
  EXPECT_TRUE(rec.Find("VisitRemapRenderData", "a.com")->null);
  EXPECT_TRUE(rec.Find("VisitRenderedExtraSiteConfig", "a.com")->null);
  auto fragments = rec.Find("VisitRenderedRemap");
  ASSERT_TRUE(fragments);
  // The joint list is visited though it is empty; without that visit the generator would keep the
  // old entries.
  EXPECT_THAT(fragments->list, IsEmpty());
  EXPECT_FALSE(HasModified());
  // The site's visited records and their metadata are gone.
  for (const char* id : {"raw/domain:a.com", "render-data/remap:a.com", "calculate/extra/domain:a.com",
                         "extra/domain:a.com"})
    EXPECT_FALSE(Meta(id)) << id;
  EXPECT_FALSE(Raw("_mapping/id2domain", "1"));
}

TEST_F(RepoTest, ClearSiteVisitsEverySiteRecordAsRemoved) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)StoreSite(ctx, "1", "a.com", {"a.com"});
    return StoreSite(ctx, "2", "b.com", {"b.com"});
  });
  Recorder first(repo_.get());
  first.renderFragments = true;
  ASSERT_FALSE(Render(first));
  MustUpd([&](const Context& ctx) { return repo_->ClearSite(ctx); });
  Recorder rec(repo_.get());
  // This recorder stores and removes no fragments, so the empty joint list below is the work of
  // ClearSite itself.
  ASSERT_FALSE(Render(rec));
  // Clearing in bulk must still report each site as removed, just as a single removal does.
  EXPECT_TRUE(rec.Find("VisitSiteConfig", "a.com")->null);
  EXPECT_TRUE(rec.Find("VisitSiteConfig", "b.com")->null);
  EXPECT_THAT(rec.Find("VisitRenderedRemap")->list, IsEmpty());
  EXPECT_FALSE(HasModified());
  MustView([&](const Context& ctx) -> Error {
    EXPECT_THAT(*repo_->GetSiteConfigs(ctx), IsEmpty());
    return {};
  });
}

TEST_F(RepoTest, ClearSiteBeforeAnythingIsStoredIsDescribedNotFound) {
  auto err = Upd([&](const Context& ctx) { return repo_->ClearSite(ctx); });
  // ClearSite passes on the error of its first model, whose bucket does not exist yet. A caller
  // clearing a new store has to expect this.
  EXPECT_TRUE(global::IsResourceNotFound(err));
  EXPECT_EQ(err.Meta("describe"), "不存在的buket");
}

TEST_F(RepoTest, FailedSessionLeavesNothing) {
  MustUpd([&](const Context& ctx) { return StoreSite(ctx, "1", "a.com", {"a.com"}); });
  Recorder first(repo_.get());
  ASSERT_FALSE(Render(first));
  auto err = Upd([&](const Context& ctx) -> Error {
    (void)StoreSite(ctx, "2", "b.com", {"b.com"});
    (void)repo_->RemoveSiteConfig(ctx, "1");
    // An error returned at the end undoes the whole session, including the two operations before
    // it that succeeded.
    return global::ErrorWithDescribe(global::ConfigSiteIllegal(), "refused");
  });
  EXPECT_EQ(err.reason(), "ConfigSiteIllegal");
  // The marks set by those operations must be gone as well, not just the records.
  EXPECT_FALSE(HasModified());
  MustView([&](const Context& ctx) -> Error {
    auto sites = repo_->GetSiteConfigs(ctx);
    EXPECT_EQ(sites->size(), 1u);
    // The touch made for site 2 was undone, so the count is back to one holder.
    EXPECT_EQ(CountOf(Raw("_global/listen_port", "80")), 1);
    return {};
  });
}

TEST_F(RepoTest, CallbackErrorKeepsLaterRecordsForTheNextWalk) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->AppendSiteConfig(ctx, MakeSite("1", "a.com"));
    return repo_->AppendSiteConfig(ctx, MakeSite("2", "b.com"));
  });
  Recorder failing(repo_.get());
  // Fails on every call, so the walk ends at its first record.
  failing.hook = [](const Context&, const Call&) { return Error::Plain("disk full"); };
  auto err = Upd([&](const Context& ctx) { return repo_->VisitModified(ctx, failing); });
  EXPECT_EQ(err.message(), "disk full");
  // Two records were pending, and the second was not offered once the first had failed.
  EXPECT_EQ(failing.calls.size(), 1u);
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  // The record that failed is offered again too: its flush was undone with the failed session.
  EXPECT_TRUE(rec.Find("VisitSiteConfig", "a.com"));
  EXPECT_TRUE(rec.Find("VisitSiteConfig", "b.com"));
}

TEST_F(RepoTest, UnknownRawKeyIsWarnedAndFlushed) {
  // Goes through the layout because the repository itself writes this model under one fixed key
  // only.
  MustUpd([&](const Context& ctx) { return layout().raw->Set(ctx, "other", "x"); });
  Recorder rec(repo_.get());
  ASSERT_FALSE(Render(rec));
  // Only the BBR record (which reads every "raw" record) reaches the visitor.
  EXPECT_THAT(rec.Names(), ElementsAre("VisitBBR(calculate/bbr:bbr)"));
  // The metadata still exists, since the record does, but it is no longer marked, so the render
  // can settle.
  EXPECT_FALSE(Meta("raw:other")->dirty());
  auto warn = observer_.logs->FilterMessage("未知的数据，在raw bucket中");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].entry.Find("key")->Text(), "other");
}

TEST_F(RepoTest, VisitAllWarnsAboutUndispatchedRecords) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetNodeConfig(ctx, MakeNode());
    return repo_->SetGlobalFixedCacheConfig(ctx, "F");
  });
  Recorder rec(repo_.get());
  // Leaves the pending marks alone, because this test looks only at what VisitAll hands over.
  rec.flush = false;
  MustUpd([&](const Context& ctx) { return repo_->VisitAll(ctx, rec); });
  EXPECT_TRUE(rec.Find("VisitNodeConfig"));
  auto warn = observer_.logs->FilterMessage("没有被处理的数据");
  ASSERT_FALSE(warn.empty());
  bool fixed = false;
  // The fixed cache rules are stored to feed the cache record and have no callback of their own,
  // so the walk over everything reports them as unhandled.
  for (const auto& w : warn) fixed |= w.entry.Find("id")->Text() == "global/cache/fixed:fixed";
  EXPECT_TRUE(fixed);
}

TEST_F(RepoTest, ReopenReadsEverythingBack) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)repo_->SetNodeConfig(ctx, MakeNode(true));
    (void)repo_->SetGlobalMaxCacheFile(ctx, 4096);
    (void)repo_->AppendCertPack(ctx, "a.com", [] {
      model::CertPack p;
      p.set_domain("a.com");
      p.set_cert("CERT");
      p.set_pri("KEY");
      return p;
    }());
    (void)StoreSite(ctx, "1", "a.com", {"a.com", "www.a.com"});
    return StoreSite(ctx, "2", "b.com", {"b.com"});
  });
  Recorder first(repo_.get());
  first.renderFragments = true;
  ASSERT_FALSE(Render(first));
  auto before = first.calls.size();
  // Makes sure the first pass did real work before its results are looked for after reopening.
  EXPECT_GT(before, 10u);

  Reopen();
  // The flushes were stored along with the records, so reopening does not bring back finished
  // work.
  EXPECT_FALSE(HasModified());
  MustView([&](const Context& ctx) -> Error {
    EXPECT_EQ(repo_->GetNodeConfig(ctx)->id(), "node-1");
    EXPECT_EQ(repo_->GetSiteConfigs(ctx)->size(), 2u);
    EXPECT_EQ(repo_->GetSiteConfig(ctx, "1")->domain(), "a.com");
    EXPECT_THAT(*repo_->GetGlobalDomain(ctx), ElementsAre("a.com", "www.a.com", "b.com"));
    EXPECT_EQ(repo_->GetGlobalListenPort(ctx)->size(), 1u);
    EXPECT_EQ(repo_->GetRemaps(ctx, "a.com")->maps(0).parent(), "origin-a.com");
    return {};
  });
  Recorder all(repo_.get());
  // With nothing modified a normal render would visit nothing; VisitAll is needed to see the
  // records again.
  all.flush = false;
  MustUpd([&](const Context& ctx) { return repo_->VisitAll(ctx, all); });
  auto pack = all.Decode<model::CertPack>(all.Find("VisitCertPack", "a.com"));
  EXPECT_EQ(pack.pri(), "KEY");
  // 4096 bytes divided by 1024 gives 4, here for a host whose derived record is read after
  // reopening.
  EXPECT_EQ(all.Decode<model::ExtraSiteConfig>(all.Find("VisitRenderedExtraSiteConfig", "www.a.com")).cache().max_size(), 4);
  EXPECT_THAT(all.Find("VisitRenderedRemap")->list, ElementsAre("map a.com", "map b.com"));
  // Check returns an error, so false means that the database file is consistent.
  EXPECT_FALSE(db_->Check());
}

// ---------------------------------------------------------------------------
// Crash safety: a writer killed in the middle of its writes leaves a store
// that opens, passes its checks and holds every order it committed.

TEST_F(RepoTest, KilledWriterLosesNoCommittedOrder) {
  // The parent lets go of the database before the fork; the child then opens its own handle and
  // the two share none.
  data_.reset();
  db_.reset();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child commits orders until it is killed. It leaves through _exit with distinct codes, so
  // the fixture's clean-up and the test runner's exit handlers do not run twice.
  if (pid == 0) {
    close(pipefd[0]);
    auto db = data::OpenConfigDB(dir_);
    if (!db.ok()) _exit(3);
    auto d = data::Data::New(*db);
    auto r = New(logkit::Logger());
    for (int i = 0;; ++i) {
      std::string domain = "site" + std::to_string(i) + ".com";
      auto err = sessions::Update(d->Ctx(), [&](const Context& ctx) -> Error {
        if (auto e = r->AppendSiteConfig(ctx, MakeSite(std::to_string(i), domain)); e) return e;
        if (auto e = r->AppendGlobalDomain(ctx, domain, {domain, "www." + domain}); e) return e;
        if (auto e = r->AppendRemap(ctx, domain, MakeRemap(domain, "o")); e) return e;
        if (auto e = r->AppendRenderedExtraSiteConfig(ctx, domain, MakeExtra(true)); e) return e;
        // The ports run from 8000 to 8049 and then repeat, so later orders raise existing counts
        // as well as adding new entries.
        return r->TouchGlobalListenPort(ctx, 8000 + (i % 50), model::ListenPort::HTTP);
      });
      if (err) _exit(4);
      // Tell the parent what is committed; a partial record on the pipe is
      // simply not counted.
      int32_t done = i;
      // Sent after Update has returned, so a number on the pipe stands for an order that is
      // already committed.
      if (write(pipefd[1], &done, sizeof done) != sizeof done) _exit(5);
      // Every third order is followed by a walk, so that the kill may also land while marks are
      // being flushed.
      if (i % 3 == 0) {
        (void)sessions::Update(d->Ctx(), [&](const Context& ctx) -> Error {
          auto m = r->HasModified(ctx);
          if (!m.ok()) return m.error();
          Recorder rec(r.get());
          return r->VisitModified(ctx, rec);
        });
      }
    }
  }
  // The parent must close its copy of the write end, or the reads below would wait forever after
  // the child has died.
  close(pipefd[1]);
  // Stays -1 if the child fails before its first report, and the check for at least 60 then fails.
  int32_t last = -1, v;
  // Let it commit a good number of orders, then kill it mid-write.
  while (last < 60 && read(pipefd[0], &v, sizeof v) == sizeof v) last = v;
  // What the child reported before it died may still be in the pipe, so it is read to the end
  // afterwards; otherwise some committed orders would go unchecked.
  kill(pid, SIGKILL);
  while (read(pipefd[0], &v, sizeof v) == sizeof v) last = v;
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Tells the intended kill from an exit of the child's own, whose code is shown in the status.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(last, 60);

  Open();
  EXPECT_FALSE(db_->Check()) << db_->Check().ToString();
  MustView([&](const Context& ctx) -> Error {
    EXPECT_FALSE(storemodel::CheckMetadata(ctx));
    auto sites = repo_->GetSiteConfigs(ctx);
    EXPECT_TRUE(sites.ok());
    // Orders are numbered from 0, so `last` means last + 1 sites. There may be more, as the child
    // can die between a commit and its report.
    EXPECT_GE(sites->size(), static_cast<size_t>(last + 1));
    for (int i = 0; i <= last; ++i) {
      auto s = repo_->GetSiteConfig(ctx, std::to_string(i));
      EXPECT_TRUE(s.ok()) << i;
      if (s.ok()) {
        EXPECT_EQ(s->domain(), "site" + std::to_string(i) + ".com");
      }
    }
    return {};
  });
  // The store keeps working: render what the child left modified.
  Recorder rec(repo_.get());
  // The child flushed some records and left others modified; the pass must finish both the marks
  // it left and the lists they feed.
  ASSERT_FALSE(Render(rec));
  EXPECT_FALSE(HasModified());
}

// ---------------------------------------------------------------------------
// Kept forms

// After every step of a random history of site changes (some in sessions
// that roll back, some followed by reopening the store), what a walk hands
// over (the kept lists, host names and cache lines) equals the records read
// and decoded the usual way, from the whole buckets.
TEST_F(RepoTest, KeptFormsEqualTheRecordsReadFromScratch) {
  // A fixed seed gives the same history on each run, so a failing step can be repeated.
  std::mt19937 rng(5);
  const Layout& l = layout();
  // Just 40 names, so changes often meet a site that is already stored and replace or remove it.
  auto domain = [&] { return "s" + std::to_string(rng() % 40) + ".example"; };
  // Awkward texts on purpose: empty, several lines, and bytes that a protobuf string may not
  // accept, so the paths that cannot use the kept forms are covered as well.
  auto text = [&]() -> std::string {
    switch (rng() % 6) {
      case 0: return "";
      case 1: return "a\nb\n";
      case 2: return "\xe4\xb8\xad rule";  // not ASCII
      case 3: return "\xff bad";           // not UTF-8
      default: return "rule " + std::to_string(rng() % 1000);
    }
  };
  auto change = [&](const Context& ctx) -> Error {
    std::string d = domain();
    switch (rng() % 12) {
      case 0: return repo_->AppendGlobalDomain(ctx, d, {d, "www." + d});
      case 1: return repo_->AppendGlobalDomain(ctx, d, {d});
      case 2: return repo_->RemoveGlobalDomain(ctx, d);
      case 3: return repo_->SetAdditionRawCacheForPageRule(ctx, d, "url_regex=" + d + " " + text());
      case 4: return repo_->RemoveAdditionRawCacheForPageRule(ctx, d);
      case 5: return repo_->SetRenderedRemap(ctx, d, "map " + d + " " + text());
      case 6: return repo_->RemoveRenderedRemap(ctx, d);
      case 7: return repo_->SetRenderedParent(ctx, d, "parent " + d);
      case 8: return repo_->SetGlobalFixedCacheConfig(ctx, rng() % 2 ? "fixed\nrules" : "");
      case 9: return repo_->AppendRenderedRawCache(ctx, d, text());
      case 10: return repo_->TouchGlobalListenPort(ctx, 80 + static_cast<int32_t>(rng() % 3), model::ListenPort::HTTP);
      // Clearing all sites is rare, one in eight of this case. The address takes the first digit
      // of the domain: "s27.example" gives 192.0.2.2.
      default: return rng() % 8 == 0 ? repo_->ClearSite(ctx) : repo_->SetListenIP(ctx, {"192.0.2." + d.substr(1, 1)});
    }
  };
  // Compares two readings of the same records: Get composes them in full from the buckets, and
  // walkGet gives what a walk would hand over.
  auto check = [&](const Context& ctx, int step) {
    SCOPED_TRACE(step);
    for (const auto& m : {l.renderedRemap, l.renderedParent, l.renderedSSL}) {
      auto usual = m->Get(ctx, "");
      auto walked = m->walkGet(ctx, "");
      // Both ways must agree on failing too, not only on the content.
      ASSERT_EQ(usual.ok(), walked.ok());
      if (!usual.ok()) continue;
      std::vector<std::string> want;
      if (decodeStrings(*usual, want)) {  // not kept: the walk reads it the usual way, and fails the same
        EXPECT_EQ(*walked, *usual);
        continue;
      }
      // When the list decodes, the walk must pass the marker, and the values kept in memory must
      // equal the decoded ones in content and order.
      ASSERT_EQ(*walked, kKeptMarker);
      EXPECT_EQ(**keptValues(ctx, *m), want);
    }
    // The walk, before any usual read, leaves the statistic's reference on
    // every host list it counts.
    auto walkedStat = l.trafficStatistic->walkGet(ctx, "traffic_statistic");
    kv::Txn& tx = sessions::GetBblotTx(ctx);
    auto hosts = tx.OpenBucket("_global/subdomain");
    auto meta = tx.OpenBucket("$meta");
    if (hosts.ok() && meta.ok() && walkedStat.ok()) {
      std::vector<std::string> counted;
      (void)hosts->ForEach([&](std::string_view k, std::string_view v) -> Error {
        // A host list stored with zero bytes counts as absent, so the statistic need not refer to
        // it.
        if (!v.empty()) counted.emplace_back(k);
        return {};
      });
      for (const auto& k : counted) {
        auto md = meta->Get("global/subdomain:" + k);
        if (!md.ok() || !*md || (*md)->empty()) continue;
        // The reference in a host list's metadata is what marks the statistic when that list
        // changes. If the kept form skipped it, a later change would go unnoticed.
        EXPECT_THAT(storemodel::bytes2Proto(**md).first.rc(),
                    ::testing::Contains("calculate/traffic_statistic:traffic_statistic"))
            << k;
      }
    }
    auto stat = l.trafficStatistic->Get(ctx, "traffic_statistic");
    ASSERT_EQ(stat.ok(), walkedStat.ok());
    if (stat.ok() && *walkedStat == kKeptMarker) {
      // The kept statistic is compared in encoded form, so order and content must match exactly.
      EXPECT_EQ(keptTrafficStatistic(ctx)->SerializeAsString(), *stat);
    } else if (stat.ok()) {
      EXPECT_EQ(*walkedStat, *stat);
    }
    auto cache = l.rawCacheRules->Get(ctx, "cache");
    auto walkedCache = l.rawCacheRules->walkGet(ctx, "cache");
    ASSERT_EQ(cache.ok(), walkedCache.ok());
    if (cache.ok() && *walkedCache == kKeptMarker) {
      // The lines in memory must be the same as those obtained by splitting the composed text.
      EXPECT_EQ(*keptCacheLines(ctx), splitLines(*cache));
    } else if (cache.ok()) {
      EXPECT_EQ(*walkedCache, *cache);
    }
  };
  int kept = 0;
  for (int step = 0; step < 150; ++step) {
    // About one session in four is rolled back, after which the kept forms must not show its
    // changes.
    bool rollBack = rng() % 4 == 0;
    int changes = rng() % 10 == 0 ? 60 : 1 + static_cast<int>(rng() % 4);  // sometimes more than the kept forms move
    auto err = Upd([&](const Context& ctx) -> Error {
      // Errors of single changes are ignored: removing something that was never stored is part of
      // the history.
      for (int i = 0; i < changes; ++i) (void)change(ctx);
      if (rng() % 2) check(ctx, step);  // the session's own changes, before it ends
      return rollBack ? Error::Plain("roll back") : Error();
    });
    // The session may fail only where the step planned it; another error would mean that the
    // commit itself went wrong.
    EXPECT_EQ(static_cast<bool>(err), rollBack);
    // Now and then the store is opened anew, so the kept forms have to be rebuilt from the
    // buckets.
    if (rng() % 25 == 0) Reopen();
    MustUpd([&](const Context& ctx) -> Error {
      check(ctx, step);
      // Counts the steps at which both forms were available.
      kept += keptTrafficStatistic(ctx) != nullptr && keptCacheLines(ctx) != nullptr;
      return {};
    });
    // Stops at the first failing step, since later ones would mostly repeat the same difference.
    if (HasFailure()) return;
  }
  // Guards the test itself: if the forms were rarely kept, the comparisons above would prove
  // little.
  EXPECT_GT(kept, 50);  // most steps went through the kept forms
}

// A render pass hands the visitor the same lists, statistic and cache lines
// whether the store kept them across sessions or reads them for the first
// time after opening.
TEST_F(RepoTest, RenderAfterReopenMatchesKeptRender) {
  // Writes the same set of sites each time, and `tag` alone changes their texts. Storing again
  // with the same tag marks the records once more without changing the result.
  auto store = [&](int n, const std::string& tag) {
    MustUpd([&](const Context& ctx) -> Error {
      (void)repo_->SetListenIP(ctx, {"203.0.113.7"});
      (void)repo_->SetGlobalFixedCacheConfig(ctx, "dest_domain=. suffix=js");
      for (int i = 0; i < n; ++i) {
        std::string d = "site" + std::to_string(i) + ".example";
        (void)repo_->AppendGlobalDomain(ctx, d, {d, "www." + d});
        (void)repo_->SetAdditionRawCacheForPageRule(ctx, d, "url_regex=" + d + tag);
        (void)repo_->SetRenderedRemap(ctx, d, "map " + d + tag);
        (void)repo_->TouchGlobalListenPort(ctx, 80, model::ListenPort::HTTP);
      }
      return {};
    });
  };
  // Renders once and gathers the calls by callback name, so two passes can be compared as plain
  // maps.
  auto rendered = [&] {
    Recorder rec(repo_.get());
    EXPECT_FALSE(Render(rec));
    std::map<std::string, std::string> out;
    for (const auto& c : rec.calls) {
      std::string& v = out[c.cb];
      // Nulls, payloads and list elements are joined with separators, so a null record does not
      // look like an empty one.
      v += (c.null ? "null:" : "") + c.payload + "[";
      for (const auto& e : c.list) v += e + "\n";
      v += "]";
    }
    return out;
  };
  store(30, "");
  // The result is not needed: this pass flushes the first version so that the next one starts from
  // a settled store.
  rendered();
  store(30, " v2");  // kept forms updated in place
  // Includes a removal, so the kept host names have to drop an entry and not just replace some.
  MustUpd([&](const Context& ctx) -> Error { return repo_->RemoveGlobalDomain(ctx, "site7.example"); });
  auto kept = rendered();
  // Repeats the same writes and the same removal. Site 7 comes back and goes again, so the final
  // state and the marked records match those of the pass before.
  store(30, " v2");
  MustUpd([&](const Context& ctx) -> Error { return repo_->RemoveGlobalDomain(ctx, "site7.example"); });
  // Drops the forms kept in memory just before the render, which therefore has to read them from
  // the buckets.
  Reopen();
  auto fresh = rendered();
  EXPECT_EQ(kept, fresh);
  // Two passes that both left these records out would also be equal, so their presence is checked
  // separately.
  EXPECT_TRUE(kept.contains("VisitRenderedTrafficStatistic"));
  EXPECT_TRUE(kept.contains("VisitRenderedCache"));
  EXPECT_TRUE(kept.contains("VisitRenderedRemap"));
}

}  // namespace
}  // namespace configstore
