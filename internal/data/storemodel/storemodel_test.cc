/*
 * Exercises the record store engine from its pure helpers (ids, reference lists, metadata flags)
 * up to whole walks over a temporary store. The store tests share a fixture that opens a new
 * database and registers a small set of unit and derived models with a TriggerBuilder. It then
 * drives them through sessions: writes leave marks in "$meta", a Recorder receives what the
 * visitor hands out, and its callback decides whether to flush. Results are checked by reading
 * "$meta" and the model buckets directly, past the models. Each fixture test runs with the
 * metadata index and without it, and both runs have to meet the same expectations.
 */
#include "internal/data/storemodel/storemodel.h"

#include <stdlib.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logkit/logkit.h"
#include "internal/global/errors.h"
#include "internal/sessions/sessions.h"

namespace storemodel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Identifiers

TEST(IdsTest, Decompose) {
  // The split is at the first colon, so a key may hold colons of its own: "a:b:c" is key "b:c" in
  // bucket "a".
  EXPECT_EQ(decomposeMetadataID("a:b:c"), std::make_pair(std::string_view("a"), std::string_view("b:c")));
  EXPECT_EQ(decomposeMetadataID("abc"), std::make_pair(std::string_view(""), std::string_view("abc")));
  EXPECT_EQ(ParseID("x:y"), std::make_pair(std::string("x"), std::string("y")));
  EXPECT_EQ(composeMetadataID("raw/domain", "a.com"), "raw/domain:a.com");
}

TEST(IdsTest, ConstructorsStopOnBadText) {
  // One text has no colon and the other has two, which together pin the rule to exactly one.
  for (const char* bad : {"nocolon", "two:co:lons"}) {
    try {
      NewFullID(bad);
      // Reached only when the constructor returned, so a stop that no longer happens fails the
      // test instead of passing unnoticed.
      ADD_FAILURE() << bad;
    } catch (const logkit::PanicError& e) {
      EXPECT_STREQ(e.what(), "full id must contain :");
    }
  }
  try {
    NewHalfID("a:b");
    ADD_FAILURE();
  } catch (const logkit::PanicError& e) {
    EXPECT_STREQ(e.what(), "half id cannot contain :");
  }
}

TEST(IdsTest, FullAndHalf) {
  GenericID full = NewFullID("global/firewall:firewall");
  EXPECT_TRUE(full.isFull());
  EXPECT_EQ(full.ID("anything"), "global/firewall:firewall");
  EXPECT_TRUE(full.IsMyID("global/firewall:firewall"));
  EXPECT_FALSE(full.IsMyID("global/firewall:other"));
  EXPECT_EQ(full.selfName(), "global/firewall");
  EXPECT_EQ(generateInternalID(full), "_global/firewall");
  // The id asked about need not belong to the model: "q:r:s" is cut at its first colon although
  // the model's bucket is "global/firewall".
  EXPECT_EQ(full.takeKey("q:r:s"), "r:s");
  EXPECT_EQ(full.uniqID(), "full-global/firewall:firewall");

  GenericID half = NewHalfID("raw/domain");
  EXPECT_EQ(half.ID("k"), "raw/domain:k");
  EXPECT_TRUE(half.IsMyID("raw/domain:k"));
  // A common beginning is not enough: the bucket name has to end at the colon, or "raw/domainx"
  // would be claimed by "raw/domain".
  EXPECT_FALSE(half.IsMyID("raw/domainx:k"));
  EXPECT_FALSE(half.IsMyID("raw:domain"));
  EXPECT_EQ(half.selfName(), "raw/domain");
  EXPECT_EQ(generateInternalID(half), "_raw/domain");
  EXPECT_EQ(half.uniqID(), "half-raw/domain");
  EXPECT_EQ(NewFullID("x:y").uniqID(), "full-x:y");
  EXPECT_EQ(NewHalfID("x").uniqID(), "half-x");
}

TEST(MetaTest, UpgradeAndLeakInMemory) {
  Metadata md;
  // The "$weak" marker stands only until a real reference arrives: the first upgradeRc replaces it
  // and does not append to it.
  md.add_rc("$weak");
  upgradeRc(md, "d:1");
  EXPECT_THAT(md.rc(), ElementsAre("d:1"));
  upgradeRc(md, "d:1");
  EXPECT_THAT(md.rc(), ElementsAre("d:1"));
  upgradeRc(md, "d:2");
  upgradeRc(md, "d:1");
  EXPECT_THAT(md.rc(), ElementsAre("d:1", "d:2"));
  // Adding directly to the message gets past the duplicate check of upgradeRc. The list is now
  // d:1, d:2, d:1, and leakRc has to take out both copies or the record would still look referred
  // to.
  md.add_rc("d:1");
  leakRc(md, "d:1");
  EXPECT_THAT(md.rc(), ElementsAre("d:2"));
}

TEST(MetaTest, ClassifyAgreesWithTheDecoder) {
  Metadata md;
  // Empty bytes are a valid message with default fields: not dirty and without references, hence
  // recyclable and not bad.
  EXPECT_EQ(ClassifyMetadata(""), kMetaRecyclable);
  md.set_dirty(true);
  md.add_rc("$self");
  EXPECT_EQ(ClassifyMetadata(md.SerializeAsString()), kMetaDirty);
  md.set_dirty(false);
  EXPECT_EQ(ClassifyMetadata(md.SerializeAsString()), 0u);
  md.add_rc("ünicode:ref");  // goes through the full decoder
  EXPECT_EQ(ClassifyMetadata(md.SerializeAsString()), 0u);
  // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
  // "a" and "b" are hex digits.
  EXPECT_EQ(ClassifyMetadata("\x12\x05" "ab"), kMetaBad);       // truncated
  EXPECT_EQ(ClassifyMetadata("\x12\x02\xff\xfe"), kMetaBad);     // invalid UTF-8 in a string
  EXPECT_EQ(ClassifyMetadata(std::string("\x28\x01\x08\x01", 4)), kMetaDirty | kMetaRecyclable);  // unknown field
  // The same bytes through the full decoder: it too passes over the unknown field and still finds
  // the dirty flag behind it, so classifier and decoder agree.
  auto [d, ok] = bytes2Proto(std::string("\x28\x01\x08\x01", 4));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(d.dirty());
}

// ---------------------------------------------------------------------------
// A small layout over a temporary store, run with and without the index of
// "$meta" (the walks must not differ).

class Recorder : public StoreVisit {
 public:
  // Owned copies of what View received as views, so that a test can examine them after the walk
  // and its transaction have ended.
  struct Seen {
    std::string id, key, bytes;
  };
  // In the order handed out, repeats included; several tests count how often one id appears.
  std::vector<Seen> seen;
  // Optional reaction to a record. It runs after the record was added to `seen`, so a record whose
  // reaction fails is counted too, and its error becomes the result of View.
  std::function<Error(const Context&, const Seen&)> then;
  Error View(const Context& ctx, std::string_view id, std::string_view key, std::string_view bytes) override {
    seen.push_back({std::string(id), std::string(key), std::string(bytes)});
    // The reference points into `seen` and holds only until the next record is appended.
    if (then) return then(ctx, seen.back());
    return {};
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (auto& s : seen) out.push_back(s.id);
    return out;
  }
};

