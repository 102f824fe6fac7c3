// Identifiers, bucket openers, keys and the metadata records of "$meta".
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>

#include "common/logkit/logkit.h"
#include "internal/data/storemodel/internal.h"
#include "internal/data/storemodel/storemodel.h"
#include "internal/global/errors.h"
#include "internal/sessions/sessions.h"
#include "pkg/stdlog/stdlog.h"

namespace storemodel {

namespace {

// The decoder gives no text of its own.
constexpr std::string_view kDecodeError = "proto: cannot parse invalid wire-format data";

const Error& NotFound() { return global::ResourceNotFound(); }

// Built once: a derived record's read meets it for every input whose bucket
// does not exist yet.
const Error& BucketMissing() {
  static const Error e = global::ErrorWithDescribe(global::ResourceNotFound(), "不存在的buket");
  return e;
}

using internal::UnmarshalStop;

// Metadata decoded for the hot paths: the common shape (fields 1 to 3 only,
// ASCII references) is read in place; anything else goes to the full decoder,
// so the result always agrees with it.
struct MetaView {
  bool dirty = false;
  bool need_flush = false;
  std::vector<std::string_view> rc;
};

bool ReadVarint(std::string_view& in, uint64_t* v) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    result |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = result;
      return true;
    }
  }
  return false;
}

