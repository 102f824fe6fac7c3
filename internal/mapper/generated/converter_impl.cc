/*
 * Copies protobuf requests and records member by member into a node record, connection and queue
 * settings, or the plain structs that the JSON writer prints. A null pointer yields nullopt where
 * the method returns an optional and a default-built struct elsewhere. Nested messages are copied
 * when they are present; otherwise the target keeps its default-built part. The path of queue
 * settings takes two steps: the request becomes a connection command, and that command then yields
 * the RabbitMQ configuration.
 */
#include "internal/mapper/generated/converter_impl.h"

#include "internal/atscfggen/mapperext/mapperext.h"

namespace mapper::generated {

namespace {

using Req = corvane::v1::SetConfigReq;
using Node = model::NodeConfig;
using Site = model::ExtraSiteConfig;
using Sec = model::ExtraSecurityConfig;

// Copies a repeated string or message field through its iterator range, so the vector owns its
// elements and outlives the message. An empty field gives an empty vector.
template <typename T>
std::vector<T> ListOf(const google::protobuf::RepeatedPtrField<T>& src) {
  return std::vector<T>(src.begin(), src.end());
}

// Protobuf keeps scalars in RepeatedField and strings or messages in RepeatedPtrField. These are
// unrelated templates, so each needs its own overload; the argument's type picks one. The int32
// sensitivity limits take this one.
template <typename T>
std::vector<T> ListOf(const google::protobuf::RepeatedField<T>& src) {
  return std::vector<T>(src.begin(), src.end());
}

// Makes dst equal to src, in the same order, whatever dst held before. The two must be different
// fields: with one field passed as both, Clear would empty the source before the loop reads it.
void CopyStrings(const google::protobuf::RepeatedPtrField<std::string>& src,
                 google::protobuf::RepeatedPtrField<std::string>* dst) {
  // Without this, strings already in the destination would stay in front of the copied ones.
  dst->Clear();
  dst->Reserve(src.size());
  for (const auto& s : src) dst->Add()->assign(s);
}

}  // namespace

// The copy differs from its source in one case: an absent reservedPort becomes a present,
// default-built one. Callers can then read it without testing for presence.
std::optional<entity::Conf> ConverterImpl::CloneConf(const entity::Conf* conf) const {
  if (conf == nullptr) return std::nullopt;
  // Conf is plain values: copying it copies every list and map.
  entity::Conf copy = *conf;
  // Works on the copy, so the caller's Conf is left unchanged; a reservedPort that already has a
  // value is kept.
  if (!copy.confOption.reservedPort) copy.confOption.reservedPort.emplace();
  return copy;
}

// Carries values over without range checks or defaults of its own; a scalar the request left unset
// arrives as its protobuf default. Lists keep the order of the request, since each entry is
// appended in turn.
std::optional<model::NodeConfig> ConverterImpl::NodeConfigFromApi(const Req* req) const {
  if (req == nullptr) return std::nullopt;
  Node node;
  node.set_id(req->id());
  node.set_mem_cache_proportion(req->memory_usage());
  node.set_cache_path(req->disk_path());
  node.set_disk_cache_proportion(req->disk_ratio());
  node.set_max_single_file_cache_in_disk(req->max_single_file_cache_in_disk());
  node.set_max_single_file_cache_in_memory(req->max_single_file_cache_in_memory());
  CopyStrings(req->public_ip_array(), node.mutable_public_ip());
  CopyStrings(req->private_ip_array(), node.mutable_private_ip());

  // Always created, so the stored node record carries a compression option.
  Node::CompressOption* compress = node.mutable_compress_options();
  // Without options in the request the created message stays at its defaults. A reader of the node
  // record therefore cannot tell that case from a request that sent an options message with
  // nothing set.
  if (req->has_compress_options()) {
    const Req::CompressOption& src = req->compress_options();
    CopyStrings(src.compress_type(), compress->mutable_compress_type());
    compress->set_compress_level(src.compress_level());
    compress->set_min(src.min());
    compress->set_max(src.max());
  }

  // Reserving just avoids regrowth; the entries come from add_managed_rules, which returns a
  // pointer to an element owned by the node.
  node.mutable_managed_rules()->Reserve(req->managed_rules_size());
  for (const auto& src : req->managed_rules()) {
    Node::WAFManagedStrategy* dst = node.add_managed_rules();
    dst->set_priority(src.priority());
    dst->set_hash(src.hash());
    // The request and the node record declare separate enum types, so the cast carries the bare
    // number. Both must give an action the same number: the compiler would not notice if one were
    // renumbered.
    dst->set_op(static_cast<Node::WAFManagedStrategy::Action>(src.op()));
    dst->set_dft_enable(src.dft_enable());
  }
  node.mutable_ddos_rules()->Reserve(req->ddos_rules_size());
  for (const auto& src : req->ddos_rules()) {
    Node::DDOSManagedStrategy* dst = node.add_ddos_rules();
    dst->set_priority(src.priority());
    dst->set_hash(src.hash());
    dst->set_dft_op(static_cast<Node::DDOSManagedStrategy::Action>(src.dft_op()));
    // Sensitivity is carried by number as well, under the same condition that both enums agree.
    dst->set_sensitivity(static_cast<Node::DDOSManagedStrategy::Sensitivity>(src.sensitivity()));
  }
  node.mutable_fixed_cache_config()->Reserve(req->fixed_cache_config_size());
  for (const auto& src : req->fixed_cache_config()) {
    Node::FixedCacheTTL* dst = node.add_fixed_cache_config();
    CopyStrings(src.file_type(), dst->mutable_file_type());
    dst->set_cache_ttl(src.cache_ttl());
  }
  node.mutable_waf_rules()->Reserve(req->waf_rules_size());
  for (const auto& src : req->waf_rules()) {
    Node::WAFRule* dst = node.add_waf_rules();
    dst->set_id(src.id());
    dst->set_name(src.name());
    dst->set_expression(src.expression());
    // A number without a matching name is not stopped here. NodeFirewallJsonFrom refuses it later,
    // when it finds no action code: 42, for example, passes through this cast and ends there as an
    // error with "op" set to "42".
    dst->set_operation(static_cast<Node::WAFRule::FirewallMatchOperation>(src.operation()));
    dst->set_property(src.property());
    dst->set_is_enabled(src.is_enabled());
  }

  node.set_enable_bbr(req->enable_bbr());
  node.set_port_begin(req->port_begin());
  node.set_port_end(req->port_end());
  node.set_enable_guard_node(req->enable_guard_node());
  node.set_enable_bandwidth_limit_node(req->enable_bandwidth_limit_node());
  return node;
}

// The result has no sign of failure: null gives a default-built command. A caller that must tell
// this from a request with unset fields has to check the pointer itself.
cmd::SetConnectionConfig ConverterImpl::SetConnectionConfigFromApi(
    const corvane::v1::SetConnectionConfigReq* req) const {
  cmd::SetConnectionConfig out;
  if (req == nullptr) return out;
  out.MgrIp = req->mgr_ip();
  out.RabbitUrl = req->rabbit_url();
  out.RabbitExchangeName = req->rabbit_exchange_name();
  out.ExchangeType = req->exchange_type();
  out.RoutingKey = req->routing_key();
  out.ReportHttpAddr = req->report_http_addr();
  out.ReportUploadNodeStatAddr = req->report_upload_node_stat_addr();
  out.HeartAddr = req->heart_addr();
  out.QueueName = req->queue_name();
  out.AccessToken = req->access_token();
  out.BbrKoAddr = req->bbr_ko_addr();
  out.BbrKoToken = req->bbr_ko_token();
  return out;
}

// Takes the five broker members of the command and leaves its tokens, report addresses and manager
// address behind, so holders of the queue configuration don't receive them.
entity::RabbitMQConfiguration ConverterImpl::RabbitMQConfigurationFromSetConnectionConfig(
    const cmd::SetConnectionConfig* command) const {
  entity::RabbitMQConfiguration out;
  if (command == nullptr) return out;
  out.rabbitUrl = command->RabbitUrl;
  out.rabbitExchangeName = command->RabbitExchangeName;
  out.exchangeType = command->ExchangeType;
  out.routingKey = command->RoutingKey;
  out.queueName = command->QueueName;
  return out;
}

// Tests presence at two levels, since a parent message may be there without its child. The site's
// nested security record is not read; security settings take their own path through
// ExtraSecurityJsonFrom.
std::optional<model::ExtraSiteConfigJson> ConverterImpl::ExtraSiteConfigJsonFrom(const Site* config) const {
  if (config == nullptr) return std::nullopt;
  model::ExtraSiteConfigJson out;
  out.OriginHost = config->origin_host();
  out.OriginConnectTimeout = config->origin_connect_timeout();
  out.BandwidthLimiting = config->bandwidth_limiting();
  out.InArrears = config->in_arrears();

  // When the cache record is absent, out.Cache stays as default construction left it, so the
  // writer still has an object to print.
  if (config->has_cache()) {
    const Site::Cache& src = config->cache();
    out.Cache.set_ttl(src.ttl());
    out.Cache.set_browser_ttl(src.browser_ttl());
    out.Cache.set_level(src.level());
    out.Cache.set_max_size(src.max_size());
    out.Cache.set_always_online(src.always_online());
    out.Cache.set_development_mode(src.development_mode());
  }

  // The edge plug-in requires "Compression" and "TrueClientIpHeader" as
  // objects: without a source they stay at their zero values, never absent.
  if (config->has_speedoptimization()) {
    const Site::SpeedOptimization& src = config->speedoptimization();
    out.SpeedOptimization.Prefetch = src.prefetch();
    out.SpeedOptimization.AutoMinify = src.autominify();
    // Needs its own test: a record with just prefetch set passes the outer check, skips this block
    // and leaves Compression with enable false, level 0 and an empty content_types list.
    if (src.has_compression()) {
      const auto& c = src.compression();
      auto& dst = out.SpeedOptimization.Compression;
      dst.set_enable(c.enable());
      dst.set_encoding_type(c.encoding_type());
      dst.set_level(c.level());
      dst.set_min(c.min());
      dst.set_max(c.max());
      CopyStrings(c.content_types(), dst.mutable_content_types());
    }
  }

  if (config->has_network()) {
    const Site::Network& src = config->network();
    out.Network.EnableRedirect = src.enable_redirect();
    out.Network.EnableIpcountry = src.enable_ipcountry();
    // Same two-level rule as for compression: the redirect and country flags are taken even when
    // the header record is absent.
    if (src.has_trueclientipheader()) {
      out.Network.TrueClientIpHeader.set_enable(src.trueclientipheader().enable());
      out.Network.TrueClientIpHeader.set_value(src.trueclientipheader().value());
    }
  }

  if (config->has_rules()) {
    const Site::Rule& src = config->rules();
    auto& dst = out.Rules;
    // The counts are copied as stored, not computed from the lists below, so a count and the
    // length of its list agree only if the source record has them in agreement.
    dst.PageRulesCount = src.page_rules_count();
    dst.UrlRewriteRulesCount = src.url_rewrite_rules_count();
    dst.RequestHeadersCount = src.request_headers_count();
    dst.ResponseHeadersCount = src.response_headers_count();
    dst.AddVisitorLocation = src.add_visitor_location();
    dst.RemoveVisitorIp = src.remove_visitor_ip();
    dst.RemoveXPoweredBy = src.remove_x_powered_by();
    dst.AddSecurityHeaders = src.add_security_headers();

    dst.PageRules.reserve(src.pagerules_size());
    for (const auto& rule : src.pagerules()) {
      model::ExtraSiteConfigRulePageRuleOptimizationJson page;
      page.Enable = rule.enable();
      page.UrlPattern = rule.url_pattern();
      // The helper turns the typed settings into maps for the writer. A rule with no settings is
      // printed with "settings" null, which is the one place where the reader accepts a null.
      page.Settings = mapperext::ExtraSiteConfigRulePageRuleSettingsToMaps(rule.settings());
      dst.PageRules.push_back(std::move(page));
    }
    dst.UrlRewriteRules.reserve(src.urlrewriterules_size());
    for (const auto& rule : src.urlrewriterules()) {
      // The struct holds rewrite rules as protobuf messages, yet they are copied setter by setter.
      // A field added to the message reaches the file only once a line for it is added here.
      Site::Rule::UrlRewriteRule r;
      r.set_enable(rule.enable());
      r.set_expression(rule.expression());
      r.set_path(rule.path());
      r.set_query(rule.query());
      r.set_path_action(rule.path_action());
      r.set_query_action(rule.query_action());
      dst.UrlRewriteRules.push_back(std::move(r));
    }
    dst.RequestHeaderRules.reserve(src.requestheaderrules_size());
    for (const auto& rule : src.requestheaderrules()) {
      Site::Rule::RequestHeaderRule r;
      r.set_enable(rule.enable());
      r.set_expression(rule.expression());
      for (const auto& h : rule.request_headers()) {
        // The pointer belongs to r, so the header must be filled before r is moved into the list
        // below.
        auto* header = r.add_request_headers();
        header->set_header(h.header());
        header->set_value(h.value());
        header->set_action(h.action());
      }
      dst.RequestHeaderRules.push_back(std::move(r));
    }
    dst.ResponseHeaderRules.reserve(src.responseheaderrules_size());
    for (const auto& rule : src.responseheaderrules()) {
      Site::Rule::ResponseHeaderRule r;
      r.set_enable(rule.enable());
      r.set_expression(rule.expression());
      for (const auto& h : rule.response_headers()) {
        auto* header = r.add_response_headers();
        header->set_header(h.header());
        header->set_value(h.value());
        header->set_action(h.action());
      }
      dst.ResponseHeaderRules.push_back(std::move(r));
    }
  }

  if (config->has_custompages()) {
    const Site::CustomPage& src = config->custompages();
    out.CustomPages.set_enable_origin_error_pages(src.enable_origin_error_pages());
    // The pages can be appended without a Clear, because out was built in this call and its list
    // starts empty.
    for (const auto& p : src.pages()) {
      auto* page = out.CustomPages.add_pages();
      page->set_type(p.type());
      page->set_page(p.page());
    }
  }

  if (config->has_websocket()) {
    out.Websocket.set_enable(config->websocket().enable());
    out.Websocket.set_ttl(config->websocket().ttl());
  }
  return out;
}

// Drops the use_dft_ flags of DDoS and managed rules, so they don't appear in the file. The status
// of managed rules is left unset here; HostSecurityJsonFile fills it in afterwards.
std::optional<model::ExtraSecurityConfigJson> ConverterImpl::ExtraSecurityJsonFrom(const Sec* config) const {
  if (config == nullptr) return std::nullopt;
  model::ExtraSecurityConfigJson out;
  out.SecurityLevel = config->security_level();
  out.ChallengeTtl = config->challenge_ttl();

  if (config->has_refereracl()) {
    const Sec::_RefererACL& src = config->refereracl();
    out.RefererACL.Enable = src.enable();
    // A present record with empty lists gives empty vectors, which are printed as [] and not as
    // null.
    out.RefererACL.AllowList = ListOf(src.allowlist());
    out.RefererACL.BlockList = ListOf(src.blocklist());
    out.RefererACL.AllowEmpty = src.allow_empty();
  }

  if (config->has_ddos()) {
    out.DDos.L7.reserve(config->ddos().l7_size());
    for (const auto& src : config->ddos().l7()) {
      model::ExtraSecurityConfigXDDOSXL7Json rule;
      rule.Enable = src.enable();
      rule.RuleId = src.rule_id();
      rule.Action = src.action();
      rule.Sensitivity = src.sensitivity();
      rule.SensitivityLimit = ListOf(src.sensitivity_limit());
      // The edge plug-in reads three limits and refuses the whole file when
      // one is missing; a short list is completed with the standard ones.
      for (size_t i = rule.SensitivityLimit.size(); i < model::kSensitivityLimits.size(); ++i) {
        // The index starts at the stored length, so stored limits keep their places. Two stored
        // limits start it at 2 and gain just the third standard value; an empty list gains all
        // three; a list of three or more skips the loop and is kept whole.
        rule.SensitivityLimit.push_back(model::kSensitivityLimits[i]);
      }
      out.DDos.L7.push_back(std::move(rule));
    }
  }

  // Unlike the DDoS rules, these lists sit directly in the record, so no presence test is needed:
  // an absent list has size 0 and the loop does nothing.
  out.ManagedRules.reserve(config->managedrules_size());
  for (const auto& src : config->managedrules()) {
    model::ExtraSecurityConfigManagedRuleJson rule;
    rule.Enable = src.enable();
    rule.RuleId = src.rule_id();
    rule.Action = src.action();
    out.ManagedRules.push_back(std::move(rule));
  }

  out.CustomRules.reserve(config->customrules_size());
  for (const auto& src : config->customrules()) {
    Sec::CustomRule rule;
    rule.set_enable(src.enable());
    rule.set_rule_id(src.rule_id());
    rule.set_expression(src.expression());
    rule.set_action(src.action());
    out.CustomRules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace mapper::generated
