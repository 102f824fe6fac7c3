// The render visitor's shared parts and the Visit bodies of remap.config,
// parent.config, ssl_multicert.config and cache.config, plus VisitNodeConfig
// (the "config-loaded" notice hangs on it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/atscfggen/gen/cache/cache.h"
#include "internal/atscfggen/gen/remap/remap.h"
#include "internal/atscfggen/generator.h"

namespace atscfggen {
namespace {

// Go's filepath.Join of two parts: empty parts dropped, the result cleaned.
std::string Join(const std::string& base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  if (base.empty()) return xfs::Clean(name);
  if (name.empty()) return xfs::Clean(base);
  return xfs::Clean(base + "/" + std::string(name));
}

// Whether every element of `name` is a plain name (not empty, ".", "..").
bool PlainElements(std::string_view name) {
  while (true) {
    size_t slash = name.find('/');
    std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Join(base, name) for a base already cleaned (`cleanBase`): a name of plain
// elements cleans to itself after such a base, so it is appended as it is
// (a file per site: no cleaning pass per file).
std::string JoinClean(const std::string& base, const std::string& cleanBase, std::string_view name) {
  if (base.empty() || cleanBase == "." || !PlainElements(name)) return Join(base, name);
  std::string out;
  out.reserve(cleanBase.size() + 1 + name.size());
  out.append(cleanBase);
  if (cleanBase != "/") out.push_back('/');
  out.append(name);
  return out;
}

// Whether the regular file at `path` holds exactly `bytes` with the
// permission bits `mode`: one open, its fstat, and a read into a buffer kept
// by the thread (a pass compares thousands of files), one byte further than
// `bytes` to see a longer file. Opened without waiting (a FIFO there is no
// regular file and is never read).
bool HoldsExactly(const std::string& path, std::string_view bytes, uint32_t mode) {
  const xfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode ||
      st.st_size != static_cast<off_t>(bytes.size()))
    return false;
  thread_local std::string buf;
  if (buf.size() < bytes.size() + 1) buf.resize(bytes.size() + 1);
  size_t have = 0;
  while (have <= bytes.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + have, bytes.size() + 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  const bool same = have == bytes.size() && std::string_view(buf.data(), have) == bytes;
  // A large file (remap.config of many sites) does not keep its buffer.
  if (buf.size() > (size_t{1} << 20)) std::string().swap(buf);
  return same;
}

}  // namespace

RenderVisitor::RenderVisitor(Generator* inner, const entity::ConfigurationOption& conf, xfs::FileSystem& fs,
                             exact::NetInterfaceSource& interfaces)
    : atsConfigBasePath_(conf.tsOriginConfigPath),
      mappingBasePath_(conf.savePath),
      cleanAtsConfigBasePath_(xfs::Clean(conf.tsOriginConfigPath)),
      cleanMappingBasePath_(xfs::Clean(conf.savePath)),
      // A path join: an absolute certPath still ends up under the folder.
      atsCertPath_(Join(conf.tsOriginConfigPath, conf.certPath)),
      atsPriPath_(Join(conf.tsOriginConfigPath, conf.priPath)),
      inner_(inner),
      additionRawCacheTimes_(conf.additionRawCacheTimes),
      fs_(fs),
      interfaces_(interfaces) {}

std::string RenderVisitor::atsConfigPath(std::string_view name) const {
  return JoinClean(atsConfigBasePath_, cleanAtsConfigBasePath_, name);
}
std::string RenderVisitor::mappingPath(std::string_view name) const {
  return JoinClean(mappingBasePath_, cleanMappingBasePath_, name);
}
std::string RenderVisitor::atsCert(std::string_view name) const { return JoinClean(atsCertPath_, atsCertPath_, name); }
std::string RenderVisitor::atsPri(std::string_view name) const { return JoinClean(atsPriPath_, atsPriPath_, name); }

void RenderVisitor::markModifiedFiles(const std::string& path) { renderFiles_.push_back(path); }

std::vector<std::string> RenderVisitor::ModifiedFiles() {
  std::vector<std::string> taken = std::move(renderFiles_);
  renderFiles_.clear();
  // The first sighting of each path, then the kept ones moved to the front
  // in order (the views die before any string moves).
  std::vector<bool> first(taken.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) first[i] = seen.insert(taken[i]).second;
  }
  size_t kept = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (!first[i]) continue;
    if (kept != i) taken[kept] = std::move(taken[i]);
    ++kept;
  }
  taken.resize(kept);
  return taken;
}

Error RenderVisitor::writeAndFlush(const Context& ctx, const std::string& path, std::string_view bytes,
                                   std::string_view id) {
  if (auto err = writeFile(path, bytes); err) return err;
  flush(ctx, id);
  return {};
}

// The writer threads: one queue per thread, a path always on the same one.
class RenderVisitor::Writers {
 public:
  // One file to write, with the text `make` returns or else `bytes`, or to
  // remove. A plain record, not a callable: handing a file over costs no
  // allocation beyond its path and text.
  struct Job {
    std::string path;
    MakeText make;
    std::string bytes;
    uint32_t mode = 0;
    bool remove = false;
  };