// Joins what it is given: "id=bytes;id=bytes".
class JoinComposer : public ApplyData {
 public:
  // Inputs are joined in the order they arrive, so the text also shows the order in which a
  // derived model reads its inputs.
  Error Apply(std::string_view id, std::string_view bytes) override {
    if (!out_.empty()) out_ += ";";
    out_ += std::string(id) + "=" + std::string(bytes);
    return {};
  }
  // With no input applied the derived record counts as missing. This is how the union reads as
  // removed once its last member record is gone.
  Result<std::string> Build(const Context&) override {
    if (out_.empty()) return global::ResourceNotFound();
    return out_;
  }

 private:
  // Doubles as the sign that something was applied: each Apply adds at least a "=", so it is empty
  // only before the first one.
  std::string out_;
};

// A unit model with the identity `key` and nothing else set.
std::shared_ptr<UnitModel> NewUnit(GenericID key) {
  auto m = std::make_shared<UnitModel>();
  // The model can't read or write yet: its openers and callbacks are private and open only to
  // TriggerBuilder, so it has to be registered and built first.
  m->Key = std::move(key);
  return m;
}

// A derived model with marks to flush that joins its inputs.
std::shared_ptr<LeadingFollowerModel> NewJoined(GenericID key, std::shared_ptr<UnitModel> leading,
                                                std::vector<std::shared_ptr<GenericModel>> followers) {
  auto m = std::make_shared<LeadingFollowerModel>();
  m->Key = std::move(key);
  m->Leading = std::move(leading);
  m->Followers = std::move(followers);
  // A new composer for each read, because JoinComposer gathers text; a shared one would mix the
  // inputs of several records.
  m->Compose = [] { return std::make_unique<JoinComposer>(); };
  m->HasFlush = true;
  return m;
}

// Layout: "a" leads "lf", whose followers are "b" and the single record "c:c"; the union "u:u"
// joins "a" and "c"; "w" feeds nothing. A write of "a:k" therefore concerns "a:k", "lf:k" and
// "u:u", the three ids most mark checks look at. The bool parameter says whether the store is
// opened with the index of "$meta".
class StoreFixture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Has to be a writable array: mkdtemp puts the chosen name over the X characters in place.
    char tmpl[] = "/tmp/storemodel_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    kv::Options o;
    // The only difference between the two runs of each test.
    if (GetParam()) o.indexes.push_back(MetadataIndex());
    auto db = kv::DB::Open(dir_ + "/config.db", o);
    ASSERT_TRUE(db.ok()) << db.error().ToString();
    db_ = *db;
    ctx_ = sessions::SetBblot(xsync::Context::Background(), db_);
    // Debug level is needed because UnitModel logs a missing key only when debug is enabled.
    observer_ = logkit::NewObserver(logkit::Level::kDebug);
    // This swaps the logger of the whole process, so the returned function has to run in TearDown
    // or later tests would log into this observer.
    restore_ = logkit::ReplaceGlobals(observer_.logger);

    a_ = std::make_shared<UnitModel>();
    a_->Key = NewHalfID("a");
    // With this set, a write leaves the entry of the record dirty, as expected of "a:k"; a write
    // of "c:c", which lacks it, leaves dirty false.
    a_->EnabledFlush = true;
    b_ = std::make_shared<UnitModel>();
    b_->Key = NewHalfID("b");
    c_ = std::make_shared<UnitModel>();
    c_->Key = NewFullID("c:c");
    // Gives the entry of "c:c" the marker "$self" although the model has no marks to flush. "w",
    // with neither setting, gets "$weak".
    c_->Hold = true;
    w_ = std::make_shared<UnitModel>();
    w_->Key = NewHalfID("w");
    lf_ = std::make_shared<LeadingFollowerModel>();
    lf_->Key = NewHalfID("lf");
    lf_->Leading = a_;
    // The order shows in the joined text: the leading record first, then "b", then "c".
    lf_->Followers = {b_, c_};
    lf_->Compose = [] { return std::make_unique<JoinComposer>(); };
    lf_->HasFlush = true;
    u_ = std::make_shared<UnionModel>();
    u_->Key = NewFullID("u:u");
    u_->Members = {a_, c_};
    u_->Compose = [] { return std::make_unique<JoinComposer>(); };
    u_->HasFlush = true;
    TriggerBuilder tb;
    for (auto& m : {a_, b_, c_, w_}) tb.AddUnitModel(m);
    tb.AddLeadingFollowerModel(lf_);
    tb.AddUnionModel(u_);
    // The builder fills in the private openers, callbacks and touch functions, so no model may be
    // used before this point.
    visitor_ = tb.BuildVisitor();
  }
  // Undoes SetUp backwards: the global logger is put back, the fixture's handle on the store is
  // dropped, and then the files are removed.
  void TearDown() override {
    restore_();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Hands the session's error back, for tests that expect a write or a walk to fail; MustUpd is
  // for those that don't.
  Error Upd(const std::function<Error(const Context&)>& fn) { return sessions::Update(ctx_, fn); }
  void MustUpd(const std::function<Error(const Context&)>& fn) {
    auto err = Upd(fn);
    // A fatal assertion ends only this helper; the calling test goes on with its next statement.
    ASSERT_FALSE(err) << err.ToString();
  }

  // The "$meta" entry of an id as stored, or nullopt.
  std::optional<Metadata> Meta(const std::string& id) {
    std::optional<Metadata> out;
    EXPECT_FALSE(sessions::View(ctx_, [&](const Context& ctx) -> Error {
      auto b = sessions::GetBblotTx(ctx).OpenBucket("$meta");
      // A bucket nobody has created yet counts as "no entry"; returning its error would fail the
      // check around the session.
      if (!b.ok()) return {};
      auto v = b->Get(id);
      // An entry of zero length is present and comes back as a default Metadata, so a value here
      // doesn't prove that the engine counts the id as having metadata. Tests that care compare
      // the raw bytes.
      if (v.ok() && *v) out = bytes2Proto(**v).first;
      return {};
    }));
    return out;
  }
  // Reads past the models, so `bucket` is the stored name with its "_". It tells a stored empty
  // value ("") from a missing one (nullopt), which UnitModel::Get reports alike.
  std::optional<std::string> Raw(const std::string& bucket, const std::string& key) {
    std::optional<std::string> out;
    EXPECT_FALSE(sessions::View(ctx_, [&](const Context& ctx) -> Error {
      auto b = sessions::GetBblotTx(ctx).OpenBucket(bucket);
      if (!b.ok()) return {};
      auto v = b->Get(key);
      if (v.ok() && *v) out = std::string(**v);
      return {};
    }));
    return out;
  }
  std::vector<std::string> MetaIDs() {
    std::vector<std::string> ids;
    EXPECT_FALSE(sessions::View(ctx_, [&](const Context& ctx) -> Error {
      auto b = sessions::GetBblotTx(ctx).OpenBucket("$meta");
      if (!b.ok()) return {};
      return b->ForEach([&](std::string_view k, std::string_view) -> Error {
        ids.emplace_back(k);
        return {};
      });
    }));
    return ids;
  }
  void PutRawMeta(const std::string& id, const std::string& bytes) {
    // Goes through putKey because the engine remembers which entries a transaction has marked; a
    // write straight to the store would leave that memory wrong.
    MustUpd([&](const Context& ctx) { return putKey(ctx, openMetaBucket, id, bytes); });
  }
  bool HasModified() {
    bool out = false;
    // A read-write session although the call only asks a question: HasModified fails in a
    // read-only one. A fatal stop on an undecodable entry passes through to the caller.
    MustUpd([&](const Context& ctx) -> Error {
      auto r = visitor_->HasModified(ctx);
      if (!r.ok()) return r.error();
      out = *r;
      return {};
    });
    return out;
  }
  Error VisitWith(Recorder& rec) {
    return Upd([&](const Context& ctx) { return visitor_->Visit(ctx, rec); });
  }
  // A walk of the modified records that flushes each one, in `ctx`.
  Error FlushModified(const Context& ctx) {
    // The walk and its flushes run in the caller's transaction, so a test can clear marks between
    // two writes that share one transaction.
    Recorder rec;
    rec.then = [&](const Context& c, const Recorder::Seen& s) -> Error {
      visitor_->Flush(c, s.id);
      return {};
    };
    return visitor_->Visit(ctx, rec);
  }
  // Whether the "$meta" entry of `id` is marked, as `ctx` sees it.
  static bool DirtyIn(const Context& ctx, const std::string& id) {
    auto v = openMetaBucket(ctx)->Get(id);
    // A missing entry gives false as well, so false alone doesn't show that the entry exists.
    return v.ok() && *v && bytes2Proto(**v).first.dirty();
  }

  std::string dir_;
  std::shared_ptr<kv::DB> db_;
  Context ctx_ = Context::Background();
  logkit::Observer observer_;
  std::function<void()> restore_;
  std::shared_ptr<UnitModel> a_, b_, c_, w_;
  std::shared_ptr<LeadingFollowerModel> lf_;
  std::shared_ptr<UnionModel> u_;
  std::shared_ptr<Visitor> visitor_;
};

