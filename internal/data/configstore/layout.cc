/*
 * Turns stored records into bytes and back, reads whole buckets into one record, and wires the
 * models of the layout to their keys, readers and composers. Text lists go through a byte scan
 * first and are parsed as protobuf messages only when it refuses them, so both paths must give the
 * same texts. The bucket readers share one walk that reports an empty bucket as not found. The
 * layout is built in a fixed order: unit models first, because the derived models point at them,
 * then registration, then the visitor.
 */
#include "internal/data/configstore/layout.h"

#include <fmt/format.h>

#include "common/logkit/logkit.h"
#include "pkg/xstrings/xstrings.h"

namespace configstore {

namespace {

using storemodel::GenericID;
using storemodel::NewFullID;
using storemodel::NewHalfID;

enum Flags { kNone = 0, kFlush = 1, kHold = 2 };

std::shared_ptr<storemodel::UnitModel> Unit(GenericID id, int flags) {
  auto m = std::make_shared<storemodel::UnitModel>();
  m->Key = std::move(id);
  m->EnabledFlush = flags & kFlush;
  m->Hold = flags & kHold;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encodings

Error unmarshalProto(std::string_view bytes, google::protobuf::MessageLite& msg) {
  if (msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  Error cause = Error::Plain("proto: cannot parse invalid wire-format data for " + msg.GetTypeName());
  return global::ErrorWithDescribe(global::OperationFailed().WithCause(cause), "解析protobuf失败");
}

namespace {

// Takes a base-128 number off the front of `in`, seven bits per byte with the lowest first: AC 02
// gives 0x2c + (2 << 7) = 300. False when the input ends early or the tenth byte still has its top
// bit set; `*v` is then unwritten, but the bytes read are already gone from `in`.
bool ReadVarint(std::string_view& in, uint64_t* v) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    result |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = result;
      return true;
    }
  }
  return false;
}

// Calls `each` for every text of a `Strings` encoding that holds only field 1
// with ASCII texts (valid UTF-8, as the full decoder requires); false, having
// called nothing, for anything else.
template <typename F>
bool FastStrings(std::string_view bytes, F&& each) {
  // The first pass only checks and the second only calls, so a bad entry at the end cannot leave
  // earlier texts already delivered. Callers depend on this: after a false they decode the same
  // bytes again and would otherwise add those texts twice. Empty input is an empty list and
  // returns true.
  std::string_view in = bytes;
  while (!in.empty()) {
    // 0x0a is (1 << 3) | 2, field 1 with a length prefix.
    if (in.front() != '\x0a') return false;
    in.remove_prefix(1);
    uint64_t len;
    if (!ReadVarint(in, &len) || len > in.size()) return false;
    for (char c : in.substr(0, len))
      if (static_cast<uint8_t>(c) >= 0x80) return false;
    in.remove_prefix(len);
  }
  in = bytes;
  while (!in.empty()) {
    in.remove_prefix(1);
    uint64_t len;
    // The result needs no check, since the first pass has read the same bytes with success.
    ReadVarint(in, &len);
    each(in.substr(0, len));
    in.remove_prefix(len);
  }
  return true;
}

// `Out` needs an Add that takes a std::string. On error `out` keeps what it had: the scan has
// called nothing, and the message is parsed in full before its first text is moved over.
template <typename Out>
Error DecodeStringsInto(std::string_view bytes, Out& out) {
  if (FastStrings(bytes, [&](std::string_view s) { out.Add(std::string(s)); })) return {};
  model::Strings rec;
  if (auto err = unmarshalProto(bytes, rec); err) return err;
  for (auto& s : *rec.mutable_data()) out.Add(std::move(s));
  return {};
}

struct VectorAdder {
  std::vector<std::string>& v;
  void Add(std::string s) { v.push_back(std::move(s)); }
};

}  // namespace

Error forEachString(std::string_view bytes, const std::function<void(std::string_view)>& each) {
  if (FastStrings(bytes, each)) return {};
  model::Strings rec;
  if (auto err = unmarshalProto(bytes, rec); err) return err;
  for (const auto& s : rec.data()) each(s);
  return {};
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes
// AC 02. The cast to char drops the bits above the low eight, and zero still writes one 00 byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool transcodeStrings(std::string_view bytes, int field, std::string& out) {
  // The tag is written as one byte, which holds for fields 1 to 15: field 3 gives (3 << 3) | 2 =
  // 0x1a.
  const char tag = static_cast<char>((field << 3) | 2);
  return FastStrings(bytes, [&](std::string_view s) {
    out.push_back(tag);
    appendVarint(out, s.size());
    out.append(s);
  });
}

Error decodeStrings(std::string_view bytes, std::vector<std::string>& out) {
  VectorAdder adder{out};
  return DecodeStringsInto(bytes, adder);
}

Error decodeStrings(std::string_view bytes, google::protobuf::RepeatedPtrField<std::string>& out) {
  return DecodeStringsInto(bytes, out);
}

// A final newline leaves an empty last line: "a\n" gives "a" and "". The result has one line more
// than the text has newlines, so it is never empty.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string int32ToString(int32_t v) { return std::to_string(v); }

// Lowest byte first, whatever the byte order of the machine. Shifting the unsigned copy keeps
// negative values well defined: -5 gives FB followed by seven FF.
std::string int64toBytes(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return out;
}

int64_t bytes2int64(std::string_view bytes) {
  uint64_t u = 0;
  // The step through uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // bytes.
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) u |= uint64_t(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return static_cast<int64_t>(u);
}

// The `port` field of PortRc holds the protocol, not a port number; the number is the bucket key,
// see _takeGlobalListenPort. Bytes that do not decode give OperationFailed, while a record with
// another protocol value gives StoreDataInvalid. The count is passed on as stored.
Result<std::pair<model::ListenPort_Protocol, int32_t>> parseListenPortData(std::string_view bytes) {
  model::PortRc rc;
  if (auto err = unmarshalProto(bytes, rc); err) return err;
  switch (rc.port()) {
    case model::ListenPort::HTTP:
    case model::ListenPort::HTTPS:
    case model::ListenPort::HTTP2:
      return std::make_pair(static_cast<model::ListenPort_Protocol>(rc.port()), rc.rc());
    default:
      return global::StoreDataInvalid();
  }
}

std::string composeListenPortData(model::ListenPort_Protocol protocol, int32_t count) {
  model::PortRc rc;
  rc.set_port(protocol);
  rc.set_rc(count);
  return storemodel::proto2Bytes(rc);
}

int32_t parsePortKey(std::string_view s) {
  const auto n = xstrings::ParseIntLiteral(s, xstrings::Sign::kAccepted);
  if (!n) return 0;
  // The two bounds differ by one: magnitude 2^31 is too large when positive and becomes
  // 2147483647, but with a minus sign it is exactly -2147483648 and passes through. The 64-bit
  // step below lets that magnitude be negated before narrowing.
  constexpr uint64_t kCutoff = uint64_t{1} << 31;
  if (!n->negative && n->magnitude >= kCutoff) return static_cast<int32_t>(kCutoff - 1);
  if (n->negative && n->magnitude > kCutoff) return static_cast<int32_t>(-static_cast<int64_t>(kCutoff));
  const auto magnitude = static_cast<int64_t>(n->magnitude);
  return static_cast<int32_t>(n->negative ? -magnitude : magnitude);
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// The callbacks share state owned by the caller: `each` fills it, `count` is asked only after the
// walk has finished, and `build` runs only when something was collected.
Result<std::string> WalkToArray(const kv::Bucket& b, const std::function<Error(std::string_view, std::string_view)>& each,
                                const std::function<size_t()>& count, const std::function<std::string()>& build) {
  if (auto err = b.ForEach(each); err) return err;
  if (count() == 0) return global::ResourceNotFound();
  return build();
}

// A `Strings` record of every value of the bucket, encoded as it is read:
// the same bytes as building the message and serialising it (field 1,
// length-delimited, once per value), without the copies.
Result<std::string> BucketToStrings(const kv::Bucket& b) {
  std::string out;
  size_t n = 0;
  return WalkToArray(
      b,
      [&](std::string_view, std::string_view v) -> Error {
        // A value "a" is added as 0A 01 61. An empty value adds 0A 00 and counts, so a bucket
        // holding only that is found, not reported missing.
        out.push_back('\x0a');
        appendVarint(out, v.size());
        out.append(v);
        ++n;
        return {};
      },
      [&] { return n; }, [&] { return std::move(out); });
}

}  // namespace

Result<std::string> openBucketTurnToArray(const Context& ctx, const storemodel::BucketOpener& open,
                                          const std::function<Error(std::string_view, std::string_view)>& each,
                                          const std::function<size_t()>& count,
                                          const std::function<std::string()>& build) {
  auto b = open(ctx);
  if (!b.ok()) return b.error();
  return WalkToArray(*b, each, count, build);
}

Result<std::string> openBucketTurnToStrings(const Context& ctx, const storemodel::BucketOpener& open) {
  auto b = open(ctx);
  if (!b.ok()) return b.error();
  return BucketToStrings(*b);
}

Result<std::string> takeStringToStrings(const kv::Bucket& b, std::string_view) { return BucketToStrings(b); }

// Serves two shapes: for an empty key or "ports" the whole bucket as ListenPorts, for another key
// the stored bytes of that one entry. An empty bucket is ResourceNotFound, but a missing entry is
// an empty string and no error.
Result<std::string> _takeGlobalListenPort(const kv::Bucket& b, std::string_view key) {
  if (key.empty() || key == "ports") {
    model::ListenPorts out;
    return WalkToArray(
        b,
        [&](std::string_view k, std::string_view v) -> Error {
          // One undecodable entry or unknown protocol fails the whole list. The reference count,
          // data->second, is left out of the result.
          auto data = parseListenPortData(v);
          if (!data.ok()) return data.error();
          auto* p = out.add_data();
          p->set_protocol(data->first);
          p->set_port(parsePortKey(k));
          return {};
        },
        [&] { return static_cast<size_t>(out.data_size()); }, [&] { return storemodel::proto2Bytes(out); });
  }
  auto v = b.Get(key);
  if (!v.ok()) return v.error();
  if (!*v) return std::string();
  return std::string(**v);
}

// ---------------------------------------------------------------------------
// The layout

namespace {

Layout* BuildLayout() {
  auto* l = new Layout();
  // A full id names the bucket and, after the colon, the one record in it; a half id names the
  // bucket and leaves the key open, as "raw" does for "raw:n".
  l->listenPort = Unit(NewFullID("global/listen_port:ports"), kHold);
  l->subdomain = Unit(NewHalfID("global/subdomain"), kHold);
  l->cacheSuffix = Unit(NewFullID("global/cache/suffix:suffix"), kHold);
  l->compress = Unit(NewFullID("global/compress:compress"), kHold);
  l->raw = Unit(NewHalfID("raw"), kFlush);
  l->rawDomain = Unit(NewHalfID("raw/domain"), kFlush);
  l->domain2id = Unit(NewHalfID("mapping/domain2id"), kNone);
  l->id2domain = Unit(NewHalfID("mapping/id2domain"), kNone);
  l->records = Unit(NewFullID("system/records:records"), kHold);
  l->sslMulticard = Unit(NewHalfID("render-data/ssl-multicard"), kFlush);
  l->parent = Unit(NewHalfID("render-data/parent"), kFlush);
  l->remap = Unit(NewHalfID("render-data/remap"), kFlush);
  l->rawCache = Unit(NewHalfID("render-data/raw-cache"), kNone);
  l->sslPack = Unit(NewHalfID("render-data/ssl-pack"), kFlush);
  l->pageRule = Unit(NewFullID("render-data/raw-cache/addition/page_rule:page_rule"), kHold);
  l->renderedParent = Unit(NewFullID("rendered-data/parent:parent"), kFlush);
  l->renderedRemap = Unit(NewFullID("rendered-data/remap:remap"), kFlush);
  l->renderedSSL = Unit(NewFullID("rendered-data/ssl-multicard:ssl-multicard"), kFlush);
  l->renderedRawCache = Unit(NewFullID("rendered-data/raw-cache:raw-cache"), kHold);
  l->rawIP = Unit(NewFullID("raw/ip:ip"), kHold);
  l->extraDomain = Unit(NewHalfID("extra/domain"), kNone);
  l->additionData = Unit(NewHalfID("render-data/extra/domain/addition-data"), kNone);
  l->storage = Unit(NewFullID("system/storage:storage"), kFlush);
  l->fixedCache = Unit(NewFullID("global/cache/fixed:fixed"), kHold);
  l->managedRule = Unit(NewFullID("global/rule/managed:managed-rule"), kHold);
  l->ddosRule = Unit(NewFullID("global/rule/ddos:ddos-rule"), kHold);
  l->extraSecurity = Unit(NewHalfID("extra/security"), kNone);
  l->bbrKo = Unit(NewFullID("global/ko/bbr:bbr-ko"), kHold);
  l->maxSize = Unit(NewFullID("global/cache/size:max-size"), kHold);
  l->firewall = Unit(NewFullID("global/firewall:firewall"), kFlush);

  l->listenPort->TakeBucket = _takeGlobalListenPort;
  // These lists are stored as one value per key, so their record is the whole bucket joined in a
  // Strings message, whatever key is asked for.
  for (auto* m : {&l->pageRule, &l->renderedParent, &l->renderedRemap, &l->renderedSSL, &l->renderedRawCache})
    (*m)->TakeBucket = takeStringToStrings;
  // walkKeptValues takes a bare pointer, which stays valid because the layout keeps its models and
  // is never freed.
  for (auto* m : {&l->renderedParent, &l->renderedRemap, &l->renderedSSL}) (*m)->WalkTake = walkKeptValues(m->get());

  l->calcExtraDomain = std::make_shared<storemodel::LeadingFollowerModel>();
  l->calcExtraDomain->Key = NewHalfID("calculate/extra/domain");
  l->calcExtraDomain->Leading = l->extraDomain;
  l->calcExtraDomain->Followers = {l->remap, l->subdomain, l->compress, l->additionData, l->maxSize};
  l->calcExtraDomain->Compose = newExtraDomainCompose;
  l->calcExtraDomain->TriggerKey = triggerKeyExtraDomain();
  l->calcExtraDomain->HasFlush = true;

  l->renderRecords = std::make_shared<storemodel::LeadingFollowerModel>();
  l->renderRecords->Key = NewFullID("system/render/records:records");
  l->renderRecords->Leading = l->records;
  l->renderRecords->Followers = {l->listenPort};
  l->renderRecords->Compose = newComposeRecords;
  l->renderRecords->HasFlush = true;

  l->calcExtraSecurity = std::make_shared<storemodel::LeadingFollowerModel>();
  l->calcExtraSecurity->Key = NewHalfID("calculate/extra/security");
  l->calcExtraSecurity->Leading = l->extraSecurity;
  l->calcExtraSecurity->Followers = {l->subdomain, l->managedRule, l->ddosRule};
  l->calcExtraSecurity->Compose = newExtraSecurityCompose;
  l->calcExtraSecurity->TriggerKey = triggerKeyExtraDomain();
  l->calcExtraSecurity->HasFlush = true;

  l->trafficStatistic = std::make_shared<storemodel::UnionModel>();
  l->trafficStatistic->Key = NewFullID("calculate/traffic_statistic:traffic_statistic");
  l->trafficStatistic->Members = {l->subdomain, l->listenPort, l->rawIP};
  l->trafficStatistic->Compose = newTrafficStatisticCompose;
  l->trafficStatistic->HasFlush = true;
  l->trafficStatistic->WalkTake = walkTrafficStatistic;

  l->bbr = std::make_shared<storemodel::UnionModel>();
  l->bbr->Key = NewFullID("calculate/bbr:bbr");
  l->bbr->Members = {l->raw, l->bbrKo};
  l->bbr->Compose = newUnionBBRCompose;
  l->bbr->HasFlush = true;

  l->rawCacheRules = std::make_shared<storemodel::UnionModel>();
  l->rawCacheRules->Key = NewFullID("calculate/raw/cache:cache");
  l->rawCacheRules->Members = {l->renderedRawCache, l->pageRule, l->fixedCache};
  l->rawCacheRules->Compose = newComposeRawCache;
  l->rawCacheRules->HasFlush = true;
  l->rawCacheRules->WalkTake = walkCacheRules;

  // The visitor is built from what was added before, so a new model must be added here as well as
  // to Layout. The order follows the numbers in Layout: units 1 to 30, then 31 to 36.
  storemodel::TriggerBuilder tb;
  for (const auto& m :
       {l->listenPort, l->subdomain, l->cacheSuffix, l->compress, l->raw, l->rawDomain, l->domain2id, l->id2domain,
        l->records, l->sslMulticard, l->parent, l->remap, l->rawCache, l->sslPack, l->pageRule, l->renderedParent,
        l->renderedRemap, l->renderedSSL, l->renderedRawCache, l->rawIP, l->extraDomain, l->additionData,
        l->storage, l->fixedCache, l->managedRule, l->ddosRule, l->extraSecurity, l->bbrKo, l->maxSize,
        l->firewall})
    tb.AddUnitModel(m);
  tb.AddLeadingFollowerModel(l->calcExtraDomain);
  tb.AddLeadingFollowerModel(l->renderRecords);
  tb.AddLeadingFollowerModel(l->calcExtraSecurity);
  tb.AddUnionModel(l->trafficStatistic);
  tb.AddUnionModel(l->bbr);
  tb.AddUnionModel(l->rawCacheRules);
  l->visitor = tb.BuildVisitor();

  for (const auto& m : {l->fixedCache, l->managedRule, l->ddosRule, l->bbrKo, l->maxSize, l->firewall})
    m->TakeBucket = storemodel::FullIDImmutableTake(m->Key);
  return l;
}

}  // namespace

const Layout& layout() {
  // Initialisation of a local static runs once even when threads arrive together. The object is
  // left on the heap for good, so references stay valid during program exit. Nothing BuildLayout
  // calls may call layout() itself: entering the same initialisation again is undefined.
  static const Layout* l = BuildLayout();
  return *l;
}

}  // namespace configstore