  Writers(RenderVisitor& owner, size_t n) : owner_(owner), lanes_(n) {
    for (auto& lane : lanes_) lane.thread = std::thread([this, &lane] { Run(lane); });
  }
  ~Writers() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    for (auto& lane : lanes_) lane.wake.notify_all();
    for (auto& lane : lanes_) lane.thread.join();
  }
  size_t size() const { return lanes_.size(); }

  // Called by the one task that owns the visitor.
  void Add(Job job) {
    Lane& lane = lanes_[std::hash<std::string>{}(job.path) % lanes_.size()];
    lane.gathered.push_back({added_++, std::move(job)});
    // Handed over in groups: a wake-up per file would cost more than
    // most of the jobs (a comparison with the file as it is).
    if (lane.gathered.size() >= kGroup) HandOver(lane);
  }

  struct Outcome {
    std::string path;
    Error err;
    bool wrote = false;
  };
  // Waits for every job added so far; their outcomes in the order of Add.
  std::vector<Outcome> Wait() {
    std::unique_lock l(mu_);
    done_.wait(l, [&] { return pending_ == 0; });
    std::vector<Outcome> out = std::exchange(outcomes_, {});
    l.unlock();
    // What is left of each lane runs here, after the lane's earlier jobs: a
    // pass of a few files wakes no thread.
    out.resize(added_);
    for (auto& lane : lanes_) {
      for (auto& [index, job] : lane.gathered) {
        out[index].err = Do(job, &out[index].wrote);
        out[index].path = std::move(job.path);
      }
      lane.gathered.clear();
    }
    added_ = 0;
    return out;
  }
  // Drops the jobs that have not started and waits for the others.
  void Discard() {
    std::unique_lock l(mu_);
    for (auto& lane : lanes_) {
      pending_ -= lane.queue.size();
      lane.queue.clear();
      lane.gathered.clear();
    }
    done_.wait(l, [&] { return pending_ == 0; });
    outcomes_.clear();
    added_ = 0;
  }

 private:
  static constexpr size_t kGroup = 32;
  struct Lane {
    std::thread thread;
    std::condition_variable wake;
    std::deque<std::pair<size_t, Job>> queue;
    std::vector<std::pair<size_t, Job>> gathered;  // not handed over yet
  };
  void HandOver(Lane& lane) {
    if (lane.gathered.empty()) return;
    {
      std::lock_guard l(mu_);
      if (outcomes_.size() < added_) outcomes_.resize(added_);
      pending_ += lane.gathered.size();
      for (auto& j : lane.gathered) lane.queue.push_back(std::move(j));
    }
    lane.gathered.clear();
    lane.wake.notify_one();
  }
  void Run(Lane& lane) {
    std::unique_lock l(mu_);
    while (true) {
      lane.wake.wait(l, [&] { return stop_ || !lane.queue.empty(); });
      if (lane.queue.empty()) return;
      auto [index, job] = std::move(lane.queue.front());
      lane.queue.pop_front();
      l.unlock();
      bool wrote = false;
      Error err = Do(job, &wrote);
      l.lock();
      outcomes_[index].path = std::move(job.path);
      outcomes_[index].err = std::move(err);
      outcomes_[index].wrote = wrote;
      if (--pending_ == 0) done_.notify_all();
    }
  }