INSTANTIATE_TEST_SUITE_P(Index, StoreFixture, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "indexed" : "scanned"; });

TEST_P(StoreFixture, ReadonlyOpenerOfMissingBucketIsDescribedNotFound) {
  MustUpd([&](const Context& ctx) -> Error {
    // Nothing has been written yet, so the bucket itself is missing. The description tells this
    // from a missing key, whose error has an empty one.
    auto r = a_->Get(ctx, "k");
    EXPECT_TRUE(global::IsResourceNotFound(r.error()));
    EXPECT_EQ(r.error().Meta("describe"), "不存在的buket");
    auto keys = openBucketKeys(ctx, a_->Key);
    EXPECT_EQ(keys.error().Meta("describe"), "不存在的buket");
    // "$meta" does not exist yet either.
    EXPECT_EQ(keysWithGenericID(ctx, a_->Key).error().Meta("describe"), "不存在的buket");
    // Unlike the listings above, the existence check turns the missing bucket into a plain "no".
    auto ex = metaExits(ctx, "a:k");
    EXPECT_TRUE(ex.ok() && !*ex);
    return {};
  });
}

TEST_P(StoreFixture, ZeroLengthValueReadsAsNotFound) {
  MustUpd([&](const Context& ctx) -> Error {
    // Set compares with the stored value only when there is one, so an empty value under a new key
    // does not count as unchanged and is written.
    EXPECT_FALSE(b_->Set(ctx, "k", ""));
    auto r = b_->Get(ctx, "k");
    EXPECT_TRUE(global::IsResourceNotFound(r.error()));
    EXPECT_EQ(r.error().Meta("describe"), "");
    return {};
  });
  EXPECT_EQ(Raw("_b", "k"), "");
  auto logs = observer_.logs->FilterMessage("key 不存在");
  ASSERT_FALSE(logs.empty());
  // The log names the full record id, not the key that was asked for.
  EXPECT_EQ(logs.back().entry.Find("id")->Text(), "b:k");
}

TEST_P(StoreFixture, UpgradeAndLeakInStore) {
  MustUpd([&](const Context& ctx) -> Error {
    // Creates the missing entry with just the reference: a read that records itself must not make
    // its input look modified.
    EXPECT_FALSE(upgradeMdRc(ctx, "x:1", "d:1"));
    // The entry is created without any field set and so encodes to zero bytes, a form that derived
    // reads treat as having no metadata.
    return leakMdRc(ctx, "y:1", "d:1");
  });
  auto x = Meta("x:1");
  ASSERT_TRUE(x);
  EXPECT_THAT(x->rc(), ElementsAre("d:1"));
  EXPECT_FALSE(x->dirty());
  EXPECT_FALSE(x->need_flush());
  // leak on an id without metadata creates an empty entry
  EXPECT_EQ(Raw("$meta", "y:1"), "");
  PutRawMeta("z:1", [] {
    Metadata md;
    md.add_rc("$weak");
    return md.SerializeAsString();
  }());
  MustUpd([&](const Context& ctx) { return upgradeMdRc(ctx, "z:1", "d:1"); });
  EXPECT_THAT(Meta("z:1")->rc(), ElementsAre("d:1"));
}

TEST_P(StoreFixture, TouchMarkers) {
  // Neither a flush nor a strong reference is asked for, so a new entry gets only the "$weak"
  // marker and isn't dirty.
  auto weakTouch = buildTouch(b_.get(), false, false);
  MustUpd([&](const Context& ctx) { return weakTouch(ctx, "new"); });
  auto md = Meta("b:new");
  EXPECT_FALSE(md->dirty());
  EXPECT_TRUE(md->need_flush());
  EXPECT_THAT(md->rc(), ElementsAre("$weak"));
  MustUpd([&](const Context& ctx) { return upgradeMdRc(ctx, "b:ref", "d:1"); });
  MustUpd([&](const Context& ctx) { return weakTouch(ctx, "ref"); });
  // The marker is a stand-by for an empty list: an entry that already names a derived record gets
  // none.
  EXPECT_THAT(Meta("b:ref")->rc(), ElementsAre("d:1"));
  auto flushTouch = buildTouch(a_.get(), true, false);
  MustUpd([&](const Context& ctx) { return flushTouch(ctx, "k"); });
  EXPECT_TRUE(Meta("a:k")->dirty());
  // Asking for a flush is enough for "$self", even with the strong reference switched off.
  EXPECT_THAT(Meta("a:k")->rc(), ElementsAre("$self"));
  // A touch without flush clears a dirty mark that was set.
  auto noFlush = buildTouch(a_.get(), false, true);
  MustUpd([&](const Context& ctx) { return noFlush(ctx, "k"); });
  EXPECT_FALSE(Meta("a:k")->dirty());
}

TEST_P(StoreFixture, SetWithNoMarkWritesOnlyTheValue) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "v", {NoMark()}); });
  EXPECT_EQ(Raw("_a", "k"), "v");
  // Not even an entry for the record itself is made, so GetAll and derived reads, which go by
  // metadata, pass over it.
  EXPECT_THAT(MetaIDs(), IsEmpty());
}

TEST_P(StoreFixture, FullIdentityKeys) {
  MustUpd([&](const Context& ctx) -> Error {
    // Set maps the empty key of a full identity to the id's own key part, so the value lands under
    // "c". Get makes no such change and asks the bucket for "" itself, which is why the next read
    // finds nothing.
    EXPECT_FALSE(c_->Set(ctx, "", "C"));
    EXPECT_TRUE(global::IsResourceNotFound(c_->Get(ctx, "").error()));
    EXPECT_EQ(*c_->Get(ctx, "c"), "C");
    auto all = c_->GetAll(ctx);
    EXPECT_TRUE(global::IsResourceNotFound(all.error()));  // GetAll asks with an empty key
    // This reader cuts the asked key at its first colon: "anything:c" reads "c", whatever stands
    // in front.
    c_->TakeBucket = FullIDImmutableTake(c_->Key);
    EXPECT_EQ(*c_->Get(ctx, "anything:c"), "C");
    c_->TakeBucket = dftTakeBucket;
    return {};
  });
  EXPECT_EQ(Raw("_c", "c"), "C");
  EXPECT_THAT(Meta("c:c")->rc(), ElementsAre("$self"));
  EXPECT_FALSE(Meta("c:c")->dirty());
}