bool FastParse(std::string_view in, MetaView* out) {
  while (!in.empty()) {
    uint8_t tag = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    uint64_t v;
    switch (tag) {
      case 0x08:
        if (!ReadVarint(in, &v)) return false;
        out->dirty = v != 0;
        break;
      case 0x18:
        if (!ReadVarint(in, &v)) return false;
        out->need_flush = v != 0;
        break;
      case 0x12: {
        if (!ReadVarint(in, &v) || v > in.size()) return false;
        std::string_view s = in.substr(0, v);
        if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) return false;
        out->rc.push_back(s);
        in.remove_prefix(v);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Full decode; `ok` false when the bytes do not decode.
bool Decode(std::string_view bytes, Metadata* md) {
  MetaView view;
  if (FastParse(bytes, &view)) {
    md->Clear();
    md->set_dirty(view.dirty);
    md->set_need_flush(view.need_flush);
    for (auto r : view.rc) md->add_rc(std::string(r));
    return true;
  }
  md->Clear();
  return md->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The entry `bytes` of `id` (none or empty: a fresh one); undecodable bytes
// stop the process.
Metadata DecodeEntry(std::string_view id, const std::optional<std::string_view>& bytes) {
  Metadata md;
  if (bytes && !bytes->empty() && !Decode(*bytes, &md)) UnmarshalStop(id);
  return md;
}

// Writes `md` under `id` unless the entry already holds exactly those bytes.
Error PutMetaIfChanged(const Context& ctx, const kv::Bucket& meta, std::string_view id, const Metadata& md,
                       const std::optional<std::string_view>& old) {
  std::string bytes = proto2Bytes(md);
  if (old && *old == bytes) return {};
  return internal::PutMeta(ctx, meta, id, bytes);
}

// The entries that a touch of this transaction found, or left, in the state
// a touch leaves them in (by the touch's needFlush): touching one of them
// again changes nothing and need not read it. A write of the entry drops it
// (PutMeta, DeleteMeta); the memo ends with its transaction, committed or
// not.
//
// A bounded set of ids, each with the needFlush of the touch that left it:
// open-addressed in a table of fixed size whose slots keep their strings'
// buffers, emptied once half of it is taken (removed ids count until then).
class MarkedIds {
 public:
  MarkedIds() : slots_(kSlots) {}

  static size_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // The needFlush `id` is held with, if it is held.
  std::optional<bool> Find(std::string_view id, size_t hash) const {
    const Slot* s = Lookup(id, hash);
    if (!s) return std::nullopt;
    return s->needFlush;
  }
  void Put(std::string_view id, size_t hash, bool needFlush) {
    if (Slot* s = Lookup(id, hash)) {
      s->needFlush = needFlush;
      return;
    }
    if (taken_ >= kSlots / 2) Clear();
    size_t i = hash & (kSlots - 1);
    while (slots_[i].state == kUsed) i = (i + 1) & (kSlots - 1);
    Slot& s = slots_[i];
    if (s.state == kEmpty) ++taken_;
    s.state = kUsed;
    s.hash = hash;
    s.needFlush = needFlush;
    s.id.assign(id);
  }
  void Erase(std::string_view id, size_t hash) {
    if (Slot* s = Lookup(id, hash)) s->state = kRemoved;
  }

 private:
  static constexpr size_t kSlots = 1024;  // a power of two
  enum State : uint8_t { kEmpty, kUsed, kRemoved };
  struct Slot {
    State state = kEmpty;
    bool needFlush = false;
    size_t hash = 0;
    std::string id;
  };

  // Some slot is always empty (at most half are ever taken): a search ends.
  Slot* Lookup(std::string_view id, size_t hash) const {
    for (size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots_[i];
      if (s.state == kEmpty) return nullptr;
      if (s.state == kUsed && s.hash == hash && s.id == id) return const_cast<Slot*>(&s);
    }
  }
  void Clear() {
    for (Slot& s : slots_) s.state = kEmpty;
    taken_ = 0;
  }

  std::vector<Slot> slots_;
  size_t taken_ = 0;  // slots not empty
};

struct TouchMemo {
  MarkedIds marked;
  std::optional<kv::Bucket> meta;  // "$meta" of the transaction, once opened
  std::string id;                  // the id of the touch that runs
  uint64_t writes = 0;             // the transaction's writes made by touches
};
constexpr std::string_view kTouchMemo = "storemodel.touch";

TouchMemo* FindTouchMemo(kv::Txn& tx) { return static_cast<TouchMemo*>(tx.Scratch(kTouchMemo).get()); }

TouchMemo& TouchMemoOf(kv::Txn& tx) {
  auto& slot = tx.Scratch(kTouchMemo);
  if (!slot) slot = std::make_shared<TouchMemo>();
  return *static_cast<TouchMemo*>(slot.get());
}

void Forget(const Context& ctx, std::string_view id) {
  if (TouchMemo* memo = FindTouchMemo(sessions::GetBblotTx(ctx))) memo->marked.Erase(id, MarkedIds::Hash(id));
}

Result<kv::Bucket> OpenCreating(const Context& ctx, std::string_view name) {
  return sessions::GetBblotTx(ctx).CreateBucketIfNotExists(name);
}

Result<kv::Bucket> OpenExisting(const Context& ctx, std::string_view name) {
  auto b = sessions::GetBblotTx(ctx).OpenBucket(name);
  if (!b.ok() && kv::IsBucketNotFound(b.error())) return BucketMissing();
  return b;
}

}  // namespace

Error internal::PutMeta(const Context& ctx, const kv::Bucket& meta, std::string_view id, std::string_view bytes) {
  Forget(ctx, id);
  return meta.Put(id, bytes);
}

Error internal::DeleteMeta(const Context& ctx, const kv::Bucket& meta, std::string_view id) {
  Forget(ctx, id);
  return meta.Delete(id);
}

void internal::UnmarshalStop(std::string_view id) {
  std::string text = fmt::format("proto unmarshal failed id: {} err: {}", id, kDecodeError);
  stdlog::Write(text);
  throw logkit::PanicError(text);
}

// ---------------------------------------------------------------------------
// Identifiers

namespace {

// composeMetadataID written over `out` (whose buffer is reused).
void ComposeInto(std::string& out, std::string_view bucket, std::string_view key) {
  out.reserve(bucket.size() + 1 + key.size());
  out.assign(bucket).push_back(':');
  out.append(key);
}

}  // namespace

std::string composeMetadataID(std::string_view bucket, std::string_view key) {
  std::string id;
  ComposeInto(id, bucket, key);
  return id;
}

std::pair<std::string_view, std::string_view> decomposeMetadataID(std::string_view id) {
  auto pos = id.find(':');
  if (pos == std::string_view::npos) return {std::string_view(), id};
  return {id.substr(0, pos), id.substr(pos + 1)};
}

std::pair<std::string, std::string> ParseID(std::string_view id) {
  auto [b, k] = decomposeMetadataID(id);
  return {std::string(b), std::string(k)};
}

std::string GenericID::ID(std::string_view key) const {
  std::string id;
  IDInto(id, key);
  return id;
}

void GenericID::IDInto(std::string& out, std::string_view key) const {
  if (full_) {
    out.assign(text_);
    return;
  }
  ComposeInto(out, text_, key);
}

bool GenericID::IsMyID(std::string_view id) const {
  if (full_) return id == text_;
  return decomposeMetadataID(id).first == text_;
}

std::string GenericID::selfName() const {
  if (full_) return std::string(decomposeMetadataID(text_).first);
  return text_;
}

std::string GenericID::takeKey(std::string_view id) const { return std::string(decomposeMetadataID(id).second); }

std::string GenericID::uniqID() const { return (full_ ? "full-" : "half-") + text_; }

GenericID NewFullID(std::string text) {
  if (std::count(text.begin(), text.end(), ':') != 1) throw logkit::PanicError("full id must contain :");
  GenericID id;
  id.full_ = true;
  id.text_ = std::move(text);
  return id;
}

GenericID NewHalfID(std::string text) {
  if (text.find(':') != std::string::npos) throw logkit::PanicError("half id cannot contain :");
  GenericID id;
  id.full_ = false;
  id.text_ = std::move(text);
  return id;
}

std::string generateInternalID(const GenericID& id) { return "_" + id.selfName(); }

// ---------------------------------------------------------------------------
// Buckets and keys

BucketOpener bucket(const GenericID& id) {
  return [name = generateInternalID(id)](const Context& ctx) { return OpenCreating(ctx, name); };
}

BucketOpener bucketReadonly(const GenericID& id) {
  return [name = generateInternalID(id)](const Context& ctx) { return OpenExisting(ctx, name); };
}

std::function<Error(const Context&)> buildDelBucket(const GenericID& id) {
  return [name = generateInternalID(id)](const Context& ctx) -> Error {
    auto err = sessions::GetBblotTx(ctx).DeleteBucket(name);
    if (kv::IsBucketNotFound(err)) return {};
    return err;
  };
}

Result<kv::Bucket> openMetaBucket(const Context& ctx) { return OpenCreating(ctx, kMetaBucket); }

Result<kv::Bucket> openReadonlyMetaBucket(const Context& ctx) { return OpenExisting(ctx, kMetaBucket); }

Result<std::string> openKey(const Context& ctx, const BucketOpener& open, std::string_view key) {
  auto b = open(ctx);
  if (!b.ok()) return b.error();
  auto v = b->Get(key);
  if (!v.ok()) return v.error();
  if (!*v || (*v)->empty()) return NotFound();
  return std::string(**v);
}

Error putKey(const Context& ctx, const BucketOpener& open, std::string_view key, std::string_view value) {
  auto b = open(ctx);
  if (!b.ok()) return b.error();
  if (b->name() == kMetaBucket) return internal::PutMeta(ctx, *b, key, value);
  return b->Put(key, value);
}

Result<std::string> dftTakeBucket(const kv::Bucket& b, std::string_view key) {
  auto v = b.Get(key);
  if (!v.ok()) return v.error();
  if (!*v || (*v)->empty()) return NotFound();
  return std::string(**v);
}

TakeBucketFunc FullIDImmutableTake(const GenericID& id) {
  if (!id.isFull()) return dftTakeBucket;
  return [](const kv::Bucket& b, std::string_view key) {
    auto pos = key.find(':');
    return dftTakeBucket(b, pos == std::string_view::npos ? key : key.substr(pos + 1));
  };
}

Result<bool> metaExits(const Context& ctx, std::string_view id) {
  auto meta = openReadonlyMetaBucket(ctx);
  if (!meta.ok()) {
    if (global::IsResourceNotFound(meta.error())) return false;
    return meta.error();
  }
  auto v = meta->Get(id);
  if (!v.ok()) return v.error();
  return *v && !(*v)->empty();
}

Result<std::vector<std::string>> keysWithGenericID(const Context& ctx, const GenericID& id) {
  auto meta = openReadonlyMetaBucket(ctx);
  if (!meta.ok()) return meta.error();
  std::vector<std::string> keys;
  if (id.isFull()) {
    // Only the id itself is claimed.
    auto v = meta->Get(id.text());
    if (!v.ok()) return v.error();
    if (*v) keys.push_back(id.takeKey(id.text()));
    return keys;
  }
  // The ids a half identity claims are exactly those that begin with
  // "<half>:", one contiguous run in byte order.
  std::string prefix = id.text() + ":";
  for (auto& full : meta->KeysWithPrefix(prefix)) keys.push_back(id.takeKey(full));
  return keys;
}

Result<std::vector<std::string>> openBucketKeys(const Context& ctx, const GenericID& id) {
  auto b = bucketReadonly(id)(ctx);
  if (!b.ok()) return b.error();
  return b->KeysWithPrefix("");
}

// ---------------------------------------------------------------------------
// Metadata

std::string proto2Bytes(const google::protobuf::MessageLite& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) throw logkit::PanicError("proto marshal failed: " + msg.GetTypeName());
  return out;
}

std::pair<Metadata, bool> bytes2Proto(std::string_view bytes) {
  Metadata md;
  bool ok = Decode(bytes, &md);
  return {std::move(md), ok};
}

void upgradeRc(Metadata& md, std::string_view ref) {
  for (const auto& r : md.rc()) {
    if (r == kWeakRef) {
      md.clear_rc();
      break;
    }
  }
  for (const auto& r : md.rc())
    if (r == ref) return;
  md.add_rc(std::string(ref));
}

void leakRc(Metadata& md, std::string_view ref) {
  auto* rc = md.mutable_rc();
  rc->erase(std::remove_if(rc->begin(), rc->end(), [&](const std::string& r) { return r == ref; }), rc->end());
}

Error _updateMdRc(const Context& ctx, std::string_view id, const std::function<void(Metadata&)>& change) {
  auto meta = openMetaBucket(ctx);
  if (!meta.ok()) return meta.error();
  auto old = meta->Get(id);
  if (!old.ok()) return old.error();
  Metadata md = DecodeEntry(id, *old);
  change(md);
  // Always written, also where no entry was: the update creates it.
  return PutMetaIfChanged(ctx, *meta, id, md, *old);
}

bool internal::rcHolds(std::string_view metaBytes, std::string_view in) {
  // The shape FastParse accepts, read without keeping anything.
  std::string_view ref = in;
  bool found = false;
  while (!metaBytes.empty()) {
    uint8_t tag = static_cast<uint8_t>(metaBytes.front());
    metaBytes.remove_prefix(1);
    uint64_t v;
    if (tag == 0x08 || tag == 0x18) {
      if (!ReadVarint(metaBytes, &v)) return false;
    } else if (tag == 0x12) {
      if (!ReadVarint(metaBytes, &v) || v > metaBytes.size()) return false;
      std::string_view s = metaBytes.substr(0, v);
      if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) return false;
      if (s == kWeakRef) return false;
      found |= s == ref;
      metaBytes.remove_prefix(v);
    } else {
      return false;
    }
  }
  return found;
}

Error upgradeMdRc(const Context& ctx, std::string_view id, std::string_view ref) {
  // Derived reads add the same reference over and over; most of the time it
  // is there already and the entry stays as it is.
  auto meta = openMetaBucket(ctx);
  if (!meta.ok()) return meta.error();
  auto old = meta->Get(id);
  if (!old.ok()) return old.error();
  if (*old && internal::rcHolds(**old, ref)) return {};
  return _updateMdRc(ctx, id, [&](Metadata& md) { upgradeRc(md, ref); });
}

Error leakMdRc(const Context& ctx, std::string_view id, std::string_view ref) {
  auto meta = openMetaBucket(ctx);
  if (!meta.ok()) return meta.error();
  auto old = meta->Get(id);
  if (!old.ok()) return old.error();
  bool present = *old && !(*old)->empty();
  return _updateMdRc(ctx, id, [&](Metadata& md) {
    if (present) leakRc(md, ref);
  });
}

Error modelLeakRc(const Context& ctx, const std::vector<GenericModel*>& models, std::string_view ref,
                  std::string_view key) {
  for (GenericModel* m : models) {
    if (auto err = leakMdRc(ctx, m->ID().ID(key), ref); err) return err;
  }
  return {};
}

namespace {

// Whether a touch with `needFlush` would leave the entry `bytes` as it is:
// dirty already equals needFlush, need_flush is set and rc is not empty (so
// no marker is added). Read in place, for the common shape only; false
// when unsure.
bool TouchChangesNothing(std::string_view bytes, bool needFlush) {
  bool dirty = false, needFlushSet = false, refs = false;
  while (!bytes.empty()) {
    uint8_t tag = static_cast<uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    uint64_t v;
    if (!ReadVarint(bytes, &v)) return false;
    if (tag == 0x08) {
      dirty = v != 0;
    } else if (tag == 0x18) {
      needFlushSet = v != 0;
    } else if (tag == 0x12) {
      if (v > bytes.size()) return false;
      std::string_view s = bytes.substr(0, v);
      if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) return false;
      refs = true;
      bytes.remove_prefix(v);
    } else {
      return false;
    }
  }
  return dirty == needFlush && needFlushSet && refs;
}

}  // namespace

