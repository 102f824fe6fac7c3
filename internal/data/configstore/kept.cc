// Records that list every site, kept in memory beside their buckets (see
// kv::Kept): a change of one site changes one entry of the kept form, and a
// walk hands the kept form to the visitor instead of reading, encoding and
// decoding every site's record again. config.db stays the only truth: kept
// forms are built from it on first use and dropped with any transaction that
// does not commit.
#include <algorithm>
#include <numeric>
#include <set>

#include "internal/data/configstore/layout.h"
#include "internal/sessions/sessions.h"

namespace configstore {

namespace {

// Inserts and removals move the entries after them; past this many since the
// last read, the kept form is built again from the bucket instead (a whole
// replacement of the sites costs one walk, not one move per site).
constexpr size_t kMaxMoves = 32;

// Whether a text decodes as a text of a `Strings` record (valid UTF-8), as
// the usual read of a whole-bucket record requires.
bool ValidText(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) return true;
  model::Strings one;
  one.add_data();
  std::string bytes = storemodel::proto2Bytes(one);
  bytes.pop_back();  // the empty text's length; the text follows
  appendVarint(bytes, text.size());
  bytes.append(text);
  return one.ParseFromString(bytes);
}

// Texts in a std::vector or in a message's repeated field: a run of them
// put in at `at`, or `n` of them taken out there.
void InsertRun(std::vector<std::string>& seq, size_t at, std::vector<std::string>& run) {
  seq.insert(seq.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(run.begin()),
             std::make_move_iterator(run.end()));
}
void InsertRun(google::protobuf::RepeatedPtrField<std::string>& seq, size_t at, std::vector<std::string>& run) {
  int end = seq.size();
  for (auto& t : run) seq.Add(std::move(t));
  std::rotate(seq.pointer_begin() + at, seq.pointer_begin() + end, seq.pointer_end());
}
void EraseRun(std::vector<std::string>& seq, size_t at, size_t n) {
  auto from = seq.begin() + static_cast<ptrdiff_t>(at);
  seq.erase(from, from + static_cast<ptrdiff_t>(n));
}
void EraseRun(google::protobuf::RepeatedPtrField<std::string>& seq, size_t at, size_t n) {
  seq.DeleteSubrange(static_cast<int>(at), static_cast<int>(n));
}

// Every entry of a bucket as a run of texts (Parse), the runs one after
// another in key order in a sequence, after a head of other texts that the
// owner sets. A change of an entry replaces its run in place when the run
// keeps its length, and moves the texts after it otherwise (up to kMaxMoves
// times between reads). Stale (holding nothing) while an entry does not
// parse, so that the usual read reports it.
template <typename Seq>
class KeptRuns : public kv::Kept {
 public:
  void Put(std::string_view key, std::string_view value) override {
    if (stale_) return;
    std::vector<std::string> run;
    if (!Parse(value, run)) {
      MarkStale();
      return;
    }
    Seq& seq = Sequence();
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    size_t i = it - keys_.begin();
    bool present = it != keys_.end() && *it == key;
    if (present && counts_[i] == run.size()) {
      size_t at = Offset(i);
      for (size_t j = 0; j < run.size(); ++j) seq[static_cast<int>(at + j)] = std::move(run[j]);
      return;
    }
    if (Moved()) return;
    if (present) Remove(i);
    keys_.emplace(keys_.begin() + i, key);
    counts_.emplace(counts_.begin() + i, run.size());
    notOne_ += run.size() != 1;
    total_ += run.size();
    InsertRun(seq, Offset(i), run);
  }
  void Delete(std::string_view key) override {
    if (stale_) return;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return;
    if (Moved()) return;
    Remove(it - keys_.begin());
  }
  void Clear() override {
    Seq& seq = Sequence();
    EraseRun(seq, head_, static_cast<size_t>(seq.size()) - head_);
    keys_.clear();
    counts_.clear();
    notOne_ = 0;
    total_ = 0;
    stale_ = false;
    moves_ = 0;
  }
  virtual void MarkStale() {
    stale_ = true;
    keys_ = {};
    counts_ = {};
    notOne_ = 0;
    Seq& seq = Sequence();
    EraseRun(seq, 0, static_cast<size_t>(seq.size()));
    head_ = total_ = 0;
  }
  // An entry after every kept one (a walk of the bucket).
  void Append(std::string_view key, std::string_view value) {
    if (stale_) return;
    std::vector<std::string> run;
    if (!Parse(value, run)) {
      MarkStale();
      return;
    }
    keys_.emplace_back(key);
    counts_.push_back(run.size());
    notOne_ += run.size() != 1;
    total_ += run.size();
    InsertRun(Sequence(), head_ + total_ - run.size(), run);
  }