TEST_P(StoreFixture, DelOfMissingKeyStillTouches) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "x", "1"); });
  // Del finds nothing stored, so it skips the delete and the second callback, but it still runs
  // the first callback and the touch.
  MustUpd([&](const Context& ctx) { return a_->Del(ctx, "missing"); });
  EXPECT_TRUE(Meta("a:missing")->dirty());
}

// Writing the bytes a record already holds (or removing one that is not
// there) changes no record but marks what a changing write marks. A
// transaction remembers the marks its touches made; every change of a mark
// later in the same transaction must make the next write mark again.
TEST_P(StoreFixture, UnchangingWritesMarkAndMarksClearedInTheSameTransactionAreMadeAgain) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  MustUpd([&](const Context& ctx) { return FlushModified(ctx); });
  // A clean start, so the marks seen below can only come from the writes of the next transaction.
  ASSERT_FALSE(HasModified());

  MustUpd([&](const Context& ctx) -> Error {
    auto expectMarks = [&](bool want, const char* step) {
      for (const char* id : {"a:k", "lf:k", "u:u"}) EXPECT_EQ(DirtyIn(ctx, id), want) << step << ": " << id;
    };
    // With equal bytes Set skips the put and the second callback; the three marks come from the
    // first callback and the touch alone.
    EXPECT_FALSE(a_->Set(ctx, "k", "A"));
    expectMarks(true, "same bytes");
    EXPECT_FALSE(FlushModified(ctx));
    expectMarks(false, "flushed");
    // Fails if the flush cleared the marks but left them in the transaction's memory: the write
    // would then take them as already made.
    EXPECT_FALSE(a_->Set(ctx, "k", "A"));
    expectMarks(true, "same bytes after the flush");
    EXPECT_FALSE(FlushModified(ctx));
    EXPECT_FALSE(a_->Set(ctx, "k", "B"));
    expectMarks(true, "new bytes");
    // The derived read sees the bytes of the open transaction. "b" and "c" hold no record here, so
    // they add nothing to the text.
    EXPECT_EQ(*lf_->Get(ctx, "k"), "a:k=B");
    // An entry removed in the transaction is made again by the next touch.
    EXPECT_FALSE(a_->del(ctx, "k"));
    // `del` removed the record but not its entry. Flush finds no record behind the entry and drops
    // the entry too.
    visitor_->Flush(ctx, "a:k");
    EXPECT_FALSE(openMetaBucket(ctx)->Get("a:k")->has_value());
    EXPECT_FALSE(a_->Set(ctx, "k", "C"));
    EXPECT_TRUE(DirtyIn(ctx, "a:k"));
    // A raw write of an entry counts as a change as well.
    EXPECT_FALSE(FlushModified(ctx));
    EXPECT_FALSE(a_->Set(ctx, "k", "C"));
    // Keeps the reference and leaves only the mark out, so the next write differs from a repeated
    // one by nothing but the missing mark.
    Metadata cleared;
    cleared.add_rc("$self");
    EXPECT_FALSE(putKey(ctx, openMetaBucket, "a:k", cleared.SerializeAsString()));
    EXPECT_FALSE(a_->Set(ctx, "k", "C"));
    EXPECT_TRUE(DirtyIn(ctx, "a:k"));
    // Removing a record that is not there marks as well.
    EXPECT_FALSE(FlushModified(ctx));
    EXPECT_FALSE(a_->Del(ctx, "gone"));
    EXPECT_TRUE(DirtyIn(ctx, "a:gone"));
    EXPECT_TRUE(DirtyIn(ctx, "lf:gone"));
    return {};
  });
  EXPECT_EQ(Raw("_a", "k"), "C");
  EXPECT_TRUE(Meta("a:gone")->dirty());
}

// More marks in one transaction than its memory of marked entries holds,
// with every third cleared in between: writes of every record again, the
// latest first, mark every one again.
TEST_P(StoreFixture, MarksClearedAmongManyTouchesOfOneTransactionAreMadeAgain) {
  MustUpd([&](const Context& ctx) -> Error {
    std::vector<std::string> keys;
    for (int i = 0; i < 1500; ++i) keys.push_back("k" + std::to_string(i));
    for (const auto& k : keys) EXPECT_FALSE(a_->Set(ctx, k, "v"));
    // Clears indexes 0, 3, 6 up to 1497, so cleared and marked entries alternate through the whole
    // range.
    for (size_t i = 0; i < keys.size(); i += 3) visitor_->Flush(ctx, "a:" + keys[i]);
    size_t cleared = 0;
    for (size_t i = 0; i < keys.size(); i += 3) cleared += !DirtyIn(ctx, "a:" + keys[i]);
    // 1500 / 3 = 500. Without this check, marks that were never cleared would let the final check
    // pass.
    EXPECT_EQ(cleared, 500u);
    // Latest first: those the memory may still hold.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) EXPECT_FALSE(a_->Set(ctx, *k, "v"));
    // Collected and compared once, so a failure lists the keys left out in one message.
    std::vector<std::string> unmarked;
    for (const auto& k : keys)
      if (!DirtyIn(ctx, "a:" + k)) unmarked.push_back(k);
    EXPECT_THAT(unmarked, IsEmpty());
    return {};
  });
}

// The marks of a transaction that rolls back are gone, and the next
// transaction makes them again.
TEST_P(StoreFixture, MarksOfARolledBackTransactionAreMadeAgain) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  MustUpd([&](const Context& ctx) { return FlushModified(ctx); });
  EXPECT_TRUE(Upd([&](const Context& ctx) -> Error {
    EXPECT_FALSE(a_->Set(ctx, "k", "A"));
    // Any returned error makes the session roll back; it comes back from Upd, hence the
    // EXPECT_TRUE around the call.
    return Error::Plain("roll back");
  }));
  EXPECT_FALSE(HasModified());
  // Writes the same bytes again, so marks appear only if the touches really run; a memory that
  // outlived the rolled back transaction would suppress them.
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  for (const char* id : {"a:k", "lf:k", "u:u"}) EXPECT_TRUE(Meta(id)->dirty()) << id;
}

TEST_P(StoreFixture, GetAllListsRecordsWithMetadataInIdOrder) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k2", "2");
    (void)a_->Set(ctx, "k1", "1");
    (void)a_->Set(ctx, "nometa", "n", {NoMark()});
    (void)a_->Set(ctx, "gone", "g");
    // The touch in Del leaves "a:gone" in "$meta", so GetAll lists the key, gets ResourceNotFound
    // for it and skips it. "nometa" is the reverse case: a record that the listing never names.
    return a_->Del(ctx, "gone");
  });
  MustUpd([&](const Context& ctx) -> Error {
    auto all = a_->GetAll(ctx);
    EXPECT_THAT(*all, ElementsAre("1", "2"));
    return {};
  });
}

