// The dependency table, the propagation of changes and the walks of "$meta".
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "common/logkit/logkit.h"
#include "internal/data/storemodel/internal.h"
#include "internal/data/storemodel/storemodel.h"
#include "internal/global/errors.h"
#include "internal/sessions/sessions.h"
#include "pkg/xenv/xenv.h"

namespace storemodel {

namespace {

constexpr int kMaxWaves = 1024;
constexpr const char* kStrictSwitch = "store_model_use_strict";

Metadata MustDecode(std::string_view id, std::string_view bytes) {
  auto [md, ok] = bytes2Proto(bytes);
  if (!ok) internal::UnmarshalStop(id);
  return md;
}

// The last record the walk read successfully in this transaction. When the
// visitor flushes that id before anything else was written, reading it again
// would find it again and change nothing (its references are already
// recorded), so Flush can skip the read. Derived and whole-bucket records are
// the expensive ones to compose twice.
struct ReadMemo {
  std::string id;
  uint64_t writes = 0;
  std::optional<kv::Bucket> meta;  // "$meta" of the transaction, once opened
  std::string entry;               // Flush's copy of the entry it clears
};
constexpr std::string_view kReadMemo = "storemodel.read";

ReadMemo& MemoOf(kv::Txn& tx) {
  auto& slot = tx.Scratch(kReadMemo);
  if (!slot) slot = std::make_shared<ReadMemo>();
  return *static_cast<ReadMemo*>(slot.get());
}

// The walks of a whole key space (a single record feeding records of many
// keys) that this transaction has done in full, each with the number of the
// transaction's writes not made by touches when it ended. While that number
// stays the same, the walk would read the same keys, compose the same ids
// (a trigger key's Compose reads records, never metadata) and touch entries
// that are still as the first walk left them: a touch never removes a mark.
// A node order writes several single records that feed the same records of
// every site.
struct ListingMemo {
  std::map<const void*, uint64_t> done;  // by dependant
};
constexpr std::string_view kListingMemo = "storemodel.listing";

ListingMemo& ListingMemoOf(kv::Txn& tx) {
  auto& slot = tx.Scratch(kListingMemo);
  if (!slot) slot = std::make_shared<ListingMemo>();
  return *static_cast<ListingMemo*>(slot.get());
}

uint64_t OtherWrites(kv::Txn& tx) { return tx.writes() - internal::TouchWrites(tx); }

struct Dependant {
  GenericID ID;
  std::string uniq;  // ID.uniqID()
  std::shared_ptr<storemodel::TriggerKey> triggerKey;
  TouchFunc touch;
  GenericModel* model;
};

struct QueueEntry {
  GenericID id;
  std::string uniq;  // id.uniqID()
  std::vector<std::shared_ptr<Dependant>> deps;
};

class trigger : public Visitor {
 public:
  std::vector<QueueEntry> queue;
  std::vector<std::shared_ptr<GenericModel>> modelQueue;
  // Whether some derived model is itself an input of another (then a
  // propagation runs further waves).
  bool chained = false;

  // The first model of modelQueue that claims `id`: looked up by the id
  // (full identities) and by its bucket part (half identities).
  GenericModel* modelOf(std::string_view id) const {
    size_t best = modelQueue.size();
    if (auto it = byFull_.find(id); it != byFull_.end()) best = it->second;
    if (auto it = byHalf_.find(decomposeMetadataID(id).first); it != byHalf_.end()) best = std::min(best, it->second);
    return best < modelQueue.size() ? modelQueue[best].get() : nullptr;
  }
  void indexModels() {
    for (size_t i = 0; i < modelQueue.size(); ++i) {
      const GenericID& key = modelQueue[i]->ID();
      (key.isFull() ? byFull_ : byHalf_).try_emplace(key.text(), i);
    }
    for (size_t i = 0; i < queue.size(); ++i) {
      auto& named = queue[i].id.isFull() ? inputFull_ : inputHalf_;
      if (!FindIdentity(named, queue[i].id.text())) named.push_back({queue[i].id.text(), i});
    }
  }

  // The entries of `queue` whose identity claims `id`, in queue order: the
  // full identity that is the id and the half one of its bucket part.
  struct Inputs {
    std::array<const QueueEntry*, 2> at{};
    size_t n = 0;
  };
  Inputs inputsOf(std::string_view id) const {
    Inputs out;
    const size_t* full = FindIdentity(inputFull_, id);
    const size_t* half = FindIdentity(inputHalf_, decomposeMetadataID(id).first);
    if (full) out.at[out.n++] = &queue[*full];
    if (half) out.at[out.n++] = &queue[*half];
    if (full && half && *full > *half) std::swap(out.at[0], out.at[1]);
    return out;
  }

