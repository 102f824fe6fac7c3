// The composers of the six derived records and the trigger key that ties a
// site's records to its host names.
#include <algorithm>
#include <optional>

#include "common/logkit/logkit.h"
#include "internal/data/configstore/layout.h"

namespace configstore {

namespace {

// Cuts at the first colon only, so "x:a:b" gives "a:b", and an id without a colon comes back
// whole. The result is a view into the caller's text: code that keeps it longer than `id` lives
// must copy it, as the composers do for `domain_`.
std::string_view KeyPart(std::string_view id) {
  auto pos = id.find(':');
  return pos == std::string_view::npos ? id : id.substr(pos + 1);
}

// "Logged and returned": a decoding failure of an input.
template <typename T>
Error DecodeInput(std::string_view id, std::string_view bytes, T& out, logkit::Level level = logkit::Level::kDebug) {
  if (auto err = unmarshalProto(bytes, out); err) {
    auto log = logkit::L();
    // The level is tested first so that the log fields are not built when the entry would be
    // dropped. The error is returned either way, so a silent level never hides a failure from the
    // caller.
    if (log.Enabled(level))
      log.Write(level, "序列化失败", std::source_location::current(),
                {logkit::Error(err), logkit::String("id", id)});
    return err;
  }
  return {};
}

// The counterpart of DecodeInput for inputs stored as string lists rather than as protobuf
// messages.
template <typename Out>
Error DecodeStringsInput(std::string_view id, std::string_view bytes, Out& out,
                         logkit::Level level = logkit::Level::kDebug) {
  if (auto err = decodeStrings(bytes, out); err) {
    auto log = logkit::L();
    if (log.Enabled(level))
      log.Write(level, "序列化失败", std::source_location::current(),
                {logkit::Error(err), logkit::String("id", id)});
    return err;
  }
  return {};
}

// Whether the host list `bytes` names `domain`; a list that does not
// decode counts as empty.
bool ListsHost(std::string_view bytes, std::string_view domain) {
  bool found = false;
  // `|=` keeps an earlier match while the walk goes on to the end. A decoding error found after a
  // match still gives false.
  if (forEachString(bytes, [&](std::string_view h) { found |= h == domain; })) return false;
  return found;
}

// The Build check of the two per-host records: the site the host `domain`
// belongs to lists it. `applied`: the site's host list as the read of the
// record's inputs handed it over (the same entry, read in the same
// transaction), or null when it handed none; then it is read here.
Result<bool> HostListed(const Context& ctx, std::string_view domain, const std::optional<std::string>& applied) {
  // The presence of `applied` decides, not its content: a list that was handed over is never read
  // a second time.
  if (applied) return ListsHost(*applied, domain);
  // Goes from host to site first, because host lists are stored under the site. A failed read is
  // returned as an error and so stays distinct from false, which means that the list was read and
  // does not name the host.
  std::string site = triggerKeyExtraDomain()->Decompose(ctx, domain);
  auto rec = layout().subdomain->Get(ctx, site);
  if (!rec.ok()) return rec.error();
  return ListsHost(*rec, domain);
}

// Maps both ways: Compose turns a site into the host names it lists, Decompose finds the site a
// host belongs to. It holds no state, so one instance can serve all callers.
class TriggerKeyExtraDomain : public storemodel::TriggerKey {
 public:
  std::vector<std::string> Compose(const Context& ctx, std::string_view id) override {
    std::string domain(KeyPart(id));
    auto rec = layout().subdomain->Get(ctx, domain);
    if (!rec.ok()) {
      // A site with no host list yields no keys at all. Any other read failure, like a list that
      // does not decode below, yields the site's own name instead, so the caller still gets one
      // key.
      if (global::IsResourceNotFound(rec.error())) return {};
      return {domain};
    }
    std::vector<std::string> hosts;
    if (decodeStrings(*rec, hosts)) return {domain};
    return hosts;
  }

  // Answered from the id alone, without touching the store.
  bool ComposeReads(std::string_view id) const override {
    return storemodel::decomposeMetadataID(id).first == layout().subdomain->Key.selfName();
  }