TEST_P(StoreFixture, DelAllTouchesEveryKeyAndRemovesTheBucket) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)b_->Set(ctx, "k1", "1");
    return b_->Set(ctx, "k2", "2");
  });
  // The keys come from "$meta" and are touched before the bucket goes, so the entries outlive
  // their records and a later walk can find them.
  MustUpd([&](const Context& ctx) { return b_->DelAll(ctx); });
  EXPECT_FALSE(Raw("_b", "k1"));
  MustUpd([&](const Context& ctx) -> Error {
    EXPECT_EQ(b_->Get(ctx, "k1").error().Meta("describe"), "不存在的buket");
    return {};
  });
  EXPECT_TRUE(Meta("b:k1").has_value());
  EXPECT_TRUE(Meta("b:k2").has_value());
}

TEST_P(StoreFixture, DuplicateRegistrationStops) {
  TriggerBuilder tb;
  auto m1 = std::make_shared<UnitModel>();
  m1->Key = NewFullID("x:y");
  tb.AddUnitModel(m1);
  auto half = std::make_shared<UnitModel>();
  half->Key = NewHalfID("x");
  auto full = std::make_shared<UnitModel>();
  full->Key = NewFullID("x:k");
  tb.AddUnitModel(half);  // "half-x" and "full-x:k" do not clash
  tb.AddUnitModel(full);
  auto again = std::make_shared<UnitModel>();
  // Another object with the same identity: what clashes is the id, not the pointer.
  again->Key = NewFullID("x:y");
  try {
    tb.AddUnitModel(again);
    ADD_FAILURE();
  } catch (const logkit::PanicError& e) {
    EXPECT_STREQ(e.what(), "重复的id");
  }
}

TEST_P(StoreFixture, MarkedWriteMarksDerivedRecords) {
  MustUpd([&](const Context& ctx) -> Error { return a_->Set(ctx, "k", "A"); });
  // The leading record and the union read by a change of "a:k".
  auto lf = Meta("lf:k");
  // Nobody has read "lf:k" yet: the propagation itself creates the entry of a derived record,
  // already dirty.
  ASSERT_TRUE(lf);
  EXPECT_TRUE(lf->dirty());
  EXPECT_THAT(lf->rc(), ElementsAre("$self"));
  EXPECT_TRUE(Meta("u:u")->dirty());
  EXPECT_TRUE(Meta("a:k")->dirty());
  // "w" feeds nothing: its write marks nothing but itself.
  MustUpd([&](const Context& ctx) -> Error { return w_->Set(ctx, "q", "W"); });
  EXPECT_THAT(Meta("w:q")->rc(), ElementsAre("$weak"));
  EXPECT_FALSE(Meta("lf:q").has_value());
}

TEST_P(StoreFixture, FullInputMarksEveryKeyOfAHalfDerivedModel) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k1", "1");
    (void)a_->Set(ctx, "k2", "2");
    return {};
  });
  Recorder flushAll;
  flushAll.then = [&](const Context& ctx, const Recorder::Seen& s) -> Error {
    visitor_->Flush(ctx, s.id);
    return {};
  };
  ASSERT_FALSE(VisitWith(flushAll));
  EXPECT_FALSE(HasModified());
  // A write of the single record "c:c" names no particular key of "lf", so each key of the leading
  // model "a" is concerned: k1 and k2.
  MustUpd([&](const Context& ctx) { return c_->Set(ctx, "", "C"); });
  EXPECT_TRUE(Meta("lf:k1")->dirty());
  EXPECT_TRUE(Meta("lf:k2")->dirty());
  EXPECT_TRUE(Meta("u:u")->dirty());
}

// Two single records feeding every key of one derived model: the second
// write's walk over the keys marks what it finds as it is when it runs, also
// after a flush, a new key or a removed mark earlier in the same transaction.
TEST_P(StoreFixture, WalksOfEveryKeyInOneTransactionSeeWhatChangedBetweenThem) {
  // These models live beside the fixture's in the same store but belong to a builder of their own.
  auto lead = NewUnit(NewHalfID("lead"));
  auto one = NewUnit(NewFullID("one:one"));
  auto two = NewUnit(NewFullID("two:two"));
  auto derived = NewJoined(NewHalfID("derived"), lead, {one, two});
  TriggerBuilder tb;
  for (auto& m : {lead, one, two}) tb.AddUnitModel(m);
  tb.AddLeadingFollowerModel(derived);
  auto visitor = tb.BuildVisitor();
  // Has to use the local visitor: to the fixture's one these ids have no model, and it would clear
  // their marks without handing them out.
  auto flushAll = [&](const Context& ctx) {
    Recorder rec;
    rec.then = [&](const Context& c, const Recorder::Seen& s) -> Error {
      visitor->Flush(c, s.id);
      return {};
    };
    return visitor->Visit(ctx, rec);
  };
  MustUpd([&](const Context& ctx) -> Error {
    for (const char* k : {"k1", "k2"})
      if (auto err = lead->Set(ctx, k, k); err) return err;
    if (auto err = one->Set(ctx, "", "1"); err) return err;
    if (auto err = two->Set(ctx, "", "2"); err) return err;
    // Flushing in the same transaction commits records and references without marks, the clean
    // start for what follows.
    return flushAll(ctx);
  });

  MustUpd([&](const Context& ctx) -> Error {
    // Both walks in a row: every key marked.
    EXPECT_FALSE(one->Set(ctx, "", "1"));
    EXPECT_FALSE(two->Set(ctx, "", "2"));
    for (const char* id : {"derived:k1", "derived:k2"}) EXPECT_TRUE(DirtyIn(ctx, id)) << id;
    // A mark cleared after the first walk is made again by the second.
    EXPECT_FALSE(one->Set(ctx, "", "1"));
    // Clears one key only, so a second write that relied on the walk of the first would leave just
    // this key unmarked.
    visitor->Flush(ctx, "derived:k1");
    EXPECT_FALSE(DirtyIn(ctx, "derived:k1"));
    EXPECT_FALSE(two->Set(ctx, "", "2"));
    EXPECT_TRUE(DirtyIn(ctx, "derived:k1"));
    // A key written without marks after the first walk is reached by the
    // second.
    EXPECT_FALSE(one->Set(ctx, "", "1"));
    EXPECT_FALSE(lead->Set(ctx, "k3", "k3", {NoMark()}));
    // NoMark made no entry for k3, and the walk of `one` ran before the key existed, so nothing
    // has marked "derived:k3" so far.
    EXPECT_FALSE(DirtyIn(ctx, "derived:k3"));
    EXPECT_FALSE(two->Set(ctx, "", "2"));
    EXPECT_TRUE(DirtyIn(ctx, "derived:k3"));
    // The same record written twice: the second walk after a flush of
    // everything marks every key again.
    EXPECT_FALSE(flushAll(ctx));
    EXPECT_FALSE(one->Set(ctx, "", "1"));
    for (const char* id : {"derived:k1", "derived:k2", "derived:k3"}) EXPECT_TRUE(DirtyIn(ctx, id)) << id;
    return {};
  });
  // A new transaction walks again: nothing is remembered across commits.
  MustUpd([&](const Context& ctx) { return flushAll(ctx); });
  MustUpd([&](const Context& ctx) -> Error {
    EXPECT_FALSE(two->Set(ctx, "", "2"));
    for (const char* id : {"derived:k1", "derived:k2", "derived:k3"}) EXPECT_TRUE(DirtyIn(ctx, id)) << id;
    return {};
  });
}

