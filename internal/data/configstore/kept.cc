// Records that list every site, kept in memory beside their buckets (see
// kv::Kept): a change of one site changes one entry of the kept form, and a
// walk hands the kept form to the visitor instead of reading, encoding and
// decoding every site's record again. config.db stays the only truth: kept
// forms are built from it on first use and dropped with any transaction that
// does not commit.
#include <algorithm>

#include "internal/data/configstore/layout.h"
#include "internal/sessions/sessions.h"

namespace configstore {

namespace {

// Inserts and removals move the entries after them; past this many since the
// last read, the kept form is built again from the bucket instead (a whole
// replacement of the sites costs one walk, not one move per site).
constexpr size_t kMaxMoves = 32;

// The values of a bucket in key order.
class KeptList : public kv::Kept {
 public:
  void Put(std::string_view key, std::string_view value) override {
    if (stale_) return;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    size_t i = it - keys_.begin();
    if (it != keys_.end() && *it == key) {
      values_[i].assign(value);
      return;
    }
    if (Moved()) return;
    keys_.emplace(it, key);
    values_.emplace(values_.begin() + i, value);
  }
  void Delete(std::string_view key) override {
    if (stale_) return;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return;
    if (Moved()) return;
    values_.erase(values_.begin() + (it - keys_.begin()));
    keys_.erase(it);
  }
  void Clear() override {
    keys_.clear();
    values_.clear();
    stale_ = false;
    moves_ = 0;
  }

  bool stale() const { return stale_; }
  void Append(std::string_view key, std::string_view value) {
    keys_.emplace_back(key);
    values_.emplace_back(value);
  }
  const std::vector<std::string>& Read() {
    moves_ = 0;
    return values_;
  }

 private:
  // Counts a move; true (and the form dropped) when there were too many.
  bool Moved() {
    if (++moves_ <= kMaxMoves) return false;
    stale_ = true;
    keys_ = {};
    values_ = {};
    return true;
  }

  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  bool stale_ = false;
  size_t moves_ = 0;
};

}  // namespace

Result<const std::vector<std::string>*> keptValues(const Context& ctx, const storemodel::UnitModel& model) {
  kv::Txn& tx = sessions::GetBblotTx(ctx);
  if (!tx.writable()) return static_cast<const std::vector<std::string>*>(nullptr);
  std::string name = storemodel::generateInternalID(model.Key);
  auto* kept = dynamic_cast<KeptList*>(tx.FindKept(name));
  if (kept && !kept->stale()) return &kept->Read();
  if (!kept) {
    auto fresh = std::make_unique<KeptList>();
    kept = fresh.get();
    tx.Keep(name, std::move(fresh));
  }
  // Built again in place: a list handed out before stays the kept one.
  kept->Clear();
  if (auto b = tx.OpenBucket(name); b.ok()) {
    auto err = b->ForEach([&](std::string_view k, std::string_view v) -> Error {
      kept->Append(k, v);
      return {};
    });
    if (err) return err;
  } else if (!kv::IsBucketNotFound(b.error())) {
    return b.error();
  }
  return &kept->Read();
}

storemodel::WalkTakeFunc walkKeptValues(const storemodel::UnitModel* model) {
  return [model](const Context& ctx, std::string_view key) -> Result<std::string> {
    auto values = keptValues(ctx, *model);
    if (!values.ok()) return values.error();
    if (!*values) return const_cast<storemodel::UnitModel*>(model)->Get(ctx, key);
    if ((*values)->empty()) return global::ResourceNotFound();
    return std::string(kKeptMarker);
  };
}

}  // namespace configstore