  // Tries the host and then ever shorter suffixes, so the longest name with a record wins. For
  // "a.b.example.com" the order is that name, "b.example.com", "example.com"; "com" has no dot and
  // is never looked up. If nothing matches, the host itself is returned.
  std::string Decompose(const Context& ctx, std::string_view key) override {
    const std::string_view host = KeyPart(key);
    std::string_view candidate = host;
    if (candidate.find('.') == std::string_view::npos) return std::string(host);
    // Only whether a record is there (non-empty, as a read would find it):
    // the bucket opened once, no record copied.
    static const storemodel::BucketOpener open = storemodel::bucketReadonly(layout().extraDomain->Key);
    // The opener is built once, on the first call that gets here, but the bucket is opened on
    // every call because it depends on `ctx`.
    auto b = open(ctx);
    if (!b.ok()) return std::string(host);
    while (candidate.find('.') != std::string_view::npos) {
      auto rec = b->Get(candidate);
      // A read error ends the search and falls back to the full host, rather than letting a
      // shorter suffix match in place of the one that could not be read. An absent or empty record
      // just moves on to the next suffix.
      if (!rec.ok()) break;
      if (*rec && !(*rec)->empty()) return std::string(candidate);
      // Drop the first label with its dot. A candidate that begins with "."
      // loses just that dot, so the search always shortens and ends.
      candidate.remove_prefix(candidate.find('.') + 1);
    }
    return std::string(host);
  }
};

// Plug-in action codes of the node's strategy values (managed rules: op;
// DDoS rules: dft_op), and DDoS sensitivity codes.
std::optional<int32_t> ActionCode(int32_t v) {
  // 1 and 2 shift down to 0 and 1, while 3 to 7 keep their value, so the result is never 2. Other
  // values give nullopt, on which the callers leave the rule's own action in place.
  switch (v) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 3;
    case 4: return 4;
    case 5: return 5;
    case 6: return 6;
    case 7: return 7;
    default: return std::nullopt;
  }
}

// The two scales run in opposite directions: for 1 to 3 the result is 3 minus `v`. Other values
// give nullopt and leave the rule's own sensitivity as it was.
std::optional<int32_t> SensitivityCode(int32_t v) {
  switch (v) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 0;
    default: return std::nullopt;
  }
}

// Apply collects the inputs one record at a time and Build merges them into the site's record. The
// extraDomain record must be applied before the remap record, because the remap branch looks for
// `domain_`, which only the former sets.
class ExtraDomainCompose : public storemodel::ApplyData {
 public:
  Error Apply(std::string_view id, std::string_view bytes) override {
    const Layout& l = layout();
    if (l.extraDomain->ID().IsMyID(id)) {
      model::ExtraSiteConfig rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      extraDomain_ = std::move(rec);
      domain_ = std::string(KeyPart(id));
    } else if (l.remap->ID().IsMyID(id)) {
      // Read for one text.
      LocalArena arena;
      // The message lives in the arena of this block, so the one text needed is copied out into
      // `parent_`.
      auto& remap = *arena.Make<model::RemapData>();
      if (auto err = DecodeInput(id, bytes, remap); err) return err;
      // Cleared first so that a remap record without this domain leaves no parent from an earlier
      // one. The first matching entry wins.
      parent_.clear();
      for (const auto& m : remap.maps()) {
        if (m.domain() == domain_) {
          parent_ = m.parent();
          break;
        }
      }
    } else if (l.compress->ID().IsMyID(id)) {
      model::NodeConfig_CompressOption rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      compress_ = std::move(rec);
    } else if (l.additionData->ID().IsMyID(id)) {
      model::ExtraSiteConfigAdditionData rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      addition_ = rec;
    } else if (l.maxSize->ID().IsMyID(id)) {
      maxCacheSize_ = bytes2int64(bytes);
    } else if (l.subdomain->ID().IsMyID(id)) {
      // Kept undecoded; HostListed walks the bytes in Build.
      hosts_ = std::string(bytes);
    }
    return {};
  }