// A derived model that is itself the input of another: a write marks both,
// in one propagation that goes on while it reaches derived models.
TEST_P(StoreFixture, MarksReachDerivedModelsOfDerivedModels) {
  auto lead = NewUnit(NewHalfID("lead"));
  // No followers: the model serves only as a link between "lead" and "top".
  auto middle = NewJoined(NewHalfID("middle"), lead, {});
  auto top = std::make_shared<UnionModel>();
  top->Key = NewFullID("top:top");
  top->Members = {middle};
  top->Compose = [] { return std::make_unique<JoinComposer>(); };
  top->HasFlush = true;
  TriggerBuilder tb;
  tb.AddUnitModel(lead);
  tb.AddLeadingFollowerModel(middle);
  tb.AddUnionModel(top);
  auto visitor = tb.BuildVisitor();
  // One write has to go two steps: "lead:k" marks "middle:k", and that in turn marks "top:top".
  MustUpd([&](const Context& ctx) { return lead->Set(ctx, "k", "v"); });
  for (const char* id : {"middle:k", "top:top"}) EXPECT_TRUE(Meta(id) && Meta(id)->dirty()) << id;
}

TEST_P(StoreFixture, DerivedReadsRecordReferencesAndSkipInputsWithoutMetadata) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k", "A");
    (void)b_->Set(ctx, "k", "B", {NoMark()});  // no metadata: not applied
    (void)c_->Set(ctx, "", "C");
    // The leading record is applied first. "b:k" exists but has no entry, so it is passed over,
    // and the single record "c:c" is read under its own key.
    auto r = lf_->Get(ctx, "k");
    EXPECT_EQ(*r, "a:k=A;c:c=C");
    // the union of a full identity reads every "a" record that has metadata
    (void)a_->Set(ctx, "k2", "A2");
    // A derived full identity reads a half one by listing its ids in "$meta", so "a:k" and "a:k2"
    // come in id order before "c:c".
    EXPECT_EQ(*u_->Get(ctx, "u"), "a:k=A;a:k2=A2;c:c=C");
    return {};
  });
  // A full-identity derived record names itself whatever the key.
  EXPECT_THAT(Meta("a:k")->rc(), ElementsAre("$self", "lf:k", "u:u"));
  // The reference is "lf:c", not "lf:k": a full input is read under its own key "c", and the
  // derived id is composed from that key. The whole model "lf" thus shares one reference on "c:c".
  EXPECT_THAT(Meta("c:c")->rc(), ElementsAre("$self", "lf:c", "u:u"));
  EXPECT_FALSE(Meta("b:k").has_value());
}

TEST_P(StoreFixture, DerivedReadOfMissingLeadingWithdrawsReferences) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k", "A");
    (void)b_->Set(ctx, "k", "B");
    EXPECT_TRUE(lf_->Get(ctx, "k").ok());
    return {};
  });
  // The read replaced the "$weak" marker of the plain write, so "b:k" now lives only as long as
  // "lf:k" refers to it.
  EXPECT_THAT(Meta("b:k")->rc(), ElementsAre("lf:k"));
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Del(ctx, "k");
    // The read finds no leading record and withdraws "lf:k" from its inputs before it returns the
    // error, so even a failing read changes metadata.
    auto r = lf_->Get(ctx, "k");
    EXPECT_TRUE(global::IsResourceNotFound(r.error()));
    return {};
  });
  // An empty list makes the record ready for removal by the next walk, while "a:k" is kept by
  // "$self".
  EXPECT_THAT(Meta("b:k")->rc(), IsEmpty());
  EXPECT_THAT(Meta("a:k")->rc(), ElementsAre("$self"));
}

TEST_P(StoreFixture, VisitRemovesUnreferencedRecordsEvenWithNothingModified) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k", "A");
    (void)b_->Set(ctx, "k", "B");
    EXPECT_TRUE(lf_->Get(ctx, "k").ok());  // b:k now belongs to lf:k
    return {};
  });
  Recorder flushAll;
  flushAll.then = [&](const Context& ctx, const Recorder::Seen& s) -> Error {
    visitor_->Flush(ctx, s.id);
    return {};
  };
  ASSERT_FALSE(VisitWith(flushAll));
  EXPECT_FALSE(HasModified());
  // Drop b:k's only reference by hand: the next walk deletes the record.
  MustUpd([&](const Context& ctx) { return leakMdRc(ctx, "b:k", "lf:k"); });
  // Discards the messages so far, so the count below covers only the next walk.
  observer_.logs->TakeAll();
  Recorder rec;
  ASSERT_FALSE(VisitWith(rec));
  // "b:k" was not dirty, so it is removed without being shown to the visitor.
  EXPECT_THAT(rec.seen, IsEmpty());
  EXPECT_FALSE(Raw("_b", "k"));
  EXPECT_FALSE(Meta("b:k"));
  auto logs = observer_.logs->FilterMessage("删除没有使用的数据");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].entry.Find("id")->Text(), "b:k");
  EXPECT_EQ(logs[0].entry.level, logkit::Level::kInfo);
}

TEST_P(StoreFixture, DirtyUnreferencedUnitRecordIsHandedAsRemovedThenRestarts) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  // A state made by hand: modified and without references, so the walk has to both remove the
  // record and report it.
  Metadata md;
  md.set_dirty(true);
  PutRawMeta("a:k", md.SerializeAsString());  // dirty, no references
  Recorder rec;
  rec.then = [&](const Context& ctx, const Recorder::Seen& s) -> Error {
    visitor_->Flush(ctx, s.id);
    return {};
  };
  ASSERT_FALSE(VisitWith(rec));
  ASSERT_FALSE(rec.seen.empty());
  EXPECT_EQ(rec.seen[0].id, "a:k");
  EXPECT_EQ(rec.seen[0].key, "k");
  // The record was still stored when the walk began; the empty bytes show that it was removed
  // before being handed out.
  EXPECT_EQ(rec.seen[0].bytes, "");
  EXPECT_FALSE(Raw("_a", "k"));
  EXPECT_FALSE(Meta("a:k"));
  // "a:k" was handed once: the restarted walk no longer sees it.
  auto ids = rec.ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a:k"), 1);
  EXPECT_FALSE(HasModified());
}

TEST_P(StoreFixture, RemovedRecordReachesVisitorOnceAndFlushRemovesEntry) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  Recorder first;
  first.then = [&](const Context& ctx, const Recorder::Seen& s) -> Error {
    visitor_->Flush(ctx, s.id);
    return {};
  };
  ASSERT_FALSE(VisitWith(first));
  EXPECT_THAT(first.ids(), ElementsAre("a:k", "lf:k", "u:u"));
  EXPECT_EQ(first.seen[1].bytes, "a:k=A");
  EXPECT_FALSE(HasModified());

  MustUpd([&](const Context& ctx) { return a_->Del(ctx, "k"); });
  EXPECT_TRUE(HasModified());
  Recorder second;
  // The same reaction, but a new Recorder, so the second walk is counted on its own.
  second.then = first.then;
  ASSERT_FALSE(VisitWith(second));
  // a:k and lf:k are gone (handed with empty bytes, then flushed away); the
  // union has no member left either.
  ASSERT_EQ(second.seen.size(), 3u);
  for (auto& s : second.seen) EXPECT_EQ(s.bytes, "") << s.id;
  EXPECT_FALSE(Meta("a:k"));
  EXPECT_FALSE(Meta("lf:k"));
  EXPECT_FALSE(HasModified());
}

