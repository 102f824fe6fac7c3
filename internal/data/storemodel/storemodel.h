#pragma once
// storemodel: the record store engine under the configuration repository.
//
// Records live in config.db, each model in its own top-level bucket ("_" and
// the model's bucket name), and beside every stored record the engine keeps a
// `Metadata` record in the bucket "$meta" under the record's id (bucket name,
// ":", key): its modified mark (`dirty`), the ids of the derived records that
// read it (`rc`, or the markers "$self" / "$weak") and `need_flush`. Bucket
// names, keys and encodings are a file format: a later build reads them.
//
// Three kinds of model: a `UnitModel` stores records; a `LeadingFollowerModel`
// and a `UnionModel` store only metadata and compute their records on every
// read from other models' records (a composer, `ApplyData`). A
// `TriggerBuilder` collects the models once at initialisation and builds the
// `Visitor`: every marked write of a unit record marks the derived records
// that read it (through their `TriggerKey`), and the visitor walks the
// modified records, removes records that nothing refers to any more and
// clears marks (`Flush`).
//
// Every operation takes a context that carries a session (internal/sessions)
// and works in that session's transaction; writes (and every derived read,
// which records references) need a read-write session. A transaction
// remembers the metadata entries it has marked: "$meta" is written only
// through this engine (putKey included), never straight through the store.
//
// Fatal stops (logkit::PanicError): undecodable metadata, an identity that
// breaks the rules (`NewFullID`, `NewHalfID`), a duplicate registration. They
// unwind the task; the enclosing session rolls back. A missing record or
// bucket is the catalogue error ResourceNotFound; other failures are returned.
//
// Thread safety: models and the Visitor are immutable after `BuildVisitor`
// and may be shared by every task; all state is in the store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/data/kv/kv.h"
#include "internal/data/storemodel/models.pb.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace google::protobuf {
class MessageLite;
}

namespace storemodel {

using Context = xsync::Context;
using Error = xerrors::Error;
template <typename T>
using Result = xerrors::Result<T>;
using Metadata = corvane::v1::model::storemodel::Metadata;

inline constexpr std::string_view kMetaBucket = "$meta";
inline constexpr std::string_view kSelfRef = "$self";
inline constexpr std::string_view kWeakRef = "$weak";

// ---------------------------------------------------------------------------
// Identifiers

// bucket ":" key
std::string composeMetadataID(std::string_view bucket, std::string_view key);
// Splits at the first ":"; without one, the bucket part is empty.
std::pair<std::string_view, std::string_view> decomposeMetadataID(std::string_view id);
// The exported form of decomposeMetadataID: {bucket part, key part}.
std::pair<std::string, std::string> ParseID(std::string_view id);

// A model's identity: a full id (bucket name ":" key) names one record, a
// half id (bucket name) names a bucket of records. A default-constructed
// GenericID is unset.
class GenericID {
 public:
  GenericID() = default;

