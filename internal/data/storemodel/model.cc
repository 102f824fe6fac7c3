// The three model kinds: reads, writes and deletes, and the references that
// derived reads leave in the metadata of their inputs.
#include <optional>

#include "common/logkit/logkit.h"
#include "internal/data/storemodel/internal.h"
#include "internal/data/storemodel/storemodel.h"
#include "internal/global/errors.h"

namespace storemodel {

namespace {

class DefaultTriggerKey : public TriggerKey {
 public:
  std::vector<std::string> Compose(const Context&, std::string_view id) override {
    auto pos = id.find(':');
    return {std::string(pos == std::string_view::npos ? id : id.substr(pos + 1))};
  }
  std::string Decompose(const Context&, std::string_view key) override { return std::string(key); }
  bool ComposeReads(std::string_view) const override { return false; }
};

// What a listing of "$meta" found for one input entry.
struct MetaState {
  bool empty;  // zero-length entry: counts as no metadata
  bool holds;  // already refers to the derived record
};

// Reads the inputs of one derived record into its composer, recording in
// each input's metadata that the derived record refers to it.
// `inputKey`: the trigger key's Decompose of `key` (the caller may have it
// already).
Error _modelGetWithTriggerKey(const Context& ctx, const GenericModel& derived, ApplyData& composer,
                              std::string_view inputKey, const std::vector<std::shared_ptr<GenericModel>>& inputs) {
  // "$meta" opened once for every input read below (once it exists, writes
  // to it leave it open).
  std::optional<kv::Bucket> metaRead;
  for (const auto& in : inputs) {
    const GenericID& inID = in->ID();
    // The keys to read, with what the listing already learnt of the input's
    // metadata entry (a half identity's ids are one run of "$meta"; the
    // reference of a full derived record is its own id whatever the key).
    // Keys are kept in one buffer (a listing may hold one per site).
    std::string keyText;
    std::vector<std::pair<std::pair<size_t, size_t>, std::optional<MetaState>>> keys;
    auto addKey = [&](std::string_view k, std::optional<MetaState> state) {
      keys.push_back({{keyText.size(), k.size()}, state});
      keyText.append(k);
    };
    auto keyAt = [&](size_t i) { return std::string_view(keyText).substr(keys[i].first.first, keys[i].first.second); };
    bool listed = false;
    if (derived.ID().isFull() && !inID.isFull()) {
      if (auto meta = openReadonlyMetaBucket(ctx); meta.ok()) {
        std::string prefix = inID.text() + ":";
        const std::string ref = derived.ID().ID("");
        auto err = meta->ForEachPrefix(prefix, [&](std::string_view id, std::string_view v) -> Error {
          addKey(id.substr(prefix.size()), MetaState{v.empty(), !v.empty() && internal::rcHolds(v, ref)});
          return {};
        });
        listed = !err;
        if (err) {
          keys.clear();
          keyText.clear();
        }
      }
    } else if (derived.ID().isFull()) {
      if (auto ks = keysWithGenericID(ctx, inID); ks.ok()) {
        for (auto& k : *ks) addKey(k, std::nullopt);
        listed = true;
      }
    }
    if (!listed) addKey(inputKey, std::nullopt);

    auto consume = [&](std::string_view k, const std::optional<MetaState>& metaValue,
                       Result<std::string_view> rec) -> Error {
      if (!rec.ok()) {
        if (global::IsResourceNotFound(rec.error())) return {};
        return rec.error();
      }
      std::string mid = inID.ID(k);
      std::string ref = derived.ID().ID(k);
      if (metaValue) {
        // Listed a moment ago and not written since (reading an input
        // writes nothing): the entry as it stands.
        if (metaValue->empty) return {};
        if (!metaValue->holds) {
          if (auto err = upgradeMdRc(ctx, mid, ref); err) return err;
        }
      } else {
        // One read of the entry: whether it exists, and whether it holds
        // the reference already (most reads find it there).
        if (!metaRead) {
          auto meta = openReadonlyMetaBucket(ctx);
          if (!meta.ok()) {
            if (global::IsResourceNotFound(meta.error())) return {};
            return meta.error();
          }
          metaRead = *meta;
        }
        auto entry = metaRead->Get(mid);
        if (!entry.ok()) return entry.error();
        if (!*entry || (*entry)->empty()) return {};
        if (!internal::rcHolds(**entry, ref)) {
          if (auto err = upgradeMdRc(ctx, mid, ref); err) return err;
        }
      }
      return composer.Apply(mid, *rec);
    };
    auto* unit = dynamic_cast<UnitModel*>(in.get());
    if (unit && !inID.isFull() && keys.size() > 1) {
      // Many records of one bucket, keys in byte order (the listing of
      // "$meta"): read them in one walk.
      std::vector<std::string_view> sorted;
      sorted.reserve(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) sorted.push_back(keyAt(i));
      if (auto err = unit->GetSorted(ctx, sorted, [&](size_t i, Result<std::string_view> rec) {
            return consume(sorted[i], keys[i].second, std::move(rec));
          });
          err)
        return err;
      continue;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string k = inID.isFull() ? inID.takeKey(inID.ID(keyAt(i))) : std::string(keyAt(i));
      auto rec = in->Get(ctx, k);
      Error err = rec.ok() ? consume(k, keys[i].second, std::string_view(*rec))
                           : consume(k, keys[i].second, rec.error());
      if (err) return err;
    }
  }
  return {};
}

std::vector<GenericModel*> Raw(const std::vector<std::shared_ptr<GenericModel>>& models) {
  std::vector<GenericModel*> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(m.get());
  return out;
}

}  // namespace

Error applyInputs(const Context& ctx, const triggerKeyModel& derived, ApplyData& composer, std::string_view key,
                  const std::vector<std::shared_ptr<GenericModel>>& inputs) {
  return _modelGetWithTriggerKey(ctx, derived, composer, derived.triggerKey()->Decompose(ctx, key), inputs);
}

std::shared_ptr<TriggerKey> dftTriggerKey() {
  static const std::shared_ptr<TriggerKey> tk = std::make_shared<DefaultTriggerKey>();
  return tk;
}

SetOpt NoMark() {
  return [](SetOption& o) { o.Mark = false; };
}

// ---------------------------------------------------------------------------
// UnitModel

std::string UnitModel::_key(std::string_view key) const {
  if (key.empty() && Key.isFull()) return Key.takeKey(Key.ID(key));
  return std::string(key);
}

Result<std::string> UnitModel::Get(const Context& ctx, std::string_view key) {
  auto b = readonlyOpenBucket(ctx);
  if (!b.ok()) return b.error();
  auto rec = TakeBucket(*b, key);
  if (!rec.ok() && global::IsResourceNotFound(rec.error())) {
    auto log = logkit::L();
    if (log.Enabled(logkit::Level::kDebug)) log.Debug("key 不存在", logkit::String("id", Key.ID(key)));
  }
  return rec;
}

Error UnitModel::GetSorted(const Context& ctx, const std::vector<std::string_view>& keys,
                           const std::function<Error(size_t, Result<std::string_view>)>& each) {
  auto* reader = TakeBucket.target<Result<std::string> (*)(const kv::Bucket&, std::string_view)>();
  bool walk = reader && *reader == &dftTakeBucket && std::is_sorted(keys.begin(), keys.end());
  if (!walk) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto rec = Get(ctx, keys[i]);
      Error err = rec.ok() ? each(i, std::string_view(*rec)) : each(i, rec.error());
      if (err) return err;
    }
    return {};
  }
  auto b = readonlyOpenBucket(ctx);
  if (!b.ok()) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (auto err = each(i, b.error()); err) return err;
    return {};
  }
  // One cursor over the bucket, moving forward with the keys: a few steps
  // forward, or a search when the next key is further away.
  kv::Cursor cursor(*b);
  auto log = logkit::L();
  auto at = keys.empty() ? std::nullopt : cursor.Seek(keys.front());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view key = keys[i];
    for (int steps = 0; at && at->first < key; ++steps) at = steps < 4 ? cursor.Next() : cursor.Seek(key);
    Error err;
    if (at && at->first == key && !at->second.empty()) {
      err = each(i, at->second);
    } else {
      if (log.Enabled(logkit::Level::kDebug)) log.Debug("key 不存在", logkit::String("id", Key.ID(key)));
      err = each(i, global::ResourceNotFound());
    }
    if (err) return err;
  }
  return {};
}

