/*
 * Keeps one constant table that ties each reason name to its number and HTTP code, and builds the
 * structured errors from it. Each public constructor turns its own name into a string and hands it
 * to Make, which finds the code in the table; the number lookup scans the same rows. A new reason
 * therefore needs both a table row and a macro line, spelled alike.
 */
#include "api/corvane/v1/node_errors.h"

#include <iterator>

namespace corvane::v1 {
namespace {

// Declaration order of node_errors.proto (94 stands before 93 there).
constexpr ReasonInfo kReasons[] = {
    {1, "ConfigMissListenPort", 500},
    {2, "ConfigUnsupportedProto", 400},
    {3, "ConfigPortProtocolConflict", 400},
    {4, "ConfigPortListenDuplicated", 400},
    {5, "ConfigStoreFailed", 500},
    {6, "ConfigNodeIllegal", 400},
    {7, "ConfigSetConflict", 400},
    {8, "ConfigSiteIllegal", 400},
    {9, "ConfigVersionBreak", 400},
    {30, "StoreDataInvalid", 500},
    {31, "NotFoundMetadataHandler", 500},
    {90, "ResourceNotFound", 404},
    {91, "OperationReject", 403},
    {92, "OperationFailed", 500},
    {94, "RequestBodyInvalid", 400},
    {93, "RequestAtsFailed", 500},
    {100, "MissNetInterface", 500},
    {101, "InvalidConfig", 400},
};

xerrors::Error Make(std::string_view reason, std::string message) {
  for (const auto& r : kReasons)
    if (r.name == reason) return xerrors::Error::New(r.http_code, std::string(r.name), std::move(message));
  // A name without a row still gives a structured error, with code 500, so a misspelled row shows
  // only at run time.
  return xerrors::Error::New(500, std::string(reason), std::move(message));
}

}  // namespace

// Writes through count unconditionally, so it must not be null. The returned array is static and
// stays valid.
const ReasonInfo* NodeErrorReasons(size_t* count) {
  *count = std::size(kReasons);
  return kReasons;
}

std::optional<int32_t> NodeErrorReasonNumber(std::string_view name) {
  for (const auto& r : kReasons)
    if (r.name == name) return r.number;
  return std::nullopt;
}

bool IsResourceNotFound(const xerrors::Error& err) {
  if (!err) return false;
  auto s = xerrors::FromError(err);
  // The reason alone is not enough: a ResourceNotFound built with code 500 gives false.
  return s.reason() == "ResourceNotFound" && s.code() == 404;
}

// Pasting and stringizing the same token keeps function and reason in step: ConfigSetConflict
// defines ErrorConfigSetConflict, which looks up "ConfigSetConflict" and gets 400.
#define CORVANE_REASON_CTOR(name) \
  xerrors::Error Error##name(std::string message) { return Make(#name, std::move(message)); }
CORVANE_REASON_CTOR(ConfigMissListenPort)
CORVANE_REASON_CTOR(ConfigUnsupportedProto)
CORVANE_REASON_CTOR(ConfigPortProtocolConflict)
CORVANE_REASON_CTOR(ConfigPortListenDuplicated)
CORVANE_REASON_CTOR(ConfigStoreFailed)
CORVANE_REASON_CTOR(ConfigNodeIllegal)
CORVANE_REASON_CTOR(ConfigSetConflict)
CORVANE_REASON_CTOR(ConfigSiteIllegal)
CORVANE_REASON_CTOR(ConfigVersionBreak)
CORVANE_REASON_CTOR(StoreDataInvalid)
CORVANE_REASON_CTOR(NotFoundMetadataHandler)
CORVANE_REASON_CTOR(ResourceNotFound)
CORVANE_REASON_CTOR(OperationReject)
CORVANE_REASON_CTOR(OperationFailed)
CORVANE_REASON_CTOR(RequestBodyInvalid)
CORVANE_REASON_CTOR(RequestAtsFailed)
CORVANE_REASON_CTOR(MissNetInterface)
CORVANE_REASON_CTOR(InvalidConfig)
#undef CORVANE_REASON_CTOR

}  // namespace corvane::v1