TEST_P(StoreFixture, VisitorThatNeverFlushesRemovedRecordsStillEnds) {
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  MustUpd([&](const Context& ctx) { return a_->Del(ctx, "k"); });
  Recorder lazy;  // never flushes
  ASSERT_FALSE(VisitWith(lazy));
  auto ids = lazy.ids();
  // The entry stays dirty because nobody flushes it, so the walk itself has to remember what it
  // has handed out; otherwise it would never end.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a:k"), 1);
  EXPECT_TRUE(HasModified());
}

TEST_P(StoreFixture, FlushRules) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k", "A");
    (void)upgradeMdRc(ctx, "a:k", "lf:k");
    // The record exists, so only the mark goes: both references stay in the entry.
    visitor_->Flush(ctx, "a:k");
    visitor_->Flush(ctx, "a:none");  // no entry: nothing happens
    return {};
  });
  auto md = Meta("a:k");
  EXPECT_FALSE(md->dirty());
  EXPECT_THAT(md->rc(), ElementsAre("$self", "lf:k"));
  EXPECT_FALSE(Meta("a:none"));
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Del(ctx, "k");
    visitor_->Flush(ctx, "a:k");  // the record is gone: the entry goes
    return {};
  });
  EXPECT_FALSE(Meta("a:k"));
}

TEST_P(StoreFixture, FlushClearsTheMarkWhateverTheEntrysFieldOrder) {
  // References in wire form: a tag, a length byte and the text. The length has to match the text,
  // 5 for "$self" and 4 for "lf:k", if either is changed.
  const std::string self = std::string("\x12\x05") + "$self";
  const std::string ref = std::string("\x12\x04") + "lf:k";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The decoder takes the last value of a repeated single field, so where the mark occurs twice,
  // clearing only the first would leave the entry dirty. The explicit lengths matter in the last
  // case, whose zero byte would otherwise end the literal.
  const std::vector<Case> cases = {
      {"as encoded", std::string("\x08\x01", 2) + self + ref + "\x18\x01"},
      {"mark repeated later", std::string("\x08\x01", 2) + self + std::string("\x08\x01", 2) + ref},
      {"mark after the references", self + ref + std::string("\x08\x01\x18\x01", 4)},
      {"mark cleared and set again", std::string("\x08\x01", 2) + self + std::string("\x08\x00\x08\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record has to exist, since Flush drops an entry without one instead of clearing its
    // mark.
    MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
    PutRawMeta("a:k", c.bytes);
    // Makes sure the handmade bytes decode as marked, or the flush would have nothing to prove.
    ASSERT_TRUE(Meta("a:k")->dirty());
    MustUpd([&](const Context& ctx) -> Error {
      visitor_->Flush(ctx, "a:k");
      return {};
    });
    Metadata expected = bytes2Proto(c.bytes).first;
    expected.set_dirty(false);
    auto md = Meta("a:k");
    ASSERT_TRUE(md);
    // Both sides are decoded and encoded again, so the field order that Flush stores doesn't
    // matter here; only the content does.
    EXPECT_EQ(md->SerializeAsString(), expected.SerializeAsString());
  }
  // The usual entry is stored as its encoding.
  PutRawMeta("a:k", cases[0].bytes);
  MustUpd([&](const Context& ctx) -> Error {
    visitor_->Flush(ctx, "a:k");
    return {};
  });
  Metadata cleared = bytes2Proto(cases[0].bytes).first;
  cleared.set_dirty(false);
  // Stricter than the loop: the stored bytes themselves have to equal the encoding.
  EXPECT_EQ(Raw("$meta", "a:k"), cleared.SerializeAsString());
}

TEST_P(StoreFixture, UnclaimedDirtyEntryIsClearedByTheWalk) {
  Metadata md;
  md.set_dirty(true);
  md.add_rc("$self");
  // No registered model has this bucket name, yet the entry counts as modified. If the walk left
  // the mark, HasModified would stay true for good.
  PutRawMeta("retired/model:x", md.SerializeAsString());
  EXPECT_TRUE(HasModified());
  Recorder rec;
  ASSERT_FALSE(VisitWith(rec));
  EXPECT_THAT(rec.seen, IsEmpty());
  EXPECT_FALSE(HasModified());  // the render loop ends
  auto logs = observer_.logs->FilterMessage("没有模型认领的数据，清除修改标记");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].entry.Find("id")->Text(), "retired/model:x");
  EXPECT_THAT(Meta("retired/model:x")->rc(), ElementsAre("$self"));
}

TEST_P(StoreFixture, StrictModeFailsOnUnclaimedEntry) {
  Metadata md;
  // Not dirty on purpose: in strict mode an entry without a model fails the walk even when it
  // isn't modified.
  md.add_rc("$self");
  PutRawMeta("retired/model:x", md.SerializeAsString());
  MustUpd([&](const Context& ctx) { return a_->Set(ctx, "k", "A"); });
  setenv("store_model_use_strict", "true", 1);
  Recorder rec;
  auto err = VisitWith(rec);
  // Environment variables belong to the whole process, so it is removed right after the walk,
  // before later tests could run in strict mode.
  unsetenv("store_model_use_strict");
  EXPECT_EQ(err.message(), "not found model for id: retired/model:x");
  EXPECT_TRUE(Meta("a:k")->dirty());  // rolled back with the session
}

TEST_P(StoreFixture, CallbackErrorLeavesLaterRecordsDirty) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k1", "1");
    return a_->Set(ctx, "k2", "2");
  });
  Recorder failing;
  failing.then = [&](const Context& ctx, const Recorder::Seen& s) -> Error {
    // Flushes before failing, so the check on "a:k1" can show that the rollback also undoes a
    // flush already made.
    visitor_->Flush(ctx, s.id);
    return Error::Plain("render failed");
  };
  EXPECT_EQ(VisitWith(failing).message(), "render failed");
  EXPECT_EQ(failing.seen.size(), 1u);
  EXPECT_TRUE(Meta("a:k1")->dirty());  // the flush went with the rollback
  EXPECT_TRUE(Meta("a:k2")->dirty());
}

TEST_P(StoreFixture, UndecodableMetadataIsAFatalStopThatRollsBack) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "bad", "B", {NoMark()});  // the record exists: Flush decodes its entry
    return a_->Set(ctx, "k", "A");
  });
  // The length byte announces more than the single byte that follows, so decoding fails.
  PutRawMeta("a:bad", std::string("\x12\x09" "x", 3));
  Recorder rec;
  EXPECT_THROW((void)Upd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k", "changed");
    return visitor_->Visit(ctx, rec);
  }),
               logkit::PanicError);
  // The write of "changed" came before the fatal stop in the same session, so the old value shows
  // that the unwinding rolled it back.
  EXPECT_EQ(Raw("_a", "k"), "A");
  EXPECT_THROW(HasModified(), logkit::PanicError);
  EXPECT_THROW((void)Upd([&](const Context& ctx) -> Error {
    visitor_->Flush(ctx, "a:bad");
    return {};
  }),
               logkit::PanicError);
  EXPECT_THROW((void)Upd([&](const Context& ctx) { return upgradeMdRc(ctx, "a:bad", "x:y"); }), logkit::PanicError);
  MustUpd([&](const Context& ctx) -> Error {
    // Here the same bad entry comes back as an ordinary error, so the session ends normally.
    EXPECT_TRUE(CheckMetadata(ctx));
    return {};
  });
}