  // The id of the model's record with `key` (a full id ignores the key).
  std::string ID(std::string_view key) const;
  // The same id, written over `out` (whose buffer is reused).
  void IDInto(std::string& out, std::string_view key) const;
  bool IsMyID(std::string_view id) const;
  bool isFull() const { return full_; }
  // The bucket name of the model.
  std::string selfName() const;
  // The key part of `id` (looks only at the argument).
  std::string takeKey(std::string_view id) const;
  // "full-<id>" or "half-<id>".
  std::string uniqID() const;

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  friend GenericID NewFullID(std::string text);
  friend GenericID NewHalfID(std::string text);
  bool full_ = false;
  std::string text_;
};

// Fatal stop "full id must contain :" unless `text` holds exactly one ":".
GenericID NewFullID(std::string text);
// Fatal stop "half id cannot contain :" when `text` holds a ":".
GenericID NewHalfID(std::string text);
// The bucket of a model: "_" followed by its selfName.
std::string generateInternalID(const GenericID& id);

// ---------------------------------------------------------------------------
// Buckets, keys and metadata

using BucketOpener = std::function<Result<kv::Bucket>(const Context&)>;
// Reads one record from a unit model's bucket.
using TakeBucketFunc = std::function<Result<std::string>(const kv::Bucket&, std::string_view key)>;
using TouchFunc = std::function<Error(const Context&, std::string_view key)>;

// The creating opener of a model's bucket (fails in a read-only session).
BucketOpener bucket(const GenericID& id);
// The non-creating opener: ResourceNotFound "不存在的buket" when missing.
BucketOpener bucketReadonly(const GenericID& id);
// Deletes the model's whole bucket; a missing bucket is no error.
std::function<Error(const Context&)> buildDelBucket(const GenericID& id);
Result<kv::Bucket> openMetaBucket(const Context& ctx);
Result<kv::Bucket> openReadonlyMetaBucket(const Context& ctx);

// The value under `key`: ResourceNotFound when missing or empty.
Result<std::string> openKey(const Context& ctx, const BucketOpener& open, std::string_view key);
Error putKey(const Context& ctx, const BucketOpener& open, std::string_view key, std::string_view value);
// The default record reader.
Result<std::string> dftTakeBucket(const kv::Bucket& b, std::string_view key);
// For a full id: reads the part of the asked key after its first ":".
TakeBucketFunc FullIDImmutableTake(const GenericID& id);

// Whether "$meta" holds a non-empty entry for `id`.
Result<bool> metaExits(const Context& ctx, std::string_view id);
// The keys of every metadata entry the identity claims, in id order.
Result<std::vector<std::string>> keysWithGenericID(const Context& ctx, const GenericID& id);
// Every raw key of the identity's own bucket, in byte order.
Result<std::vector<std::string>> openBucketKeys(const Context& ctx, const GenericID& id);

// Wire encoding; a failure is a fatal stop.
std::string proto2Bytes(const google::protobuf::MessageLite& msg);
// Decodes a Metadata; `ok` false when the bytes do not decode.
std::pair<Metadata, bool> bytes2Proto(std::string_view bytes);

Error _updateMdRc(const Context& ctx, std::string_view id, const std::function<void(Metadata&)>& change);
Error upgradeMdRc(const Context& ctx, std::string_view id, std::string_view ref);
Error leakMdRc(const Context& ctx, std::string_view id, std::string_view ref);
void upgradeRc(Metadata& md, std::string_view ref);
void leakRc(Metadata& md, std::string_view ref);
class GenericModel;
Error modelLeakRc(const Context& ctx, const std::vector<GenericModel*>& models, std::string_view ref,
                  std::string_view key);
TouchFunc buildTouch(const GenericModel* model, bool needFlush, bool enableStrongRef);
// Whether an entry's dirty is false; undecodable bytes are a fatal stop.
bool isClear(std::string_view bytes);

// Flag classes of a "$meta" value for the store's index of that bucket.
inline constexpr uint32_t kMetaDirty = 1;       // dirty set
inline constexpr uint32_t kMetaRecyclable = 2;  // rc empty
inline constexpr uint32_t kMetaBad = 4;         // does not decode
uint32_t ClassifyMetadata(std::string_view bytes);
// The index spec to pass when opening config.db (kv::Options::indexes).
kv::IndexSpec MetadataIndex();

// ---------------------------------------------------------------------------
// Models

class TriggerKey {
 public:
  virtual ~TriggerKey() = default;
  // Keys of the derived records that a change of the input `id` concerns.
  virtual std::vector<std::string> Compose(const Context& ctx, std::string_view id) = 0;
  // The key under which the inputs of the derived record `key` are read.
  virtual std::string Decompose(const Context& ctx, std::string_view key) = 0;
  // Whether a write of the record `id` may change what Compose returns for
  // any id (Compose reads that record); true unless the key knows better.
  virtual bool ComposeReads(std::string_view /*id*/) const { return true; }
};
// Compose: the key part of the id (the id itself without ":"); Decompose:
// the key unchanged; Compose reads no record.
std::shared_ptr<TriggerKey> dftTriggerKey();

// A composer: receives the inputs of one derived record, then builds it.
class ApplyData {
 public:
  virtual ~ApplyData() = default;
  virtual Error Apply(std::string_view id, std::string_view bytes) = 0;
  virtual Result<std::string> Build(const Context& ctx) = 0;
};
using ComposeFunc = std::function<std::unique_ptr<ApplyData>()>;

class GenericModel {
 public:
  virtual ~GenericModel() = default;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  // The model's own identity (its metadata lives under ID().ID(key)).
  virtual const GenericID& ID() const = 0;
  // The identity whose keys the model's records follow.
  virtual const GenericID& _id() const = 0;
  // The engine's removal of one record.
  virtual Error del(const Context& ctx, std::string_view key) = 0;
  virtual const TouchFunc& touch() const = 0;
  // What a walk hands to its visitor for the record `key` (and what Flush
  // reads to learn whether the record still exists): the record itself,
  // unless the model offers a cheaper form (WalkTake). The form must be
  // ResourceNotFound exactly when Get is.
  virtual Result<std::string> walkGet(const Context& ctx, std::string_view key) { return Get(ctx, key); }
};

// A model's cheaper form of its records for walks (see walkGet).
using WalkTakeFunc = std::function<Result<std::string>(const Context&, std::string_view key)>;

class triggerKeyModel : public GenericModel {
 public:
  virtual std::shared_ptr<storemodel::TriggerKey> triggerKey() const = 0;
};

struct SetOption {
  bool Mark = true;
};
using SetOpt = std::function<void(SetOption&)>;
// Writes the value only: no propagation, no metadata.
SetOpt NoMark();

class TriggerBuilder;

// One stored table.
class UnitModel : public GenericModel {
 public:
  storemodel::GenericID Key;
  WalkTakeFunc WalkTake;  // Get when unset
  bool EnabledFlush = false;
  TakeBucketFunc TakeBucket;  // dftTakeBucket when left unset
  bool Hold = false;

  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  // Every record that has metadata (the record of a full identity).
  Result<std::vector<std::string>> GetAll(const Context& ctx);
  // Get for several keys given in byte order, with the same results, logs
  // and errors as one Get per key; `each` receives the index of the key and
  // its record (valid during the call; `each` must not write to this
  // model's bucket), and its error ends the reads. With the default reader
  // the bucket is walked once instead of searched per key.
  Error GetSorted(const Context& ctx, const std::vector<std::string_view>& keys,
                  const std::function<Error(size_t index, Result<std::string_view> record)>& each);
  Error Set(const Context& ctx, std::string_view key, std::string_view bytes, const std::vector<SetOpt>& opts = {});
  Error Del(const Context& ctx, std::string_view key);
  Error DelAll(const Context& ctx);

