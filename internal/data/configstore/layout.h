#pragma once
// The repository's layout in the record store: its 36 models (30 unit
// models, 3 leading-follower and 3 union models), their readers and
// encodings, the composers of the derived records and the package-wide
// visitor. Built once, on first use, and never changed afterwards.
//
// Internal to configstore (tests include it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>

#include "api/corvane/v1/node.pb.h"
#include "internal/atscfggen/model/types.pb.h"
#include "internal/data/storemodel/storemodel.h"
#include "internal/global/errors.h"

namespace configstore {

namespace model = corvane::atscfggen::model::v1;
using storemodel::Context;
using storemodel::Error;
using storemodel::Result;

struct Layout {
  // Unit models, in registration order (the numbers of the layout table).
  std::shared_ptr<storemodel::UnitModel> listenPort;        // 1 "global/listen_port:ports"
  std::shared_ptr<storemodel::UnitModel> subdomain;         // 2 "global/subdomain"
  std::shared_ptr<storemodel::UnitModel> cacheSuffix;       // 3 "global/cache/suffix:suffix"
  std::shared_ptr<storemodel::UnitModel> compress;          // 4 "global/compress:compress"
  std::shared_ptr<storemodel::UnitModel> raw;               // 5 "raw"
  std::shared_ptr<storemodel::UnitModel> rawDomain;         // 6 "raw/domain"
  std::shared_ptr<storemodel::UnitModel> domain2id;         // 7 "mapping/domain2id"
  std::shared_ptr<storemodel::UnitModel> id2domain;         // 8 "mapping/id2domain"
  std::shared_ptr<storemodel::UnitModel> records;           // 9 "system/records:records"
  std::shared_ptr<storemodel::UnitModel> sslMulticard;      // 10 "render-data/ssl-multicard"
  std::shared_ptr<storemodel::UnitModel> parent;            // 11 "render-data/parent"
  std::shared_ptr<storemodel::UnitModel> remap;             // 12 "render-data/remap"
  std::shared_ptr<storemodel::UnitModel> rawCache;          // 13 "render-data/raw-cache"
  std::shared_ptr<storemodel::UnitModel> sslPack;           // 14 "render-data/ssl-pack"
  std::shared_ptr<storemodel::UnitModel> pageRule;          // 15 ".../addition/page_rule:page_rule"
  std::shared_ptr<storemodel::UnitModel> renderedParent;    // 16 "rendered-data/parent:parent"
  std::shared_ptr<storemodel::UnitModel> renderedRemap;     // 17 "rendered-data/remap:remap"
  std::shared_ptr<storemodel::UnitModel> renderedSSL;       // 18 "rendered-data/ssl-multicard:ssl-multicard"
  std::shared_ptr<storemodel::UnitModel> renderedRawCache;  // 19 "rendered-data/raw-cache:raw-cache"
  std::shared_ptr<storemodel::UnitModel> rawIP;             // 20 "raw/ip:ip"
  std::shared_ptr<storemodel::UnitModel> extraDomain;       // 21 "extra/domain"
  std::shared_ptr<storemodel::UnitModel> additionData;      // 22 "render-data/extra/domain/addition-data"
  std::shared_ptr<storemodel::UnitModel> storage;           // 23 "system/storage:storage"
  std::shared_ptr<storemodel::UnitModel> fixedCache;        // 24 "global/cache/fixed:fixed"
  std::shared_ptr<storemodel::UnitModel> managedRule;       // 25 "global/rule/managed:managed-rule"
  std::shared_ptr<storemodel::UnitModel> ddosRule;          // 26 "global/rule/ddos:ddos-rule"
  std::shared_ptr<storemodel::UnitModel> extraSecurity;     // 27 "extra/security"
  std::shared_ptr<storemodel::UnitModel> bbrKo;             // 28 "global/ko/bbr:bbr-ko"
  std::shared_ptr<storemodel::UnitModel> maxSize;           // 29 "global/cache/size:max-size"
  std::shared_ptr<storemodel::UnitModel> firewall;          // 30 "global/firewall:firewall"
  // Derived models.
  std::shared_ptr<storemodel::LeadingFollowerModel> calcExtraDomain;    // 31 "calculate/extra/domain"
  std::shared_ptr<storemodel::LeadingFollowerModel> renderRecords;      // 32 "system/render/records:records"
  std::shared_ptr<storemodel::LeadingFollowerModel> calcExtraSecurity;  // 33 "calculate/extra/security"
  std::shared_ptr<storemodel::UnionModel> trafficStatistic;  // 34 "calculate/traffic_statistic:traffic_statistic"
  std::shared_ptr<storemodel::UnionModel> bbr;               // 35 "calculate/bbr:bbr"
  std::shared_ptr<storemodel::UnionModel> rawCacheRules;     // 36 "calculate/raw/cache:cache"

  std::shared_ptr<storemodel::Visitor> visitor;
};

// The package-wide layout, built on first use.
const Layout& layout();

// An arena for decoding a record that lives for one call: its first block
// is on the stack, so a record that fits costs no allocation for the arena,
// and none per field.
class LocalArena {
 public:
  LocalArena() : arena_(Options(first_, sizeof first_)) {}
  LocalArena(const LocalArena&) = delete;
  LocalArena& operator=(const LocalArena&) = delete;
  template <typename T>
  T* Make() {
    return google::protobuf::Arena::CreateMessage<T>(&arena_);
  }