  // Only the extraDomain record is required; the other inputs may be missing. The merge edits
  // `extraDomain_` in place, so the stored input is changed afterwards.
  Result<std::string> Build(const Context& ctx) override {
    if (!extraDomain_) return global::ErrorWithDescribe(global::ResourceNotFound(), "没有extra domain");
    if (!compress_) logkit::L().Warn("缺失重要配置/全局压缩配置");
    auto listed = HostListed(ctx, domain_, hosts_);
    if (!listed.ok()) return listed.error();
    if (!*listed)
      return global::ErrorWithDescribe(global::ResourceNotFound(), "不存在的子域名: " + domain_);
    model::ExtraSiteConfig& rec = *extraDomain_;
    // Set unconditionally: with no matching remap entry the origin host becomes empty, whatever
    // the stored record held.
    rec.set_origin_host(parent_);
    // The node-wide settings are copied only into a site that has compression switched on. The
    // has_ checks come before the mutable_ calls because those would create the missing
    // sub-messages and so change the encoded record.
    if (compress_ && rec.has_speedoptimization() && rec.speedoptimization().has_compression() &&
        rec.speedoptimization().compression().enable()) {
      auto* c = rec.mutable_speedoptimization()->mutable_compression();
      c->set_encoding_type("gzip");
      c->set_level(compress_->compress_level());
      c->set_min(compress_->min());
      c->set_max(compress_->max());
      *c->mutable_content_types() = compress_->compress_type();
    }
    if (addition_) rec.set_in_arrears(addition_->in_arrears());
    // Integer division: 1048576 becomes 1024, and anything from 0 to 1023 becomes 0. With no
    // maxSize record the value is 0 as well.
    if (rec.has_cache()) rec.mutable_cache()->set_max_size(maxCacheSize_ / 1024);
    return storemodel::proto2Bytes(rec);
  }

 private:
  std::optional<model::ExtraSiteConfig> extraDomain_;
  std::string domain_;
  std::string parent_;
  std::optional<model::NodeConfig_CompressOption> compress_;
  std::optional<model::ExtraSiteConfigAdditionData> addition_;
  int64_t maxCacheSize_ = 0;
  std::optional<std::string> hosts_;  // the site's host list, when handed over
};

class ComposeRecords : public storemodel::ApplyData {
 public:
  Error Apply(std::string_view id, std::string_view bytes) override {
    const Layout& l = layout();
    if (l.listenPort->ID().IsMyID(id)) {
      model::ListenPorts rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      ports_ = std::move(rec);
    } else if (l.records->ID().IsMyID(id)) {
      model::RecordData rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      records_ = std::move(rec);
    }
    return {};
  }

  Result<std::string> Build(const Context&) override {
    // Missing records are no error: the result then starts from an empty message. Working on a
    // copy leaves `records_` unchanged.
    model::RecordData rec = records_ ? *records_ : model::RecordData();
    // Replaces the whole port list rather than adding to it. Without a listenPort record, ports
    // already in the stored record stay.
    if (ports_) *rec.mutable_ports() = ports_->data();
    return storemodel::proto2Bytes(rec);
  }

 private:
  std::optional<model::RecordData> records_;
  std::optional<model::ListenPorts> ports_;
};

// Fills in the defaults that a site's rules ask for: Build looks up each rule by hash in the
// managed and DDoS strategies that Apply gathered. Those two lists may arrive in any order, since
// they are matched only in Build.
class ExtraSecurityCompose : public storemodel::ApplyData {
 public:
  Error Apply(std::string_view id, std::string_view bytes) override {
    const Layout& l = layout();
    if (l.extraSecurity->ID().IsMyID(id)) {
      model::ExtraSecurityConfig rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      config_ = std::move(rec);
      domain_ = std::string(KeyPart(id));
    } else if (l.managedRule->ID().IsMyID(id)) {
      model::ManagedRules rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      // Copies the entries, as `rec` ends with this branch, and replaces any list applied earlier.
      managed_.assign(rec.data().begin(), rec.data().end());
    } else if (l.ddosRule->ID().IsMyID(id)) {
      model::DDosRules rec;
      if (auto err = DecodeInput(id, bytes, rec); err) return err;
      ddos_.assign(rec.data().begin(), rec.data().end());
    } else if (l.subdomain->ID().IsMyID(id)) {
      hosts_ = std::string(bytes);
    }
    return {};
  }

  Result<std::string> Build(const Context& ctx) override {
    if (!config_) return global::ErrorWithDescribe(global::ResourceNotFound(), "没有extra security");
    auto listed = HostListed(ctx, domain_, hosts_);
    if (!listed.ok()) return listed.error();
    if (!*listed)
      return global::ErrorWithDescribe(global::ResourceNotFound(), "不存在的子域名: " + domain_);
    for (auto& r : *config_->mutable_managedrules()) {
      auto s = std::find_if(managed_.begin(), managed_.end(), [&](const auto& m) { return m.hash() == r.rule_id(); });
      if (s == managed_.end()) {
        logkit::L().Warn("没有查找到对于的managed rule", logkit::String("id", r.rule_id()));
        // A rule without a strategy stays in the output with the values it came with.
        continue;
      }
      // Each use_dft flag acts alone, so a rule can take the default action and keep its own
      // enable state. With op 2 the action becomes 1; with op 9 ActionCode gives nothing and the
      // action is untouched.
      if (r.use_dft_enable()) r.set_enable(s->dft_enable());
      if (r.use_dft_action()) {
        if (auto code = ActionCode(s->op())) r.set_action(*code);
      }
    }
    // Guards mutable_ddos, which would otherwise add an empty ddos message to a record that had
    // none.
    if (config_->has_ddos()) {
      for (auto& r : *config_->mutable_ddos()->mutable_l7()) {
        auto s = std::find_if(ddos_.begin(), ddos_.end(), [&](const auto& d) { return d.hash() == r.rule_id(); });
        if (s == ddos_.end()) {
          logkit::L().Warn("没有查找到对于的ddos rule", logkit::String("id", r.rule_id()));
          continue;
        }
        if (r.use_dft_sensitivity()) {
          if (auto code = SensitivityCode(s->sensitivity())) r.set_sensitivity(*code);
        }
        if (r.use_dft_action()) {
          if (auto code = ActionCode(s->dft_op())) r.set_action(*code);
        }
      }
    }
    return storemodel::proto2Bytes(*config_);
  }

