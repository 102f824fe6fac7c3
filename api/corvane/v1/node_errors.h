#pragma once
// Error reasons of the control API (enumeration NodeErrorReason of
// node_errors.proto) with the HTTP status each is answered with, and one
// constructor per reason. Every structured error of the agent carries one of
// these reasons.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/xerrors/error.h"

namespace corvane::v1 {

struct ReasonInfo {
  int32_t number;
  std::string_view name;
  int32_t http_code;
};

// The reasons in declaration order (without the zero value "_").
const ReasonInfo* NodeErrorReasons(size_t* count);
// The number of a reason name, or nullopt when it names no reason.
std::optional<int32_t> NodeErrorReasonNumber(std::string_view name);

// ResourceNotFound with code 404, both; false for no error.
bool IsResourceNotFound(const xerrors::Error& err);

xerrors::Error ErrorConfigMissListenPort(std::string message);
xerrors::Error ErrorConfigUnsupportedProto(std::string message);
xerrors::Error ErrorConfigPortProtocolConflict(std::string message);
xerrors::Error ErrorConfigPortListenDuplicated(std::string message);
xerrors::Error ErrorConfigStoreFailed(std::string message);
xerrors::Error ErrorConfigNodeIllegal(std::string message);
xerrors::Error ErrorConfigSetConflict(std::string message);
xerrors::Error ErrorConfigSiteIllegal(std::string message);
xerrors::Error ErrorConfigVersionBreak(std::string message);
xerrors::Error ErrorStoreDataInvalid(std::string message);
xerrors::Error ErrorNotFoundMetadataHandler(std::string message);
xerrors::Error ErrorResourceNotFound(std::string message);
xerrors::Error ErrorOperationReject(std::string message);
xerrors::Error ErrorOperationFailed(std::string message);
xerrors::Error ErrorRequestBodyInvalid(std::string message);
xerrors::Error ErrorRequestAtsFailed(std::string message);
xerrors::Error ErrorMissNetInterface(std::string message);
xerrors::Error ErrorInvalidConfig(std::string message);

}  // namespace corvane::v1