  // The propagation of a write or delete of the record `id`. `again`: the
  // same write's second propagation (after the record changed); a
  // dependant whose keys do not depend on that record (its trigger key does
  // not read it, and any key space it lists is another bucket) would touch
  // exactly what the first one touched, and a touch done twice changes
  // nothing, so it is skipped.
  void modified1(const Context& ctx, std::string_view id, bool again = false) {
    const Inputs first = inputsOf(id);
    if (first.n == 0) return;
    std::span<const QueueEntry* const> selected(first.at.data(), first.n);
    std::vector<const QueueEntry*> next;  // the entries of a later wave
    const std::string_view written = decomposeMetadataID(id).first;
    std::set<std::string_view> touched;
    for (int wave = 0; wave < kMaxWaves; ++wave) {
      for (const QueueEntry* e : selected) {
        for (const auto& d : e->deps) {
          if (chained) touched.insert(d->uniq);
          // A single record feeding records of many keys: every key of the
          // derived model's key space.
          const bool listing = e->id.isFull() && !d->model->_id().isFull();
          if (again && !d->triggerKey->ComposeReads(id) && !(listing && d->model->_id().selfName() == written))
            continue;
          bool touchFailed = false;
          auto touchFrom = [&](std::string_view sid) {
            for (const auto& k : d->triggerKey->Compose(ctx, sid))
              if (d->touch(ctx, k)) touchFailed = true;
          };
          if (listing) {
            kv::Txn& tx = sessions::GetBblotTx(ctx);
            ListingMemo& memo = ListingMemoOf(tx);
            if (auto it = memo.done.find(d.get()); it != memo.done.end() && it->second == OtherWrites(tx)) continue;
            if (auto keys = openBucketKeys(ctx, d->model->_id()); keys.ok()) {
              for (const auto& k : *keys) touchFrom(d->ID.ID(k));
              if (touchFailed) {
                memo.done.erase(d.get());
              } else {
                memo.done.insert_or_assign(d.get(), OtherWrites(tx));
              }
              continue;
            }
          }
          touchFrom(id);
        }
      }
      // Only a derived model can be selected anew, and only when one is an
      // input.
      if (!chained) return;
      next.clear();
      for (const auto& e : queue)
        if (touched.contains(e.uniq)) next.push_back(&e);
      if (next.empty()) return;
      selected = next;
    }
  }

  void modified2(const Context& ctx, std::string_view id) { modified1(ctx, id, true); }

  void Flush(const Context& ctx, std::string_view id) override {
    kv::Txn& tx = sessions::GetBblotTx(ctx);
    ReadMemo& memo = MemoOf(tx);
    // "$meta" is never removed: its handle serves the whole transaction.
    if (!memo.meta) {
      auto opened = openMetaBucket(ctx);
      if (!opened.ok()) return;
      memo.meta = *opened;
    }
    const kv::Bucket& meta = *memo.meta;
    auto v = meta.Get(id);
    if (!v.ok() || !*v || (*v)->empty()) return;
    // A copy: the engine's view of the entry would be overwritten by the
    // write it is handed to.
    memo.entry.assign(**v);
    const std::string_view bytes = memo.entry;
    bool knownToExist = memo.id == id && memo.writes == tx.writes();
    if (GenericModel* model = modelOf(id); model && !knownToExist) {
      auto rec = model->walkGet(ctx, model->ID().takeKey(id));
      if (!rec.ok()) {
        if (global::IsResourceNotFound(rec.error())) (void)internal::DeleteMeta(ctx, meta, id);
        return;
      }
    }
    // As written, an entry begins with its mark (field 1, true): without
    // those two bytes it is the entry with the mark cleared, as it would be
    // encoded, unless a later field 1 follows.
    if (bytes.starts_with(std::string_view("\x08\x01", 2))) {
      std::string_view rest = bytes.substr(2);
      if (!(ClassifyMetadata(rest) & (kMetaBad | kMetaDirty))) {
        (void)internal::PutMeta(ctx, meta, id, rest);
        return;
      }
    }
    Metadata md = MustDecode(id, bytes);
    md.set_dirty(false);
    std::string out = proto2Bytes(md);
    if (out == bytes) return;
    (void)internal::PutMeta(ctx, meta, id, out);
  }

  Result<bool> HasModified(const Context& ctx) override {
    auto meta = openMetaBucket(ctx);
    if (!meta.ok()) return meta.error();
    kv::Txn& tx = sessions::GetBblotTx(ctx);
    if (tx.HasIndex(kMetaBucket)) {
      auto first = tx.NextIndexed(kMetaBucket, "", true, kMetaDirty | kMetaBad);
      if (!first) return false;
      auto v = meta->Get(first->first);
      if (!v.ok()) return v.error();
      return !isClear(v->value_or(std::string_view()));
    }
    bool dirty = false;
    static const Error kStop = Error::Plain("stop");
    auto err = meta->ForEach([&](std::string_view, std::string_view v) -> Error {
      if (isClear(v)) return {};
      dirty = true;
      return kStop;
    });
    if (err && !dirty) return err;
    return dirty;
  }