  const storemodel::GenericID& ID() const override { return Key; }
  const storemodel::GenericID& _id() const override { return Key; }
  Error del(const Context& ctx, std::string_view key) override;
  const TouchFunc& touch() const override { return _touch; }
  Result<std::string> walkGet(const Context& ctx, std::string_view key) override {
    return WalkTake ? WalkTake(ctx, key) : Get(ctx, key);
  }
  // The key a record is stored under: an empty key of a full identity is
  // the id's own key part.
  std::string _key(std::string_view key) const;

 private:
  friend class TriggerBuilder;
  BucketOpener openBucket;
  BucketOpener readonlyOpenBucket;
  std::function<Error(const Context&)> delBucket;
  std::function<void(const Context&, std::string_view)> modifyingCallback1;
  std::function<void(const Context&, std::string_view)> modifyingCallback2;
  TouchFunc _touch;
};

// One derived record per key of a leading model.
class LeadingFollowerModel : public triggerKeyModel {
 public:
  storemodel::GenericID Key;
  std::shared_ptr<GenericModel> Leading;
  std::vector<std::shared_ptr<GenericModel>> Followers;
  ComposeFunc Compose;
  std::shared_ptr<storemodel::TriggerKey> TriggerKey;  // dftTriggerKey when unset
  bool HasFlush = false;
  bool Hold = false;

  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  const storemodel::GenericID& ID() const override { return Key; }
  const storemodel::GenericID& _id() const override { return Leading->ID(); }
  Error del(const Context& ctx, std::string_view key) override;
  const TouchFunc& touch() const override { return _touch; }
  std::shared_ptr<storemodel::TriggerKey> triggerKey() const override { return TriggerKey; }