  bool stale() const { return stale_; }
  // Whether the entry `key` is kept with a run that is not empty.
  bool HasRun(std::string_view key) const {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    return it != keys_.end() && *it == key && counts_[it - keys_.begin()] > 0;
  }
  size_t entries() const { return keys_.size(); }

 protected:
  // The entry `value` as its run; false when it does not parse.
  virtual bool Parse(std::string_view value, std::vector<std::string>& run) = 0;
  virtual Seq& Sequence() = 0;
  // A read: the moves count anew.
  void Reading() { moves_ = 0; }

  size_t head_ = 0;   // texts in front of the runs
  size_t total_ = 0;  // texts of the runs

 private:
  // Where the run of entry `i` begins. While every run holds one text (a
  // fragment list always), that is its index: no sum over the entries
  // before it (a replacement of every site's entry would add up n²/2).
  size_t Offset(size_t i) const {
    if (notOne_ == 0) return head_ + i;
    return head_ + std::accumulate(counts_.begin(), counts_.begin() + i, size_t{0});
  }
  void Remove(size_t i) {
    EraseRun(Sequence(), Offset(i), counts_[i]);
    total_ -= counts_[i];
    notOne_ -= counts_[i] != 1;
    keys_.erase(keys_.begin() + i);
    counts_.erase(counts_.begin() + i);
  }
  bool Moved() {
    if (++moves_ <= kMaxMoves) return false;
    MarkStale();
    return true;
  }

  std::vector<std::string> keys_;
  std::vector<size_t> counts_;
  size_t notOne_ = 0;  // entries of counts_ other than 1
  bool stale_ = false;
  size_t moves_ = 0;
};

// The values of a bucket in key order (the whole-bucket record of a fragment
// list).
class KeptList : public KeptRuns<std::vector<std::string>> {
 public:
  const std::vector<std::string>& Read() {
    Reading();
    return values_;
  }

 protected:
  bool Parse(std::string_view value, std::vector<std::string>& run) override {
    if (!ValidText(value)) return false;
    run.emplace_back(value);
    return true;
  }
  std::vector<std::string>& Sequence() override { return values_; }

 private:
  std::vector<std::string> values_;
};

// The host names of every site (the bucket of host lists) in key order, as
// the traffic statistic lists them, with the keys written since the last
// read (whose references the statistic has yet to record).
class KeptHosts : public KeptRuns<google::protobuf::RepeatedPtrField<std::string>> {
 public:
  void Put(std::string_view key, std::string_view value) override {
    changed_.emplace(key);
    KeptRuns::Put(key, value);
  }
  void Delete(std::string_view key) override {
    changed_.emplace(key);
    KeptRuns::Delete(key);
  }
  // The keys written since the last read; the next read starts anew.
  std::set<std::string, std::less<>> TakeChanged() {
    Reading();
    return std::exchange(changed_, {});
  }
  // domains: every host; ports and ips: set by each read.
  model::TrafficStatistic& stat() { return stat_; }

 protected:
  bool Parse(std::string_view value, std::vector<std::string>& run) override { return !decodeStrings(value, run); }
  google::protobuf::RepeatedPtrField<std::string>& Sequence() override { return *stat_.mutable_domains(); }

