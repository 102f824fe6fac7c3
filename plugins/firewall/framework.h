#pragma once
// The templates that tie per-site rule sets to the proxy's hooks, shared by
// the DDoS and WAF plug-ins:
//
//   Watcher<Key, Callback>  one rule of one site and the function that judges
//                           a transaction against it: true lets it proceed,
//                           false means the reactor has answered it.
//   Detector<Watcher>       the registry of watchers by site; a plug-in's hook
//                           object derives from (or holds) one.
//   Reactor<Config>         one site's rule set; registers the site's watchers
//                           and answers a transaction when a rule is hit.
//                           Declared here, defined by each plug-in.
//   Site<Config>            a site name and its reactor.
//   SiteManager<Site>       the registry of sites.
//
// Lifetime: a watcher's callback holds its reactor by shared ownership, and
// find() hands out an immutable snapshot of a site's watcher list, so a
// reactor stays alive while any hook still runs a watcher copy taken before
// its site was updated or removed. A reactor therefore keeps its own copy of
// the site name rather than a reference to its Site's.
//
// Locks, in the order they nest: a SiteManager's mutex, a Site's mutex, a
// Detector's mutex. Hooks take only the detector's, and only to copy a
// snapshot pointer; callbacks run outside every lock. A detector's changed()
// runs after its own lock is let go (the site's locks still held).
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace firewall {

template <typename Key, typename Callback>
struct Watcher {
  using KeyType = Key;
  std::string site;
  Key key;
  Callback callback;
};

template <typename W>
class Detector {
 public:
  using WatcherType = W;
  using WatcherList = std::vector<W>;
  using Snapshot = std::shared_ptr<const WatcherList>;

  Detector() = default;
  virtual ~Detector() = default;
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  virtual void startup() = 0;
  virtual void shutdown() = 0;

  bool has(const std::string& site) const {
    std::lock_guard lock(mutex_);
    return registry_.contains(site);
  }

  // The site's watchers in registration order; null when it has none. The
  // list never changes after it is handed out.
  Snapshot find(const std::string& site) const {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(site);
    return it == registry_.end() ? nullptr : it->second;
  }

  // A watcher whose key the site already has is ignored: the first stays.
  void watch(const W& watcher) { watch(std::vector<W>{watcher}); }

  // Adds watchers of one site at once: one copy of its list and one
  // changed(), however many there are. Keys behave as in watch(W).
  void watch(const std::vector<W>& watchers) {
    if (watchers.empty()) return;
    const std::string& site = watchers.front().site;
    {
      std::lock_guard lock(mutex_);
      Snapshot& slot = registry_[site];
      auto next = slot ? std::make_shared<WatcherList>(*slot) : std::make_shared<WatcherList>();
      const size_t held_before = next->size();
      for (const W& watcher : watchers) {
        const bool held = std::any_of(next->begin(), next->end(), [&](const W& w) { return w.key == watcher.key; });
        if (!held) next->push_back(watcher);
      }
      if (next->size() == held_before) return;
      slot = std::move(next);
    }
    changed(site);
  }

  void unwatch(const std::string& site) {
    {
      Snapshot gone;  // released after the lock, so a reactor never dies under it
      std::lock_guard lock(mutex_);
      auto it = registry_.find(site);
      if (it == registry_.end()) return;
      gone = std::move(it->second);
      registry_.erase(it);
    }
    changed(site);
  }

 protected:
  // Called after the site's watcher list was replaced or dropped, outside
  // the detector's lock, on the thread that changed it.
  virtual void changed(const std::string& site) { (void)site; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Snapshot> registry_;
};

// Defined by each plug-in for its rule-set type.
template <typename Config>
class Reactor;

// What every reactor does alike: it holds its site's name and rule set, and
// replaces the rule set as init() and update() say. `Derived` supplies
// enable() (register the watchers) and disable() (withdraw them).
template <typename Config, typename Derived>
class ReactorBase : public std::enable_shared_from_this<Derived> {
 public:
  ReactorBase(const ReactorBase&) = delete;
  ReactorBase& operator=(const ReactorBase&) = delete;

  void init(const Config& config) {
    setConfig(config);
    derived().enable();
  }
  void update(const Config& config) {
    derived().disable();
    setConfig(config);
    derived().enable();
  }
  const std::string& site() const { return site_; }

 protected:
  explicit ReactorBase(std::string site) : site_(std::move(site)) {}
  ~ReactorBase() = default;

  // Runs `read` on the rule set under the reactor's lock, which also guards
  // whatever per-request state the derived reactor keeps with it.
  template <typename Read>
  auto withConfig(Read&& read) const {
    std::lock_guard lock(mutex_);
    return read(config_);
  }

 private:
  void setConfig(const Config& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
  }
  Derived& derived() { return static_cast<Derived&>(*this); }

  const std::string site_;
  mutable std::mutex mutex_;
  Config config_;
};

template <typename C>
struct Site {
  using Config = C;
  using ReactorType = Reactor<C>;

  Site(std::string site_name, std::shared_ptr<ReactorType> site_reactor)
      : name(std::move(site_name)), reactor(std::move(site_reactor)) {}

  std::string name;
  std::shared_ptr<ReactorType> reactor;
  std::mutex mutex;  // serialises changes of the reactor's rule set
};

template <typename SiteT>
class SiteManager {
 public:
  using Config = typename SiteT::Config;
  using ReactorType = typename SiteT::ReactorType;
  using ReactorFactory = std::function<std::shared_ptr<ReactorType>(const std::string& name)>;

  explicit SiteManager(ReactorFactory factory) : factory_(std::move(factory)) {}
  SiteManager(const SiteManager&) = delete;
  SiteManager& operator=(const SiteManager&) = delete;

  // Creates the site with `config`, or replaces a known site's rule set.
  int add(const std::string& name, const Config& config) {
    std::lock_guard lock(mutex_);
    auto it = sites_.find(name);
    if (it != sites_.end()) {
      std::lock_guard site_lock(it->second->mutex);
      it->second->reactor->update(config);
      return 0;
    }
    auto site = std::make_unique<SiteT>(name, factory_(name));
    site->reactor->init(config);
    sites_.emplace(name, std::move(site));
    return 0;
  }

  // Replaces a known site's rule set; false for an unknown site.
  bool update(const std::string& name, const Config& config) {
    std::lock_guard lock(mutex_);
    auto it = sites_.find(name);
    if (it == sites_.end()) return false;
    std::lock_guard site_lock(it->second->mutex);
    it->second->reactor->update(config);
    return true;
  }

  // Withdraws the site's watchers, then drops the site; its reactor goes
  // when the last watcher copy in flight lets it go.
  bool remove(const std::string& name) {
    std::unique_ptr<SiteT> gone;
    std::lock_guard lock(mutex_);
    auto it = sites_.find(name);
    if (it == sites_.end()) return false;
    {
      std::lock_guard site_lock(it->second->mutex);
      it->second->reactor->disable();
    }
    gone = std::move(it->second);
    sites_.erase(it);
    return true;
  }

  bool has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return sites_.contains(name);
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return sites_.size();
  }

  std::shared_ptr<ReactorType> reactor(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = sites_.find(name);
    return it == sites_.end() ? nullptr : it->second->reactor;
  }

 private:
  ReactorFactory factory_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<SiteT>> sites_;
};

}  // namespace firewall
