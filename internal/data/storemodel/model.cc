// The three model kinds: reads, writes and deletes, and the references that
// derived reads leave in the metadata of their inputs.
#include "common/logkit/logkit.h"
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
};

// Reads the inputs of one derived record into its composer, recording in
// each input's metadata that the derived record refers to it.
Error _modelGetWithTriggerKey(const Context& ctx, const GenericModel& derived, ApplyData& composer,
                              TriggerKey& tk, std::string_view key,
                              const std::vector<std::shared_ptr<GenericModel>>& inputs) {
  std::string inputKey = tk.Decompose(ctx, key);
  for (const auto& in : inputs) {
    const GenericID& inID = in->ID();
    std::vector<std::string> keys;
    if (derived.ID().isFull()) {
      auto listed = keysWithGenericID(ctx, inID);
      if (listed.ok()) {
        keys = std::move(*listed);
      } else {
        keys = {inputKey};
      }
    } else {
      keys = {inputKey};
    }
    for (std::string k : keys) {
      if (inID.isFull()) k = inID.takeKey(inID.ID(k));
      auto rec = in->Get(ctx, k);
      if (!rec.ok()) {
        if (global::IsResourceNotFound(rec.error())) continue;
        return rec.error();
      }
      std::string mid = inID.ID(k);
      auto exists = metaExits(ctx, mid);
      if (!exists.ok()) return exists.error();
      if (!*exists) continue;
      if (auto err = upgradeMdRc(ctx, mid, derived.ID().ID(k)); err) return err;
      if (auto err = composer.Apply(mid, *rec); err) return err;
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
  std::string id = Key.ID(key);
  std::string k = _key(key);
  if (o.Mark) modifyingCallback1(ctx, id);
  if (auto err = b->Put(k, bytes); err) return err;
  if (!o.Mark) return {};
  modifyingCallback2(ctx, id);
  return _touch(ctx, k);
}

Error UnitModel::Del(const Context& ctx, std::string_view key) {
  auto b = openBucket(ctx);
  if (!b.ok()) return b.error();
  std::string id = Key.ID(key);
  std::string k = _key(key);
  modifyingCallback1(ctx, id);
  if (auto err = b->Delete(k); err) return err;
  modifyingCallback2(ctx, id);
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
  if (auto err = _modelGetWithTriggerKey(ctx, *this, *composer, *TriggerKey, key, Followers); err) return err;
  return composer->Build(ctx);
}

Error LeadingFollowerModel::del(const Context& ctx, std::string_view key) {
  std::vector<GenericModel*> models{Leading.get()};
  for (const auto& f : Followers) models.push_back(f.get());
  return modelLeakRc(ctx, models, Key.ID(key), key);
}

Result<std::string> UnionModel::Get(const Context& ctx, std::string_view key) {
  auto composer = Compose();
  if (auto err = _modelGetWithTriggerKey(ctx, *this, *composer, *TriggerKey, key, Members); err) return err;
  return composer->Build(ctx);
}

Error UnionModel::del(const Context& ctx, std::string_view key) {
  return modelLeakRc(ctx, Raw(Members), Key.ID(key), key);
}

}  // namespace storemodel