Result<std::vector<std::string>> UnitModel::GetAll(const Context& ctx) {
  std::vector<std::string> out;
  if (Key.isFull()) {
    auto rec = Get(ctx, "");
    if (!rec.ok()) return rec.error();
    out.push_back(std::move(*rec));
    return out;
  }
  auto keys = keysWithGenericID(ctx, Key);
  if (!keys.ok()) return keys.error();
  for (const auto& k : *keys) {
    auto rec = Get(ctx, k);
    if (!rec.ok()) {
      if (global::IsResourceNotFound(rec.error())) continue;
      return rec.error();
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

Error UnitModel::Set(const Context& ctx, std::string_view key, std::string_view bytes,
                     const std::vector<SetOpt>& opts) {
  SetOption o;
  for (const auto& opt : opts) opt(o);
  auto b = openBucket(ctx);
  if (!b.ok()) return b.error();
  std::string k = _key(key);
  if (!o.Mark) return b->Put(k, bytes);
  std::string id = Key.ID(key);
  // A record written again with the bytes it holds (a replay of stored
  // orders writes little else) changes nothing, so the propagation after
  // the write would touch exactly what the one before it touched. The
  // marks are still made: they ask for the records to be looked at again.
  auto stored = b->Get(k);
  if (!stored.ok()) return stored.error();
  const bool same = *stored && **stored == bytes;
  modifyingCallback1(ctx, id);
  if (!same) {
    if (auto err = b->Put(k, bytes); err) return err;
    modifyingCallback2(ctx, id);
  }
  return _touch(ctx, k);
}

Error UnitModel::Del(const Context& ctx, std::string_view key) {
  auto b = openBucket(ctx);
  if (!b.ok()) return b.error();
  std::string id = Key.ID(key);
  std::string k = _key(key);
  // As in Set: removing a record that is not there changes nothing.
  auto stored = b->Get(k);
  if (!stored.ok()) return stored.error();
  modifyingCallback1(ctx, id);
  if (*stored) {
    if (auto err = b->Delete(k); err) return err;
    modifyingCallback2(ctx, id);
  }
  return _touch(ctx, k);
}

Error UnitModel::del(const Context& ctx, std::string_view key) {
  auto b = openBucket(ctx);
  if (!b.ok()) return b.error();
  return b->Delete(_key(key));
}

Error UnitModel::DelAll(const Context& ctx) {
  auto keys = keysWithGenericID(ctx, Key);
  if (!keys.ok()) return keys.error();
  for (const auto& k : *keys) {
    if (auto err = _touch(ctx, _key(k)); err) return err;
  }
  return delBucket(ctx);
}

// ---------------------------------------------------------------------------
// Derived models

Result<std::string> LeadingFollowerModel::Get(const Context& ctx, std::string_view key) {
  auto composer = Compose();
  std::string leadingKey = TriggerKey->Decompose(ctx, key);
  auto rec = Leading->Get(ctx, leadingKey);
  if (!rec.ok()) {
    if (global::IsResourceNotFound(rec.error())) {
      if (auto err = del(ctx, leadingKey); err) return err;
    }
    return rec.error();
  }
  std::string leadingID = Leading->ID().ID(key);
  if (auto err = upgradeMdRc(ctx, leadingID, Key.ID(leadingKey)); err) return err;
  if (auto err = composer->Apply(leadingID, *rec); err) return err;
  if (auto err = _modelGetWithTriggerKey(ctx, *this, *composer, leadingKey, Followers); err) return err;
  return composer->Build(ctx);
}

Error LeadingFollowerModel::del(const Context& ctx, std::string_view key) {
  std::vector<GenericModel*> models{Leading.get()};
  for (const auto& f : Followers) models.push_back(f.get());
  return modelLeakRc(ctx, models, Key.ID(key), key);
}

Result<std::string> UnionModel::Get(const Context& ctx, std::string_view key) {
  auto composer = Compose();
  if (auto err = applyInputs(ctx, *this, *composer, key, Members); err) return err;
  return composer->Build(ctx);
}

Error UnionModel::del(const Context& ctx, std::string_view key) {
  return modelLeakRc(ctx, Raw(Members), Key.ID(key), key);
}

}  // namespace storemodel