TouchFunc buildTouch(const GenericModel* model, bool needFlush, bool enableStrongRef) {
  return [model, needFlush, enableStrongRef](const Context& ctx, std::string_view key) -> Error {
    // Most touches find the entry already marked (one write marks the same
    // derived records before and after it, and the writes of one
    // transaction mark the same shared records again and again).
    kv::Txn& tx = sessions::GetBblotTx(ctx);
    TouchMemo& memo = TouchMemoOf(tx);
    model->ID().IDInto(memo.id, key);
    const std::string& id = memo.id;
    const size_t hash = MarkedIds::Hash(id);
    if (memo.marked.Find(id, hash) == needFlush) return {};
    if (!memo.meta) {
      auto meta = openMetaBucket(ctx);
      if (!meta.ok()) return meta.error();
      memo.meta = *meta;
    }
    const kv::Bucket& meta = *memo.meta;
    auto old = meta.Get(id);
    if (!old.ok()) return old.error();
    if (!*old || !TouchChangesNothing(**old, needFlush)) {
      Metadata md = DecodeEntry(id, *old);
      md.set_dirty(needFlush);
      md.set_need_flush(true);
      if (md.rc().empty()) upgradeRc(md, (needFlush || enableStrongRef) ? kSelfRef : kWeakRef);
      const uint64_t before = tx.writes();
      auto err = PutMetaIfChanged(ctx, meta, id, md, *old);
      memo.writes += tx.writes() - before;
      if (err) return err;
    }
    // A bounded memory: repeats come close together (the records of one
    // site, the shared records every site marks).
    memo.marked.Put(id, hash, needFlush);
    return {};
  };
}