 private:
  static google::protobuf::ArenaOptions Options(char* block, size_t size) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = size;
    return o;
  }
  alignas(8) char first_[4096];
  google::protobuf::Arena arena_;
};

// Decodes stored bytes into `msg`; OperationFailed "解析protobuf失败" (with
// the decoder's error as cause) when they do not decode.
Error unmarshalProto(std::string_view bytes, google::protobuf::MessageLite& msg);
template <typename T>
Result<T> decode(std::string_view bytes) {
  T msg;
  if (auto err = unmarshalProto(bytes, msg); err) return err;
  return msg;
}

// The texts of a stored `Strings` record, appended to `out`; the decode
// error of unmarshalProto when the bytes do not decode. Host lists and
// fragment lists are read on every render: the usual shape (ASCII texts) is
// read without building the message.
Error decodeStrings(std::string_view bytes, std::vector<std::string>& out);
Error decodeStrings(std::string_view bytes, google::protobuf::RepeatedPtrField<std::string>& out);

// Every text of a stored `Strings` record, in order, as views into `bytes`
// (or into a decoded copy while `each` runs); the decode error of
// unmarshalProto when the bytes do not decode.
Error forEachString(std::string_view bytes, const std::function<void(std::string_view)>& each);
// Appends each text of a `Strings` record to `out` as field `field` of a
// message (the wire form of a repeated string field); false, appending
// nothing, when the record is not in the usual shape (use the decoder then).
bool transcodeStrings(std::string_view bytes, int field, std::string& out);
void appendVarint(std::string& out, uint64_t v);

// The lines of a text: split at every "\n" (an empty text is one empty line).
std::vector<std::string> splitLines(std::string_view text);

std::string int32ToString(int32_t v);
std::string int64toBytes(int64_t v);
// The first 8 bytes, little-endian; missing bytes count as zero.
int64_t bytes2int64(std::string_view bytes);

// PortRc of a listen-port entry: {protocol, reference count}.
Result<std::pair<model::ListenPort_Protocol, int32_t>> parseListenPortData(std::string_view bytes);
std::string composeListenPortData(model::ListenPort_Protocol protocol, int32_t count);
// strconv-style integer of a port key: base from its prefix, 0 when it does
// not parse, the nearest bound when out of the 32-bit range.
int32_t parsePortKey(std::string_view key);

// Record readers of unit models.
Result<std::string> takeStringToStrings(const kv::Bucket& b, std::string_view key);
Result<std::string> _takeGlobalListenPort(const kv::Bucket& b, std::string_view key);

// The whole-bucket walk of the two readers above.
Result<std::string> openBucketTurnToArray(const Context& ctx, const storemodel::BucketOpener& open,
                                          const std::function<Error(std::string_view, std::string_view)>& each,
                                          const std::function<size_t()>& count,
                                          const std::function<std::string()>& build);
Result<std::string> openBucketTurnToStrings(const Context& ctx, const storemodel::BucketOpener& open);

// Kept forms (kept.cc). A walk of a record whose kept form it hands over
// gets kKeptMarker in place of the record's bytes (a text no record
// encoding produces) and reads the kept form itself, in the same
// transaction.
inline constexpr std::string_view kKeptMarker{"\0", 1};
// Every value of the model's bucket in key order (the whole-bucket record of
// a fragment list), kept in memory; null in a read-only session or while a
// value is not a valid text (the usual read reports it). Valid until the
// bucket is written again.
Result<const std::vector<std::string>*> keptValues(const Context& ctx, const storemodel::UnitModel& model);
// The walk form of such a list: kKeptMarker, ResourceNotFound when the
// bucket holds nothing, the record itself in a read-only session.
storemodel::WalkTakeFunc walkKeptValues(const storemodel::UnitModel* model);

// The walk form of the traffic statistic: kKeptMarker with the statistic
// kept (keptTrafficStatistic), or the record itself when it cannot be kept.
Result<std::string> walkTrafficStatistic(const Context& ctx, std::string_view key);
// The statistic the last walk form in this transaction stands for.
const model::TrafficStatistic* keptTrafficStatistic(const Context& ctx);

// The walk form of the cache rules (model 36): kKeptMarker with their lines
// kept (keptCacheLines), or the record itself when they cannot be kept.
Result<std::string> walkCacheRules(const Context& ctx, std::string_view key);
// The lines the last walk form in this transaction stands for.
const std::vector<std::string>* keptCacheLines(const Context& ctx);

// The trigger key of models 31 and 33 (site domain <-> host names).
std::shared_ptr<storemodel::TriggerKey> triggerKeyExtraDomain();

// Composer factories of the six derived models.
std::unique_ptr<storemodel::ApplyData> newExtraDomainCompose();
std::unique_ptr<storemodel::ApplyData> newComposeRecords();
std::unique_ptr<storemodel::ApplyData> newExtraSecurityCompose();
std::unique_ptr<storemodel::ApplyData> newTrafficStatisticCompose();
std::unique_ptr<storemodel::ApplyData> newUnionBBRCompose();
std::unique_ptr<storemodel::ApplyData> newComposeRawCache();

}  // namespace configstore