 private:
  model::TrafficStatistic stat_;
  std::set<std::string, std::less<>> changed_;
};

// The lines of the cache rules as the visitor gets them: the lines of the
// node's fixed rules and of the rendered raw-cache fragments (the head, a
// few lines, set by each read), then the lines of every site's page-rule
// text in key order (the bucket this state is kept beside), or one empty
// line when no site has one.
class KeptCacheLines : public KeptRuns<std::vector<std::string>> {
 public:
  void Put(std::string_view key, std::string_view value) override {
    DropPlaceholder();
    KeptRuns::Put(key, value);
  }
  void Delete(std::string_view key) override {
    DropPlaceholder();
    KeptRuns::Delete(key);
  }
  void Clear() override {
    DropPlaceholder();
    KeptRuns::Clear();
  }
  void MarkStale() override {
    placeholder_ = false;
    KeptRuns::MarkStale();
  }
  // The lines with `head` in front.
  const std::vector<std::string>& Read(std::vector<std::string> head) {
    Reading();
    DropPlaceholder();
    if (!std::equal(head.begin(), head.end(), lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(head_))) {
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(head_));
      lines_.insert(lines_.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
      head_ = head.size();
    }
    if (total_ == 0) {
      lines_.emplace_back();
      placeholder_ = true;
    }
    return lines_;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 protected:
  bool Parse(std::string_view value, std::vector<std::string>& run) override {
    if (!ValidText(value)) return false;
    if (!value.empty()) run = splitLines(value);
    return true;
  }
  std::vector<std::string>& Sequence() override { return lines_; }

 private:
  // The empty line stands for no page rule only while a read's result is
  // out: it goes before anything changes.
  void DropPlaceholder() {
    if (placeholder_) lines_.pop_back();
    placeholder_ = false;
  }

  std::vector<std::string> lines_;
  bool placeholder_ = false;
};

// Builds the kept host list from the bucket, or leaves it stale when a
// record does not fit it (no metadata, or a list that does not decode): the
// usual read then gives the statistic.
Error BuildHosts(const Context& ctx, kv::Txn& tx, const std::string& name, KeptHosts& kept) {
  const Layout& l = layout();
  kept.Clear();
  auto b = tx.OpenBucket(name);
  if (!b.ok()) return kv::IsBucketNotFound(b.error()) ? Error() : b.error();
  static const Error kUnfit = Error::Plain("unfit");
  auto err = b->ForEach([&](std::string_view k, std::string_view v) -> Error {
    auto meta = storemodel::metaExits(ctx, l.subdomain->ID().ID(k));
    if (!meta.ok()) return meta.error();
    if (!*meta) return kUnfit;
    kept.Append(k, v);  // stale when the list does not decode
    return {};
  });
  if (err.Is(kUnfit)) {
    kept.MarkStale();
    return {};
  }
  return err;
}

// The kept form of type T beside the bucket `name`, built again in place
// from the bucket (Clear, then Append of each entry in key order) when there
// is none or it is stale; stale still when the bucket does not fit it.
template <typename T>
Result<T*> KeptOf(kv::Txn& tx, const std::string& name) {
  auto* kept = dynamic_cast<T*>(tx.FindKept(name));
  if (kept && !kept->stale()) return kept;
  if (!kept) kept = static_cast<T*>(tx.Keep(name, std::make_unique<T>()));
  if (!kept) return kv::ErrTxNotWritable();
  // In place: a form handed out before stays the kept one.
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
  return kept;
}

}  // namespace

Result<const std::vector<std::string>*> keptValues(const Context& ctx, const storemodel::UnitModel& model) {
  kv::Txn& tx = sessions::GetBblotTx(ctx);
  if (!tx.writable()) return static_cast<const std::vector<std::string>*>(nullptr);
  auto kept = KeptOf<KeptList>(tx, storemodel::generateInternalID(model.Key));
  if (!kept.ok()) return kept.error();
  if ((*kept)->stale()) return static_cast<const std::vector<std::string>*>(nullptr);
  return &(*kept)->Read();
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

Result<std::string> walkTrafficStatistic(const Context& ctx, std::string_view key) {
  const Layout& l = layout();
  kv::Txn& tx = sessions::GetBblotTx(ctx);
  if (!tx.writable()) return l.trafficStatistic->Get(ctx, key);
  std::string name = storemodel::generateInternalID(l.subdomain->Key);
  auto* kept = dynamic_cast<KeptHosts*>(tx.FindKept(name));
  if (!kept || kept->stale()) {
    // The usual read records every reference; the kept list starts here.
    auto rec = l.trafficStatistic->Get(ctx, key);
    if (!rec.ok()) return rec;
    if (!kept) kept = static_cast<KeptHosts*>(tx.Keep(name, std::make_unique<KeptHosts>()));
    if (auto err = BuildHosts(ctx, tx, name, *kept); err) return err;
    kept->TakeChanged();
    if (kept->stale()) return rec;
  }
  // References of the host lists written since the last read, as the usual
  // read records them (it skips a missing or empty list, the only encoding
  // of a list without hosts).
  const std::string ref = l.trafficStatistic->ID().ID(key);
  for (const auto& k : kept->TakeChanged()) {
    if (!kept->HasRun(k)) continue;
    std::string id = l.subdomain->ID().ID(k);
    auto meta = storemodel::metaExits(ctx, id);
    if (!meta.ok()) return meta.error();
    if (!*meta) {
      kept->MarkStale();  // no longer fits: read the usual way
      return l.trafficStatistic->Get(ctx, key);
    }
    if (auto err = storemodel::upgradeMdRc(ctx, id, ref); err) return err;
  }
  // The ports and addresses: a few records, read the usual way.
  auto composer = newTrafficStatisticCompose();
  if (auto err = storemodel::applyInputs(ctx, *l.trafficStatistic, *composer, key, {l.listenPort, l.rawIP}); err)
    return err;
  auto rest = composer->Build(ctx);
  if (!rest.ok()) return rest.error();
  model::TrafficStatistic others;
  if (auto err = unmarshalProto(*rest, others); err) return err;
  model::TrafficStatistic& stat = kept->stat();
  stat.mutable_ports()->Swap(others.mutable_ports());
  stat.mutable_ips()->Swap(others.mutable_ips());
  // Composed from nothing, the record is empty: the visitor hears of none.
  if (stat.ports_size() == 0 && stat.domains_size() == 0 && stat.ips_size() == 0) return std::string();
  return std::string(kKeptMarker);
}

Result<std::string> walkCacheRules(const Context& ctx, std::string_view key) {
  const Layout& l = layout();
  kv::Txn& tx = sessions::GetBblotTx(ctx);
  if (!tx.writable()) return l.rawCacheRules->Get(ctx, key);
  // The fixed rules and the rendered fragments, read the usual way: the
  // lines of the record without page rules, less the empty last one that
  // stands for them.
  auto composer = newComposeRawCache();
  if (auto err = storemodel::applyInputs(ctx, *l.rawCacheRules, *composer, key, {l.renderedRawCache, l.fixedCache});
      err)
    return err;
  auto text = composer->Build(ctx);
  if (!text.ok()) return text.error();
  std::vector<std::string> head = splitLines(*text);
  head.pop_back();

  auto found = KeptOf<KeptCacheLines>(tx, storemodel::generateInternalID(l.pageRule->Key));
  if (!found.ok()) return found.error();
  KeptCacheLines* kept = *found;
  if (kept->stale()) return l.rawCacheRules->Get(ctx, key);
  // The page rules count only with their metadata, as the usual read has
  // them; it records its reference there.
  std::string id = l.pageRule->ID().ID("");
  auto meta = storemodel::metaExits(ctx, id);
  if (!meta.ok()) return meta.error();
  if (kept->entries() > 0) {
    if (!*meta) return l.rawCacheRules->Get(ctx, key);
    if (auto err = storemodel::upgradeMdRc(ctx, id, l.rawCacheRules->ID().ID(key)); err) return err;
  }
  kept->Read(std::move(head));
  return std::string(kKeptMarker);
}

const std::vector<std::string>* keptCacheLines(const Context& ctx) {
  kv::Txn& tx = sessions::GetBblotTx(ctx);
  auto* kept = dynamic_cast<KeptCacheLines*>(tx.FindKept(storemodel::generateInternalID(layout().pageRule->Key)));
  return kept && !kept->stale() ? &kept->lines() : nullptr;
}

const model::TrafficStatistic* keptTrafficStatistic(const Context& ctx) {
  kv::Txn& tx = sessions::GetBblotTx(ctx);
  auto* kept = dynamic_cast<KeptHosts*>(tx.FindKept(storemodel::generateInternalID(layout().subdomain->Key)));
  return kept && !kept->stale() ? &kept->stat() : nullptr;
}

}  // namespace configstore