 private:
  friend class TriggerBuilder;
  TouchFunc _touch;
};

// Derived records computed from several member models.
class UnionModel : public triggerKeyModel {
 public:
  storemodel::GenericID Key;
  WalkTakeFunc WalkTake;  // Get when unset
  std::vector<std::shared_ptr<GenericModel>> Members;
  ComposeFunc Compose;
  std::shared_ptr<storemodel::TriggerKey> TriggerKey;  // dftTriggerKey when unset
  bool HasFlush = false;
  storemodel::GenericID MainKey;  // Key when unset
  bool Hold = false;

  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  const storemodel::GenericID& ID() const override { return Key; }
  const storemodel::GenericID& _id() const override { return MainKey; }
  Error del(const Context& ctx, std::string_view key) override;
  const TouchFunc& touch() const override { return _touch; }
  Result<std::string> walkGet(const Context& ctx, std::string_view key) override {
    return WalkTake ? WalkTake(ctx, key) : Get(ctx, key);
  }
  std::shared_ptr<storemodel::TriggerKey> triggerKey() const override { return TriggerKey; }

 private:
  friend class TriggerBuilder;
  TouchFunc _touch;
};

// Reads the inputs `inputs` (some of the derived model's inputs) of its record
// `key` into `composer`, recording the references in their metadata as a
// read of the record does.
Error applyInputs(const Context& ctx, const triggerKeyModel& derived, ApplyData& composer, std::string_view key,
                  const std::vector<std::shared_ptr<GenericModel>>& inputs);

// ---------------------------------------------------------------------------
// Dependency tracking and visits

// The callback of a walk: the record's metadata id, its key and its bytes;
// empty bytes stand for a removed record.
class StoreVisit {
 public:
  virtual ~StoreVisit() = default;
  virtual Error View(const Context& ctx, std::string_view id, std::string_view key, std::string_view bytes) = 0;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Clears the modified mark of one record; reports nothing.
  virtual void Flush(const Context& ctx, std::string_view id) = 0;
  virtual Result<bool> HasModified(const Context& ctx) = 0;
  // Walks the modified records.
  virtual Error Visit(const Context& ctx, StoreVisit& visitor) = 0;
  // Walks all records.
  virtual Error VisitAll(const Context& ctx, StoreVisit& visitor) = 0;
};

class TriggerBuilder {
 public:
  void AddUnitModel(std::shared_ptr<UnitModel> model);
  void AddLeadingFollowerModel(std::shared_ptr<LeadingFollowerModel> model);
  void AddUnionModel(std::shared_ptr<UnionModel> model);
  // Completes the registered models and builds the visitor. Call once.
  std::shared_ptr<Visitor> BuildVisitor();

 private:
  void Register(const GenericID& key);
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<UnitModel>> units_;
  std::vector<std::shared_ptr<LeadingFollowerModel>> leading_;
  std::vector<std::shared_ptr<UnionModel>> unions_;
};

// Decodes every "$meta" entry: the first one that does not decode, as an
// error (the store's own consistency check; no fatal stop).
Error CheckMetadata(const Context& ctx);

}  // namespace storemodel