 private:
  std::optional<model::ExtraSecurityConfig> config_;
  std::string domain_;
  std::vector<model::NodeConfig_WAFManagedStrategy> managed_;
  std::vector<model::NodeConfig_DDOSManagedStrategy> ddos_;
  std::optional<std::string> hosts_;  // the site's host list, when handed over
};

class TrafficStatisticCompose : public storemodel::ApplyData {
 public:
  // Built straight in the wire form of `TrafficStatistic` (ports, field 1,
  // packed; domains, field 2; ips, field 3): the same bytes as filling the
  // message and encoding it, without one allocation per host name.
  Error Apply(std::string_view id, std::string_view bytes) override {
    const Layout& l = layout();
    if (l.subdomain->ID().IsMyID(id)) {
      return AppendTexts(id, bytes, 2, domains_, logkit::Level::kInfo);
    } else if (l.listenPort->ID().IsMyID(id)) {
      model::ListenPorts rec;
      if (auto err = DecodeInput(id, bytes, rec, logkit::Level::kInfo); err) return err;
      ports_.clear();
      for (const auto& p : rec.data()) ports_.push_back(p.port());
    } else if (l.rawIP->ID().IsMyID(id)) {
      return AppendTexts(id, bytes, 3, ips_, logkit::Level::kDebug);
    }
    return {};
  }

  // Fields are written in ascending number order, as the protobuf encoder does. Ports 80 and 443
  // give the bytes 0a 03 50 bb 03: tag, payload length, then the two varints.
  Result<std::string> Build(const Context&) override {
    std::string out;
    if (!ports_.empty()) {
      std::string packed;
      // Widened through int64_t so that a negative port is sign-extended to a ten-byte varint,
      // which is how protobuf encodes a negative int32.
      for (int32_t p : ports_) appendVarint(packed, static_cast<uint64_t>(static_cast<int64_t>(p)));
      out.push_back('\x0a');
      appendVarint(out, packed.size());
      out += packed;
    }
    out += domains_;
    out += ips_;
    return out;
  }

 private:
  static Error AppendTexts(std::string_view id, std::string_view bytes, int field, std::string& out,
                           logkit::Level level) {
    // The direct path rewrites the stored list without building strings. If it declines, the list
    // is decoded and written text by text; that path appends to `out`, so it relies on the
    // declined attempt having added nothing.
    if (transcodeStrings(bytes, field, out)) return {};
    std::vector<std::string> texts;
    if (auto err = DecodeStringsInput(id, bytes, texts, level); err) return err;
    for (const auto& t : texts) {
      // Tag byte for a length-delimited field: field 2 gives 0x12, field 3 gives 0x1a. One byte is
      // enough only for field numbers up to 15.
      out.push_back(static_cast<char>((field << 3) | 2));
      appendVarint(out, t.size());
      out += t;
    }
    return {};
  }

  std::vector<int32_t> ports_;
  // Holds encoded fields, tags and lengths included, not plain names; Build appends it as it is.
  // The same goes for `ips_`.
  std::string domains_;
  std::string ips_;
};

class UnionBBRCompose : public storemodel::ApplyData {
 public:
  Error Apply(std::string_view id, std::string_view bytes) override {
    const Layout& l = layout();
    if (l.raw->ID().IsMyID(id)) {
      // Of the raw records only the one with key "n" is used; the rest are passed over without
      // being decoded.
      if (KeyPart(id) != "n") return {};
      model::NodeConfig node;
      if (auto err = unmarshalProto(bytes, node); err) return err;
      node_ = std::move(node);
    } else if (l.bbrKo->ID().IsMyID(id)) {
      ko_ = std::string(bytes);
    }
    return {};
  }