  Error Do(Job& job, bool* wrote) {
    if (job.remove) return owner_.removeNow(job.path);
    if (!job.make) return owner_.writeNow(job.path, job.bytes, job.mode, wrote);
    auto text = job.make();
    if (!text.ok()) return text.error();
    return owner_.writeNow(job.path, *text, job.mode, wrote);
  }

  RenderVisitor& owner_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Lane> lanes_;
  std::vector<Outcome> outcomes_;  // by the index of Add
  size_t pending_ = 0;
  bool stop_ = false;
  // Owned by the adding task.
  size_t added_ = 0;
};

RenderVisitor::~RenderVisitor() = default;

void RenderVisitor::writeInParallel(size_t writers) {
  dropWrites();
  parallel_ = writers > 0;
  // The threads stay for the next pass.
  if (parallel_ && (!writers_ || writers_->size() != writers)) writers_ = std::make_unique<Writers>(*this, writers);
}

void RenderVisitor::dropWrites() {
  if (parallel_) writers_->Discard();
}

Error RenderVisitor::writeNow(const std::string& path, std::string_view bytes, uint32_t mode, bool* wrote) {
  // A file that already holds these bytes with this mode is left alone (a
  // restart renders every file again, nearly all of them unchanged):
  // replacing it would change nothing but its inode.
  if (HoldsExactly(path, bytes, mode)) return {};
  xfs::StringReader reader(bytes);
  auto err = xfs::WriteWithFs(fs_, reader, path,
                              {xfs::WriteWithCreateParent(), xfs::WriteWithPermission(mode), xfs::WriteWithoutSync()});
  *wrote = !err;
  return err;
}

Error RenderVisitor::writeFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  if (parallel_) {
    writers_->Add({.path = path, .bytes = std::string(bytes), .mode = mode});
    return {};
  }
  bool wrote = false;
  auto err = writeNow(path, bytes, mode, &wrote);
  if (wrote) unsynced_.push_back(path);
  return err;
}

Error RenderVisitor::writeFileWith(const std::string& path, MakeText make, uint32_t mode) {
  if (!parallel_) {
    auto text = make();
    if (!text.ok()) return text.error();
    return writeFile(path, *text, mode);
  }
  writers_->Add({.path = path, .make = std::move(make), .mode = mode});
  return {};
}

Error RenderVisitor::writeAndFlushWith(const Context& ctx, const std::string& path, MakeText make,
                                       std::string_view id) {
  if (auto err = writeFileWith(path, std::move(make)); err) return err;
  flush(ctx, id);
  return {};
}

Error RenderVisitor::SyncWrites() {
  if (parallel_) {
    Error first;
    for (auto& o : writers_->Wait()) {
      if (o.wrote) unsynced_.push_back(std::move(o.path));
      if (o.err && !first) first = std::move(o.err);
    }
    if (first) return first;
  }
  if (unsynced_.empty()) return {};
  if (auto err = xfs::SyncWritten(fs_, unsynced_); err) return err;
  unsynced_.clear();
  return {};
}

Error RenderVisitor::removeFile(const std::string& path) {
  if (parallel_) {
    writers_->Add({.path = path, .remove = true});
    return {};
  }
  return removeNow(path);
}

Error RenderVisitor::removeNow(const std::string& path) {
  auto err = fs_.Remove(path);
  if (err && !xfs::IsNotExist(err)) return err;
  return {};
}

void RenderVisitor::flush(const Context& ctx, std::string_view id) {
  inner_->repo().Flush(ctx, id);
  ++flushes_;
}

void RenderVisitor::AfterCommit(std::function<void()> fn) { afterCommit_.push_back(std::move(fn)); }

void RenderVisitor::BeginSweep() {
  // The jobs of a run the store gave up (it may run a sweep twice).
  dropWrites();
  flushes_ = 0;
  afterCommit_.clear();
}

void RenderVisitor::EndSweep(bool committed) {
  auto actions = std::move(afterCommit_);
  afterCommit_.clear();
  // A failed sweep leaves its records marked: the next one writes their
  // files again, and syncs them.
  if (!committed) dropWrites();
  if (!committed) unsynced_.clear();
  if (!committed) return;
  for (auto& fn : actions) fn();
}

// ---- first stage: one site's fragments -----------------------------------------