  Error Visit(const Context& ctx, StoreVisit& visitor) override { return _visit(ctx, visitor, true); }
  Error VisitAll(const Context& ctx, StoreVisit& visitor) override { return _visit(ctx, visitor, false); }

 private:
  std::map<std::string, size_t, std::less<>> byFull_, byHalf_;
  // Queue entries by identity: a handful each, searched on every write.
  struct Identity {
    std::string text;
    size_t index;
  };
  std::vector<Identity> inputFull_, inputHalf_;
  static const size_t* FindIdentity(const std::vector<Identity>& all, std::string_view text) {
    for (const auto& i : all)
      if (i.text.size() == text.size() && i.text == text) return &i.index;
    return nullptr;
  }

  struct Collected {
    std::string id;
    bool dirty;
    GenericModel* model;
  };

  Error _visit(const Context& ctx, StoreVisit& visitor, bool onlyModified) {
    // Records handed to the visitor as removed during this call; a visitor
    // that does not flush them must not make the walk restart for ever.
    std::unordered_set<std::string> handedRemoved;
    while (true) {
      auto meta = openMetaBucket(ctx);
      if (!meta.ok()) return meta.error();
      kv::Txn& tx = sessions::GetBblotTx(ctx);
      bool strict = xenv::Bool(kStrictSwitch);
      // A modified walk needs only the entries that are dirty, unreferenced
      // or undecodable; the store keeps those in an index. The strict mode
      // must see every entry (it fails on any unclaimed id).
      bool indexed = onlyModified && !strict && tx.HasIndex(kMetaBucket);

      std::vector<std::string> deleted;
      std::unordered_set<std::string> deletedSet;
      std::vector<Collected> collected;
      // The ids collected, kept from the second listing on: one listing
      // meets each id once (in increasing order).
      std::unordered_set<std::string> collectedSet;
      bool relisting = false;
      while (true) {
        bool deletedAny = false;
        std::string at;
        bool inclusive = true;
        while (true) {
          std::string id;
          uint32_t shape;  // ClassifyMetadata of the entry
          if (indexed) {
            // The index holds each entry's ClassifyMetadata as it stands.
            auto next = tx.NextIndexed(kMetaBucket, at, inclusive, kMetaDirty | kMetaRecyclable | kMetaBad);
            if (!next) break;
            id = std::move(next->first);
            shape = next->second;
          } else {
            auto next = meta->Seek(at, inclusive);
            if (!next) break;
            id = std::string(next->first);
            shape = ClassifyMetadata(next->second);
          }
          if (shape & kMetaBad) internal::UnmarshalStop(id);
          at = id;
          inclusive = false;

          GenericModel* model = modelOf(id);
          if (!model) {
            if (strict) return Error::Plain(fmt::format("not found model for id: {}", id));
            if (shape & kMetaDirty) {
              // Left by a model that is no longer registered: nothing will
              // ever visit or flush it, and a caller that renders until
              // nothing is modified would never finish.
              logkit::L().Warn("没有模型认领的数据，清除修改标记", logkit::String("id", id));
              auto v = meta->Get(id);
              if (!v.ok()) return v.error();
              Metadata md = MustDecode(id, v->value_or(std::string_view()));
              md.set_dirty(false);
              if (auto err = internal::PutMeta(ctx, *meta, id, proto2Bytes(md)); err) return err;
            }
            continue;
          }
          if ((shape & kMetaRecyclable) && (deletedSet.empty() || !deletedSet.contains(id))) {
            logkit::L().Info("删除没有使用的数据", logkit::String("id", id));
            if (auto err = model->del(ctx, model->ID().takeKey(id)); err) return err;
            deleted.push_back(id);
            deletedSet.insert(id);
            deletedAny = true;
          }
          if (!relisting || collectedSet.insert(id).second)
            collected.push_back({std::move(id), (shape & kMetaDirty) != 0, model});
        }
        if (!deletedAny) break;
        if (!relisting) {
          for (const auto& c : collected) collectedSet.insert(c.id);
          relisting = true;
        }
      }

      meta = openMetaBucket(ctx);
      if (!meta.ok()) return meta.error();
      for (const auto& id : deleted) {
        if (auto err = internal::DeleteMeta(ctx, *meta, id); err) return err;
      }

      bool restart = false;
      for (const auto& c : collected) {
        if (onlyModified && !c.dirty) continue;
        std::string key = c.model->ID().takeKey(c.id);
        if (handedRemoved.contains(c.id)) {
          logkit::L().Warn("已删除的数据没有被清除修改标记", logkit::String("id", c.id));
          continue;
        }
        auto rec = c.model->walkGet(ctx, key);
        std::string bytes;
        if (!rec.ok()) {
          if (!global::IsResourceNotFound(rec.error())) return rec.error();
          if (auto err = c.model->del(ctx, key); err) return err;
          restart = true;
          handedRemoved.insert(c.id);
        } else {
          bytes = std::move(*rec);
          ReadMemo& memo = MemoOf(tx);
          memo.id = c.id;
          memo.writes = tx.writes();
        }
        if (auto err = visitor.View(ctx, c.id, key, bytes); err) return err;
      }
      if (!restart) return {};
    }
  }
};

}  // namespace

void TriggerBuilder::Register(const GenericID& key) {
  std::string name = key.uniqID();
  for (const auto& n : names_)
    if (n == name) throw logkit::PanicError("重复的id");
  names_.push_back(std::move(name));
}

void TriggerBuilder::AddUnitModel(std::shared_ptr<UnitModel> model) {
  Register(model->Key);
  units_.push_back(std::move(model));
}

void TriggerBuilder::AddLeadingFollowerModel(std::shared_ptr<LeadingFollowerModel> model) {
  Register(model->Key);
  leading_.push_back(std::move(model));
}

void TriggerBuilder::AddUnionModel(std::shared_ptr<UnionModel> model) {
  Register(model->Key);
  unions_.push_back(std::move(model));
}

std::shared_ptr<Visitor> TriggerBuilder::BuildVisitor() {
  for (auto& m : units_) {
    m->openBucket = bucket(m->Key);
    m->readonlyOpenBucket = bucketReadonly(m->Key);
    m->delBucket = buildDelBucket(m->Key);
    if (!m->TakeBucket) m->TakeBucket = dftTakeBucket;
  }
  for (auto& m : units_) m->_touch = buildTouch(m.get(), m->EnabledFlush, m->Hold);

  auto t = std::make_shared<trigger>();
  // The models keep plain pointers to the trigger: both live for the
  // process (the visitor is built once, at initialisation).
  trigger* raw = t.get();
  for (auto& m : units_) {
    m->modifyingCallback1 = [raw](const Context& ctx, std::string_view id) { raw->modified1(ctx, id); };
    m->modifyingCallback2 = [raw](const Context& ctx, std::string_view id) { raw->modified2(ctx, id); };
  }

  std::vector<std::shared_ptr<Dependant>> made;
  auto insertTouch = [&](GenericModel* derived, const std::shared_ptr<storemodel::TriggerKey>& tk,
                         const std::vector<GenericModel*>& inputs) {
    for (GenericModel* in : inputs) {
      QueueEntry* entry = nullptr;
      for (auto& e : t->queue)
        if (e.uniq == in->ID().uniqID()) entry = &e;
      if (!entry) {
        t->queue.push_back(QueueEntry{in->ID(), in->ID().uniqID(), {}});
        entry = &t->queue.back();
      }
      std::shared_ptr<Dependant> dep;
      for (auto& d : made)
        if (d->uniq == derived->ID().uniqID()) dep = d;
      if (!dep) {
        dep = std::make_shared<Dependant>(
            Dependant{derived->ID(), derived->ID().uniqID(), tk, derived->touch(), derived});
        made.push_back(dep);
      }
      entry->deps.push_back(dep);
    }
  };

  for (auto& m : leading_) {
    m->_touch = buildTouch(m.get(), m->HasFlush, m->Hold);
    if (!m->TriggerKey) m->TriggerKey = dftTriggerKey();
    std::vector<GenericModel*> inputs{m->Leading.get()};
    for (auto& f : m->Followers) inputs.push_back(f.get());
    insertTouch(m.get(), m->TriggerKey, inputs);
  }
  for (auto& m : unions_) {
    m->_touch = buildTouch(m.get(), m->HasFlush, m->Hold);
    if (!m->TriggerKey) m->TriggerKey = dftTriggerKey();
    if (m->MainKey.empty()) m->MainKey = m->Key;
    std::vector<GenericModel*> inputs;
    for (auto& in : m->Members) inputs.push_back(in.get());
    insertTouch(m.get(), m->TriggerKey, inputs);
  }

  for (auto& m : units_) t->modelQueue.push_back(m);
  for (auto& m : unions_) t->modelQueue.push_back(m);
  for (auto& m : leading_) t->modelQueue.push_back(m);
  t->indexModels();
  for (const auto& d : made)
    for (const auto& e : t->queue)
      if (e.uniq == d->uniq) t->chained = true;
  return t;
}

}  // namespace storemodel