  // Never fails for want of input: without a node record enable is false, and without a bbrKo
  // record ko is empty.
  Result<std::string> Build(const Context&) override {
    model::BBrConfig out;
    out.set_enable(node_.enable_bbr());
    out.set_ko(ko_);
    return storemodel::proto2Bytes(out);
  }

 private:
  model::NodeConfig node_;
  std::string ko_;
};

class ComposeRawCache : public storemodel::ApplyData {
 public:
  Error Apply(std::string_view id, std::string_view bytes) override {
    const Layout& l = layout();
    if (l.renderedRawCache->ID().IsMyID(id)) {
      std::vector<std::string> list;
      if (auto err = DecodeStringsInput(id, bytes, list); err) return err;
      rawCache_ = std::move(list);
    } else if (l.pageRule->ID().IsMyID(id)) {
      // One text per site: joined as it is read.
      std::string joined;
      bool first = true;
      // Empty texts are skipped along with their separator, so "a", "", "b" joins to "a" and "b"
      // with one line break between them.
      auto err = forEachString(bytes, [&](std::string_view t) {
        if (t.empty()) return;
        if (!first) joined += '\n';
        joined += t;
        first = false;
      });
      if (err) {
        auto log = logkit::L();
        if (log.Enabled(logkit::Level::kDebug))
          log.Debug("序列化失败", logkit::Error(err), logkit::String("id", id));
        return err;
      }
      // Assigned only after the whole list was read, so a list that breaks off midway leaves no
      // partial text behind.
      additionJoined_ = std::move(joined);
    } else if (l.fixedCache->ID().IsMyID(id)) {
      fixedCacheConfig_ = std::string(bytes);
    }
    return {};
  }

  // Puts the fixed text first, then the rendered list under its heading, then the page rules. It
  // may run only once per object: it inserts the heading into `rawCache_` and moves
  // `additionJoined_` away.
  Result<std::string> Build(const Context&) override {
    auto dropEmpty = [](std::vector<std::string>& v) {
      v.erase(std::remove_if(v.begin(), v.end(), [](const std::string& s) { return s.empty(); }), v.end());
    };
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += '\n';
        out += v[i];
      }
      return out;
    };
    // Must come before the heading is added, so that a list of nothing but empty texts counts as
    // empty and gets no heading.
    dropEmpty(rawCache_);
    std::vector<std::string> parts;
    if (!fixedCacheConfig_.empty()) parts.push_back(fixedCacheConfig_);
    if (!rawCache_.empty()) rawCache_.insert(rawCache_.begin(), "# 系统配置的缓存配置");
    // This part and the next are added even when empty, unlike the fixed text. A fixed text "F"
    // alone therefore yields "F" followed by two line breaks, and no input at all yields a single
    // line break.
    parts.push_back(join(rawCache_));
    parts.push_back(std::move(additionJoined_));  // empty texts already left out
    return join(parts);
  }

 private:
  std::vector<std::string> rawCache_;
  std::string additionJoined_;
  std::string fixedCacheConfig_;
};

}  // namespace

// One shared instance, created on the first call; the language makes that initialization happen
// once even with concurrent callers.
std::shared_ptr<storemodel::TriggerKey> triggerKeyExtraDomain() {
  static const std::shared_ptr<storemodel::TriggerKey> tk = std::make_shared<TriggerKeyExtraDomain>();
  return tk;
}

// Each factory hands out a fresh object, because a composer gathers the inputs of one record and
// must not carry them over to the next.
std::unique_ptr<storemodel::ApplyData> newExtraDomainCompose() { return std::make_unique<ExtraDomainCompose>(); }
std::unique_ptr<storemodel::ApplyData> newComposeRecords() { return std::make_unique<ComposeRecords>(); }
std::unique_ptr<storemodel::ApplyData> newExtraSecurityCompose() { return std::make_unique<ExtraSecurityCompose>(); }
std::unique_ptr<storemodel::ApplyData> newTrafficStatisticCompose() {
  return std::make_unique<TrafficStatisticCompose>();
}
std::unique_ptr<storemodel::ApplyData> newUnionBBRCompose() { return std::make_unique<UnionBBRCompose>(); }
std::unique_ptr<storemodel::ApplyData> newComposeRawCache() { return std::make_unique<ComposeRawCache>(); }

}  // namespace configstore