uint64_t internal::TouchWrites(kv::Txn& tx) {
  const TouchMemo* memo = FindTouchMemo(tx);
  return memo ? memo->writes : 0;
}

bool isClear(std::string_view bytes) {
  Metadata md;
  if (!Decode(bytes, &md)) {
    std::string text = fmt::format("proto unmarshal failed err: {}", kDecodeError);
    stdlog::Write(text);
    throw logkit::PanicError(text);
  }
  return !md.dirty();
}

uint32_t ClassifyMetadata(std::string_view bytes) {
  MetaView view;
  bool dirty, empty_rc;
  if (FastParse(bytes, &view)) {
    dirty = view.dirty;
    empty_rc = view.rc.empty();
  } else {
    Metadata md;
    if (!md.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return kMetaBad;
    dirty = md.dirty();
    empty_rc = md.rc().empty();
  }
  return (dirty ? kMetaDirty : 0) | (empty_rc ? kMetaRecyclable : 0);
}

kv::IndexSpec MetadataIndex() { return kv::IndexSpec{std::string(kMetaBucket), ClassifyMetadata}; }

Error CheckMetadata(const Context& ctx) {
  auto meta = openReadonlyMetaBucket(ctx);
  if (!meta.ok()) return global::IsResourceNotFound(meta.error()) ? Error() : meta.error();
  return meta->ForEach([](std::string_view id, std::string_view v) -> Error {
    Metadata md;
    if (!Decode(v, &md)) return Error::Plain(fmt::format("metadata of {} does not decode", id));
    return {};
  });
}

}  // namespace storemodel
