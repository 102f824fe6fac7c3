// The trigger table, its actions and the runner.
#include "internal/atscfggen/triggers.h"

#include <set>
#include <utility>

#include "api/corvane/v1/site_rules.h"
#include "internal/atscfggen/generator.h"
#include "internal/global/errors.h"

namespace atscfggen {
namespace {

using Site = corvane::v1::Site;

// A change to a site runs through a fixed table of triggers, each joining path rules to actions on
// the configuration store. Generator::triggered selects the triggers whose rules match the changed
// paths and gives each one the new and the old site. Every action returns a context that the next
// trigger continues with, so a site's conversion, once cached there, serves the remap, parent,
// certificate, host name and port records alike. The first error ends the run. When a site is
// removed, the table is walked backwards.
ActionResult Done(const Context& ctx, Error err = {}) { return {ctx, std::move(err)}; }

// The remap data of a site, then `fn` with the context that carries it.
template <typename Fn>
ActionResult WithRemap(Generator& g, const Context& ctx, const Site& site, Fn fn) {
  // The result points to a shared record, hence the double dereference. `fn` receives it by
  // reference and must not keep it beyond the call.
  auto r = g.sharedRemapRenderData(ctx, site);
  if (!r.result.ok()) return Done(ctx, r.result.error());
  return Done(r.ctx, fn(r.ctx, **r.result));
}

// Matching is exact and case-sensitive; other text yields the enum's _Protocol value and no error.
model::ListenPort_Protocol ProtocolOf(std::string_view text) {
  if (text == "http") return model::ListenPort::HTTP;
  if (text == "https") return model::ListenPort::HTTPS;
  if (text == "http2") return model::ListenPort::HTTP2;
  return model::ListenPort::_Protocol;
}

Error Described(const Error& failure, const char* describe) {
  return global::ErrorWithDescribe(global::OrElse(failure, global::OperationFailed()), describe);
}

// Ports are claimed per entry, not per distinct port: two hosts under ForceHTTPS give two maps on
// 443 and two redirects from 80, so four calls. LeaveListenPorts walks the same two lists and must
// stay in step with this.
ActionResult InsertListenPorts(Generator& g, const Context& ctx, const Site& now) {
  return WithRemap(g, ctx, now, [&](const Context& c, const remap::RenderData& data) -> Error {
    for (const auto& m : data.remap.maps())
      if (auto err = g.repo().TouchGlobalListenPort(c, m.port(), ProtocolOf(m.protocol()),
                                                    {repo::TouchListenPortCombineHttp2()});
          err)
        return Described(err, "添加全局监听端口错误1");
    // The source port of a redirect needs a listener too; under ForceHTTPS port 80 appears only
    // here. The target port is not claimed in this loop because it has a map of its own.
    for (const auto& r : data.remap.redirects())
      if (auto err = g.repo().TouchGlobalListenPort(c, r.fromport(), ProtocolOf(r.fromprotocol()),
                                                    {repo::TouchListenPortCombineHttp2()});
          err)
        return Described(err, "添加全局监听端口错误2");
    return {};
  });
}

// The ports to release are derived again from the old site, so it must be the record they were
// claimed from.
ActionResult LeaveListenPorts(Generator& g, const Context& ctx, const Site& old) {
  return WithRemap(g, ctx, old, [&](const Context& c, const remap::RenderData& data) -> Error {
    for (const auto& m : data.remap.maps())
      if (auto err = g.repo().LeaveGlobalListenPort(c, m.port()); err) return Described(err, "删除全局监听端口错误2");
    for (const auto& r : data.remap.redirects())
      if (auto err = g.repo().LeaveGlobalListenPort(c, r.fromport()); err)
        return Described(err, "删除全局监听端口错误2");
    return {};
  });
}

// An action that ignores the context it is given back (store calls only).
SiteAction Plain(Generator& g, Error (*fn)(Generator&, const Context&, const Site&)) {
  // `fn` is a plain function pointer, so the lambdas passed here cannot capture and get the
  // generator as an argument. The action holds a reference to the generator, which must outlive
  // it.
  return [&g, fn](const Context& ctx, const Site& s) { return Done(ctx, fn(g, ctx, s)); };
}

// `apply` serves both a new and a changed site; `absent` serves a removed one and is given the old
// record.
std::unique_ptr<Trigger> General(std::string id, std::vector<std::string> rules, SiteAction apply,
                                 SiteAction absent) {
  return std::make_unique<GeneralTrigger>(std::move(id), std::move(rules), std::move(apply), std::move(absent));
}

// Five triggers use these rules as they are; three more extend them through HostsAnd.
const std::vector<std::string> kSiteHosts = {".:Domain", "./Subdomain:*"};

std::vector<std::string> HostsAnd(std::initializer_list<const char*> more) {
  std::vector<std::string> rules = kSiteHosts;
  rules.insert(rules.end(), more.begin(), more.end());
  return rules;
}

// The site order is removed by id, whereas the other records here are removed by domain.
std::unique_ptr<Trigger> newRawSiteParent(Generator& g) {
  return General(
      "raw-site", {"*"},
      Plain(g, [](Generator& g, const Context& c, const Site& s) { return g.repo().AppendSiteConfig(c, s); }),
      Plain(g, [](Generator& g, const Context& c, const Site& s) { return g.repo().RemoveSiteConfig(c, s.id()); }));
}

std::unique_ptr<Trigger> newTriggerRemap(Generator& g) {
  return General(
      "remap", kSiteHosts,
      [&g](const Context& ctx, const Site& s) {
        // In table order this is the first trigger that needs the conversion, and the ones after
        // it find it in the context. Removal needs only the domain and converts nothing.
        return WithRemap(g, ctx, s, [&](const Context& c, const remap::RenderData& d) {
          return g.repo().AppendRemap(c, s.domain(), d.remap);
        });
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) { return g.repo().RemoveRemap(c, s.domain()); }));
}

std::unique_ptr<Trigger> newTriggerParent(Generator& g) {
  return General(
      "parentID", kSiteHosts,
      [&g](const Context& ctx, const Site& s) {
        return WithRemap(g, ctx, s, [&](const Context& c, const remap::RenderData& d) {
          return g.repo().AppendParent(c, s.domain(), d.parent);
        });
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) { return g.repo().RemoveParent(c, s.domain()); }));
}