Error RenderVisitor::VisitRemapRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                          const model::RemapData* remap) {
  auto& repo = inner_->repo();
  auto err = remap ? repo.SetRenderedRemap(ctx, key, remap::RenderRemap(*remap)) : repo.RemoveRenderedRemap(ctx, key);
  if (err) return err;
  flush(ctx, id);
  return {};
}

Error RenderVisitor::VisitParentRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                           const model::ParentData* parent) {
  auto& repo = inner_->repo();
  auto err =
      parent ? repo.SetRenderedParent(ctx, key, remap::RenderParent(*parent)) : repo.RemoveRenderedParent(ctx, key);
  if (err) return err;
  flush(ctx, id);
  return {};
}

Error RenderVisitor::VisitSSLMulticardRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                                 const model::SllMulticertData* certs) {
  auto& repo = inner_->repo();
  auto err = certs ? repo.SetRenderedSSLMulticard(ctx, key, remap::RenderSSLMulticard(*certs))
                   : repo.RemoveRenderedSSLMulticard(ctx, key);
  if (err) return err;
  flush(ctx, id);
  return {};
}

// ---- second stage: files of fragments --------------------------------------------

Error RenderVisitor::writeFragments(const Context& ctx, std::string_view id, const char* name,
                                    const std::vector<std::string>& fragments) {
  const std::string path = atsConfigPath(name);
  markModifiedFiles(path);
  std::string text;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (i) text += '\n';
    text += fragments[i];
  }
  return writeAndFlush(ctx, path, text, id);
}

Error RenderVisitor::VisitRenderedRemap(const Context& ctx, std::string_view id,
                                        const std::vector<std::string>& fragments) {
  return writeFragments(ctx, id, "remap.config", fragments);
}

Error RenderVisitor::VisitRenderedParent(const Context& ctx, std::string_view id,
                                         const std::vector<std::string>& fragments) {
  return writeFragments(ctx, id, "parent.config", fragments);
}

Error RenderVisitor::VisitRenderedSSLMulticard(const Context& ctx, std::string_view id,
                                               const std::vector<std::string>& fragments) {
  return writeFragments(ctx, id, "ssl_multicert.config", fragments);
}

// ---- cache rules -----------------------------------------------------------------------

Error RenderVisitor::VisitRawCache(const Context& ctx, std::string_view id, std::string_view key,
                                   const model::RawCacheData* data) {
  if (!data) {
    if (auto err = inner_->repo().RemoveRenderedRawCache(ctx, key); err) return err;
    flush(ctx, id);
    return {};
  }
  if (data->cache_suffix().empty()) {
    flush(ctx, id);
    return {};
  }
  auto text = cache::RawCacheText(*data);
  if (!text.ok()) {
    // A record whose rules cannot be written (a subdomain that would match
    // every host) contributes no rules; its earlier rules go too.
    inner_->logger().Error("渲染缓存规则失败", logkit::String("domain", std::string(key)), logkit::Error(text.error()));
  }
  auto& repo = inner_->repo();
  if (auto err = text.ok() ? repo.AppendRenderedRawCache(ctx, key, *text) : repo.RemoveRenderedRawCache(ctx, key); err)
    return err;
  flush(ctx, id);
  return {};
}

Error RenderVisitor::VisitRenderedCache(const Context& ctx, std::string_view id,
                                        const std::vector<std::string>& lines) {
  const std::string path = atsConfigPath("cache.config");
  markModifiedFiles(path);
  return writeAndFlush(ctx, path, cache::CacheConfigText(additionRawCacheTimes_, lines), id);
}

// ---- node.config in the mapping folder -------------------------------------------------

Error RenderVisitor::VisitNodeConfig(const Context& ctx, std::string_view id, const model::NodeConfig* node) {
  const std::string path = mappingPath("node.config");
  markModifiedFiles(path);
  const std::string text = node ? ProtoJsonLine(*node) : "{}";
  if (auto err = writeAndFlush(ctx, path, text, id); err) return err;
  // Published once in the life of the process, after the sweep commits (the
  // store may run this sweep's function again).
  if (!nodeLoadedNotified_) {
    AfterCommit([this] {
      if (nodeLoadedNotified_) return;
      nodeLoadedNotified_ = true;
      inner_->notifyNodeLoaded();
    });
  }
  return {};
}

}  // namespace atscfggen
