#pragma once
// The agent's catalogue of structured errors: one predefined error per reason
// of NodeErrorReason, made once at start and never changed, plus the four
// functions that derive errors from them. Every component reports a failure as
// a catalogue error, usually described with ErrorWithDescribe and, when a
// foreign error caused it, wrapped with OrElse.
//
// Thread safety: the catalogue errors may be used from any thread. A derived
// error's metadata map is shared along its chain: add metadata only on the
// task that made it.

#include <cstdint>
#include <string>

#include "pkg/xerrors/error.h"

namespace global {

using xerrors::Error;

const Error& ResourceNotFound();
const Error& OperationReject();
const Error& OperationFailed();
const Error& ConfigMissListenPort();
const Error& RequestAtsFailed();
const Error& RequestBodyInvalid();
const Error& ConfigUnsupportedProto();
const Error& ConfigPortProtocolConflict();
const Error& ConfigPortListenDuplicated();
const Error& ConfigStoreFailed();
const Error& ConfigNodeIllegal();
const Error& ConfigSetConflict();
const Error& StoreDataInvalid();
const Error& ConfigSiteIllegal();
const Error& NotFoundMetadataHandler();
const Error& ConfigVersionBreak();
const Error& MissNetInterface();
const Error& InvalidConfig();

// Keeps a structured error (the same value); wraps anything else into a new
// error with the fallback's code, reason and message, a fresh copy of its
// metadata and `err` itself as cause.
Error OrElse(const Error& err, const Error& fallback);
// Sets one metadata key in the given error's map (a new map when it has none)
// and returns a new error sharing that map.
Error AppendMetadata(const Error& err, const std::string& key, const std::string& value);
Error ErrorWithReasonCode(const Error& err, int64_t code);
Error ErrorWithDescribe(const Error& err, const std::string& describe);

// ResourceNotFound with code 404, both.
bool IsResourceNotFound(const Error& err);

}  // namespace global