std::unique_ptr<Trigger> newTriggerSSLMutlicard(Generator& g) {
  return General(
      "ssl-multi-card", kSiteHosts,
      [&g](const Context& ctx, const Site& s) {
        // The certificate list is stored even when it has no entries, as for a site that serves
        // only HTTP.
        return WithRemap(g, ctx, s, [&](const Context& c, const remap::RenderData& d) {
          return g.repo().AppendSSLMulticard(c, s.domain(), d.certs);
        });
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) {
        return g.repo().RemoveSSLMulticard(c, s.domain());
      }));
}

std::unique_ptr<Trigger> newTriggerGlobalDomain(Generator& g) {
  return General(
      "globalDomain", kSiteHosts,
      [&g](const Context& ctx, const Site& s) {
        auto hosts = g._subdomains(ctx, s);
        if (!hosts.result.ok()) {
          // The added "pos" entry tells which step met the failure, since the same conversion
          // error can come from several triggers.
          auto e = global::OrElse(hosts.result.error(), global::OperationFailed());
          return Done(ctx, global::AppendMetadata(e, "pos", "全局域名Insert"));
        }
        // A host has one map per port, so HTTPOrHTTPS yields www twice, for 80 and 443. Each name
        // is kept once, in order of first appearance; the set takes a copy before the string is
        // moved.
        std::vector<std::string> unique;
        std::set<std::string> seen;
        for (auto& h : *hosts.result)
          if (seen.insert(h).second) unique.push_back(std::move(h));
        return Done(hosts.ctx, g.repo().AppendGlobalDomain(hosts.ctx, s.domain(), unique));
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) {
        return g.repo().RemoveGlobalDomain(c, s.domain());
      }));
}

// A change needs the old ports as well as the new ones, which GeneralTrigger does not pass on,
// hence the AdvancedTrigger.
std::unique_ptr<Trigger> newTriggerGlobalListenPort(Generator& g) {
  return std::make_unique<AdvancedTrigger>(
      "global-listen-port", kSiteHosts, [&g](const Context& ctx, const Site& s) { return InsertListenPorts(g, ctx, s); },
      [&g](const Context& ctx, const Site& old, const Site& now) {
        // A port both records use is released once and claimed again once.
        auto left = LeaveListenPorts(g, ctx, old);
        // Release comes before the claim: going from 80 and 8080 to 80 and 8443 releases 80 and
        // 8080, then claims 80 and 8443. In the other order the release of 80 would follow its new
        // claim.
        if (left.err) return left;
        return InsertListenPorts(g, ctx, now);
      },
      [&g](const Context& ctx, const Site& s) { return LeaveListenPorts(g, ctx, s); });
}

std::unique_ptr<Trigger> newTriggerRawCache2(Generator& g) {
  return General(
      "raw-cache2", HostsAnd({"./PageRuleConfig:*"}),
      [&g](const Context& ctx, const Site& s) {
        Site copy = s;  // the action sorts the page rules
        return Done(ctx, triggerApplyRawCache2(ctx, g.repo(), &copy));
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) {
        return g.repo().RemoveAdditionRawCacheForPageRule(c, s.domain());
      }));
}

std::unique_ptr<Trigger> newTriggerExtraConfig(Generator& g) {
  return General(
      "extra-config", HostsAnd({"./CacheConfig:*", "*"}),
      [&g](const Context& ctx, const Site& s) {
        auto extra = g.derive().extraSiteConfig(s);
        // A failed derivation returns before the store is written.
        if (!extra.ok()) return Done(ctx, extra.error());
        return Done(ctx, g.repo().AppendRenderedExtraSiteConfig(ctx, s.domain(), *extra));
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) {
        return g.repo().RemoveRenderedExtraSiteConfig(c, s.domain());
      }));
}