TEST_P(StoreFixture, PropagationOfUnknownIdTouchesNothing) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)w_->Set(ctx, "k", "W");
    return {};
  });
  EXPECT_THAT(MetaIDs(), ElementsAre("w:k"));
}

// Maps an input id to the keys listed (comma-separated) in the record of
// "alias" under the id's key part: a trigger key that reads a record.
class AliasTriggerKey : public TriggerKey {
 public:
  // Shares the model, which has to be registered and built as well, because Compose reads through
  // it.
  explicit AliasTriggerKey(std::shared_ptr<UnitModel> alias) : alias_(std::move(alias)) {}
  std::vector<std::string> Compose(const Context& ctx, std::string_view id) override {
    // Only the key part counts, so "src:k" and "alias:k" lead to the same alias record and the
    // same derived keys.
    std::string key(decomposeMetadataID(id).second);
    auto rec = alias_->Get(ctx, key);
    // Without an alias record the key stands for itself, as with the default trigger key.
    if (!rec.ok()) return {key};
    std::vector<std::string> out;
    std::string_view rest = *rec;
    // For "x,y" the first round takes "x" and leaves "y"; the second finds no comma, takes "y" and
    // empties the rest. The views point into `rec`, which therefore has to outlive the loop.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      out.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  }
  // Not the reverse of Compose: a change of "src:k" may concern "d:x", but "d:x" still reads its
  // inputs under "x".
  std::string Decompose(const Context&, std::string_view key) override { return std::string(key); }
  // True only for ids in the alias bucket, since Compose reads no other. For a write to "src" the
  // engine may rely on the keys being the same before and after.
  bool ComposeReads(std::string_view id) const override {
    return decomposeMetadataID(id).first == alias_->Key.selfName();
  }

 private:
  std::shared_ptr<UnitModel> alias_;
};

// A write marks the derived records of the keys its propagation finds both
// before and after the record changed, also when the change is of a record
// that the trigger key reads or of the bucket whose key space it lists.
TEST_P(StoreFixture, WriteMarksDerivedKeysFoundBeforeAndAfterIt) {
  auto src = NewUnit(NewHalfID("src"));
  auto alias = NewUnit(NewHalfID("alias"));
  // A full and a half identity may share the bucket "_space", as their registered ids differ; a
  // write of "space:one" adds the key "one" to the key space that "ls" follows.
  auto one = NewUnit(NewFullID("space:one"));
  auto space = NewUnit(NewHalfID("space"));
  auto viaAlias = NewJoined(NewHalfID("d"), src, {alias});
  viaAlias->TriggerKey = std::make_shared<AliasTriggerKey>(alias);
  // Every key of "space" follows the full record "space:one", which shares
  // the bucket of that key space.
  auto listed = NewJoined(NewHalfID("ls"), space, {one});
  TriggerBuilder tb;
  for (auto& m : {src, alias, one, space}) tb.AddUnitModel(m);
  tb.AddLeadingFollowerModel(viaAlias);
  tb.AddLeadingFollowerModel(listed);
  auto visitor = tb.BuildVisitor();

  // The first case needs an alias that maps k to x alone, so that its write changes what the
  // trigger key returns.
  MustUpd([&](const Context& ctx) -> Error {
    if (auto err = alias->Set(ctx, "k", "x"); err) return err;
    return space->Set(ctx, "s", "S");
  });
  Recorder flushAll;
  flushAll.then = [&](const Context& ctx, const Recorder::Seen& s) -> Error {
    visitor->Flush(ctx, s.id);
    return {};
  };
  ASSERT_FALSE(Upd([&](const Context& ctx) { return visitor->Visit(ctx, flushAll); }));

  struct Case {
    std::string name;
    std::function<Error(const Context&)> write;
    std::vector<std::string> dirty;
  };
  // The cases run in order on one store: the second reaches d:y only because the first left "x,y"
  // in the alias record. In the third, "ls:s" is there before the write, and the key "one" exists
  // only after it.
  const std::vector<Case> cases = {
      {"record the trigger key reads", [&](const Context& ctx) { return alias->Set(ctx, "k", "x,y"); },
       {"d:x", "d:y"}},
      {"input the trigger key does not read", [&](const Context& ctx) { return src->Set(ctx, "k", "K"); },
       {"d:x", "d:y"}},
      {"record in the listed bucket", [&](const Context& ctx) { return one->Set(ctx, "", "O"); },
       {"ls:one", "ls:s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustUpd(c.write);
    for (const auto& id : c.dirty) {
      auto md = Meta(id);
      ASSERT_TRUE(md) << id;
      EXPECT_TRUE(md->dirty()) << id;
    }
    // Clears the marks between cases, so each one sees only those of its own write.
    Recorder again;
    again.then = flushAll.then;
    ASSERT_FALSE(Upd([&](const Context& ctx) { return visitor->Visit(ctx, again); }));
  }
}

TEST_P(StoreFixture, GetSortedAgreesWithGet) {
  MustUpd([&](const Context& ctx) -> Error {
    (void)a_->Set(ctx, "k1", "1");
    (void)a_->Set(ctx, "k3", "3");
    (void)a_->Set(ctx, "k4", "");
    // Thirty records, so "m12" to "m39" is further than the four single steps the cursor takes: it
    // moves on to "m16" and then searches.
    for (int i = 10; i < 40; ++i) (void)a_->Set(ctx, "m" + std::to_string(i), std::to_string(i));
    // In byte order, as the single walk needs; otherwise each key would be read by its own Get.
    // The list covers a key before the first record (k0), a gap (k2), an empty value (k4) and one
    // past the end (z).
    std::vector<std::string_view> keys = {"k0", "k1", "k2", "k3", "k4", "m12", "m39", "z"};
    std::vector<std::string> got;
    EXPECT_FALSE(a_->GetSorted(ctx, keys, [&](size_t i, Result<std::string_view> r) -> Error {
      auto want = a_->Get(ctx, keys[i]);
      EXPECT_EQ(r.ok(), want.ok()) << keys[i];
      if (r.ok() && want.ok()) {
        EXPECT_EQ(*r, *want);
      }
      if (!r.ok()) {
        EXPECT_TRUE(global::IsResourceNotFound(r.error()));
      }
      // Copied, because the view holds only during the call; "-" stands for a record not found.
      got.push_back(r.ok() ? std::string(*r) : "-");
      return {};
    }));
    EXPECT_THAT(got, ElementsAre("-", "1", "-", "3", "-", "12", "39", "-"));
    // An error of the callback ends the reads.
    int calls = 0;
    auto err = a_->GetSorted(ctx, keys, [&](size_t, Result<std::string_view>) -> Error {
      ++calls;
      return Error::Plain("stop");
    });
    EXPECT_EQ(err.message(), "stop");
    // The error on the first key, although that key has no record, ends the reads: the callback
    // also runs for missing records.
    EXPECT_EQ(calls, 1);
    return {};
  });
}

TEST_P(StoreFixture, HasModifiedNeedsAWriteSession) {
  // The error becomes the result of the read-only session, so it can be examined outside it.
  auto err = sessions::View(ctx_, [&](const Context& ctx) { return visitor_->HasModified(ctx).error(); });
  EXPECT_TRUE(kv::IsTxNotWritable(err));
}

}  // namespace
}  // namespace storemodel
