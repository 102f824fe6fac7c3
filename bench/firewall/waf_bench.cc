// The WAF detector on one request, as grellin_plugin runs it after remapping:
// a site with 20 custom rules and all 16 managed checks switched on, none of
// which matches, so every rule and check runs to its end. Run on one thread
// and on four (the proxy's transaction threads share the Lua states, the
// detectors' locks and the compiled patterns). Target: at most 1.2 us per
// clean request on one thread.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/src/lua_expr.h"
#include "plugins/firewall/fake_transaction.h"
#include "plugins/firewall/waf/waf.h"

namespace {

constexpr char kSite[] = "shop.example.com";
// The same rules split, to see where the time goes.
constexpr char kCustomOnly[] = "custom.example.com";
constexpr char kManagedOnly[] = "managed.example.com";

// Custom rules as a shop's operators write them.
const std::vector<std::string> kCustomRules = {
    "http.request.uri.path eq \"admin/config.php\"",
    "ip.src in {\"203.0.113.10\", \"203.0.113.11\", \"203.0.113.12\"}",
    "http.user_agent contains \"python-requests\"",
    "http.user_agent contains \"Go-http-client\" or http.user_agent contains \"zgrab\"",
    "http.request.uri.path matches \".*\\.env$\"",
    "http.request.uri.query contains \"<script\"",
    "http.request.method eq \"DELETE\"",
    "ssl and http.request.uri.path eq \"checkout/debug\"",
    "http.host eq \"staging.shop.example.com\" and ip.src ne \"198.51.100.1\"",
    "http.referer eq \"bad-referrer.example.org\"",
    "http.request.uri matches \".*/\\.git/.*\"",
    "ip.geoip.country eq \"XX\"",
    "http.request.uri.path eq \"xmlrpc.php\" or http.request.uri.path eq \"wp-admin/install.php\"",
    "http.x_forwarded_for eq \"192.0.2.250\"",
    "http.request.method eq \"PUT\" and http.request.uri.path eq \"upload\"",
    "not (http.host eq \"shop.example.com\") and http.request.uri.path eq \"cart\"",
    "http.user_agent eq \"\"",
    "http.request.full_uri contains \"cmd.exe\"",
    "ip.geoip.continent eq \"AN\"",
    "http.request.uri.query matches \".*(select|union).*from.*\"",
};

struct Setup {
  Setup()
      : sites([this](const std::string& name) {
          return waf::Reactor::create(name, detector, [](const firewall::Event&) {});
        }) {
    waf::Config custom;
    for (size_t i = 0; i < kCustomRules.size(); ++i) {
      waf::CustomRule& rule = custom["rule-" + std::to_string(i)];
      rule.expression = kCustomRules[i];
      rule.compiled = cdn_common::LuaExpr::compile(kCustomRules[i]);
      rule.action = waf::kBlock;
    }
    waf::Config managed;
    for (size_t id = 0; id < waf::kManagedCount; ++id) {
      waf::ManagedRule& rule = managed[static_cast<waf::ManagedId>(id)];
      rule.disabled = false;
      rule.action = waf::kBlock;
    }
    waf::Config both = custom;
    for (waf::ManagedId id : managed.managedKeys()) both[id] = managed.find(id);
    sites.add(kSite, both);
    sites.add(kCustomOnly, custom);
    sites.add(kManagedOnly, managed);
  }
  waf::Detector detector;
  waf::SiteManager sites;
};

Setup& setup() {
  static Setup* const s = new Setup();
  return *s;
}

firewall::FakeTransaction cleanRequest() {
  firewall::FakeTransaction t;
  t.request.host = kSite;
  t.request.path = "products/42/reviews";
  t.request.query = "page=2&sort=newest";
  t.request.client_address = "192.0.2.77";
  t.request.headers = {{"Host", kSite},
                       {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
                       {"Accept", "text/html,application/xhtml+xml"},
                       {"Accept-Language", "en-GB,en;q=0.5"},
                       {"Referer", "https://shop.example.com/products/42"},
                       {"Cookie", "session=0123456789abcdef"}};
  return t;
}

void runSite(benchmark::State& state, const char* site_name) {
  Setup& s = setup();
  // The plug-in holds its site key as a string; so does the loop.
  const std::string site = site_name;
  firewall::FakeTransaction t = cleanRequest();
  for (auto _ : state) {
    t.reset();
    s.detector.process(site, t);
    if (t.outcome != firewall::FakeTransaction::Outcome::kResumed) state.SkipWithError("a rule fired");
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole WAF of one request: 20 custom rules and 16 managed checks.
void BM_WafDetectorCleanRequest(benchmark::State& state) { runSite(state, kSite); }
void BM_WafCustomRulesOnly(benchmark::State& state) { runSite(state, kCustomOnly); }
void BM_WafManagedChecksOnly(benchmark::State& state) { runSite(state, kManagedOnly); }
BENCHMARK(BM_WafDetectorCleanRequest)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_WafCustomRulesOnly)->Threads(1)->UseRealTime();
BENCHMARK(BM_WafManagedChecksOnly)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