// Storing a site does nothing here; the trigger exists so that the certificate pack goes when the
// site does.
std::unique_ptr<Trigger> newRawSSLCertParent(Generator& g) {
  return General(
      "raw-ssl-cert", {"*"}, [](const Context& ctx, const Site&) { return Done(ctx); },
      Plain(g, [](Generator& g, const Context& c, const Site& s) { return g.repo().RemoveCertPack(c, s.domain()); }));
}

std::unique_ptr<Trigger> newTriggerExtraSecurityConfig(Generator& g) {
  return General(
      "extra-security",
      HostsAnd({"./FirewallConfig:*", "./SecuritySetting:*", "./SecurityManagedRules:*", "./DdosConfig:*",
                "./AntiStealingLinkConfig:*"}),
      [&g](const Context& ctx, const Site& s) {
        auto security = g.derive().extraSecurity(s);
        if (!security.ok()) return Done(ctx, security.error());
        return Done(ctx, g.repo().SetExtraSecurity(ctx, s.domain(), *security));
      },
      Plain(g, [](Generator& g, const Context& c, const Site& s) {
        return g.repo().RemoveExtraSecurity(c, s.domain());
      }));
}

}  // namespace

// One match of any rule with any path is enough. With no paths nothing matches, not even the rule
// "*".
bool GeneralTrigger::watch(const std::vector<std::string>& paths) const {
  for (const auto& rule : rules_)
    for (const auto& path : paths)
      if (corvane::v1::PathRuleMatches(rule, path)) return true;
  return false;
}

// A present `now` decides, and `old` is then ignored. With neither record the call succeeds and
// changes nothing.
ActionResult GeneralTrigger::triggered(const Context& ctx, const Site* now, const Site* old) {
  if (now) return apply_(ctx, *now);
  if (old) return absent_(ctx, *old);
  return Done(ctx);
}

ActionResult AdvancedTrigger::triggered(const Context& ctx, const Site* now, const Site* old) {
  if (now && !old) return insert_(ctx, *now);
  // The pair action takes the old site first, the reverse of this method's own parameters.
  if (now && old) return applyPair_(ctx, *old, *now);
  if (old) return absent_(ctx, *old);
  return Done(ctx);
}

// The order matters: raw-site is stored first and, as removal runs backwards, removed last.
const std::vector<TriggerConstructor>& TriggerTable() {
  static const std::vector<TriggerConstructor> table = {
      newRawSiteParent,    newTriggerRemap,           newTriggerParent,      newTriggerSSLMutlicard,
      newTriggerGlobalDomain, newTriggerGlobalListenPort, newTriggerRawCache2, newTriggerExtraConfig,
      newRawSSLCertParent, newTriggerExtraSecurityConfig,
  };
  return table;
}

// Returns one name per map, so repeats are possible and the caller has to remove them.
WithContext<std::vector<std::string>> Generator::_subdomains(const Context& ctx, const Site& site) {
  auto r = sharedRemapRenderData(ctx, site);
  if (!r.result.ok()) return {r.ctx, r.result.error()};
  std::vector<std::string> hosts;
  for (const auto& m : (*r.result)->remap.maps()) hosts.push_back(m.domain());
  return {r.ctx, std::move(hosts)};
}

Error Generator::triggered(const Context& ctx, const std::vector<std::string>& paths, const Site* now,
                           const Site* old, TriggerRun* run) {
  // Both records are checked before any trigger runs, so a bad one stops the change with nothing
  // written.
  for (const Site* s : {now, old})
    if (s)
      if (auto err = corvane::v1::CheckSiteRequired(*s); err) return err;
  std::vector<Trigger*> order;
  // Only this list of pointers is reversed; the generator keeps owning the triggers in table
  // order.
  for (auto& t : triggers_) order.push_back(t.get());
  if (!now) std::reverse(order.begin(), order.end());
  Context running = ctx;
  bool domains = false;
  for (Trigger* t : order) {
    if (!t->watch(paths)) continue;
    // The hook is told before the action, so it also sees a trigger that then fails.
    if (onTrigger_) onTrigger_(t->name());
    auto r = t->triggered(running, now, old);
    // Writes of earlier triggers are not undone here; that is left to whoever owns the
    // transaction.
    if (r.err) {
      logger_.Error("trigger失败", logkit::String("name", t->name()), logkit::Error(r.err));
      return r.err;
    }
    running = r.ctx;
    if (t->name() == "globalDomain") domains = true;
  }
  // Set only after the whole run succeeded, and never reset, so one TriggerRun can gather several
  // sites. It means the trigger ran, not that the list differs.
  if (domains && run) run->globalDomainChanged = true;
  return {};
}

// Unlike in triggered, `run` must not be null. It relies on the flag set there, so it has to come
// after it.
void Generator::readDomains(const Context& ctx, TriggerRun* run) {
  if (!run->globalDomainChanged) return;
  auto list = repo_->GetGlobalDomain(ctx);
  if (list.ok()) {
    run->globalDomains = std::move(*list);
  } else {
    // A failed read is not passed on: the list is left empty while the changed flag stays set.
    logger_.Info("获取全局域名失败", logkit::Error(list.error()));
    run->globalDomains.clear();
  }
}

}  // namespace atscfggen
