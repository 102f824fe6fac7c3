/*
 * Both messages go through one encoder with one fixed set of options, so a change to those options
 * alters the status and the heartbeat body together.
 */
#include "internal/mapper/status_json.h"

#include "pkg/xjson/printer.h"

namespace mapper {

namespace {

std::string Encode(const google::protobuf::Message& msg) {
  static const xjson::ProtoOptions kStatus{
      .schema_names = true, .emit_zero_values = false, .int64_as_string = true, .enums_as_names = true};
  return xjson::MessageToJson(msg, {.indent = true, .indent_unit = "\t"}, kStatus);
}

}  // namespace

std::string NodeInfoJson(const corvane::v1::NodeInfo& info) { return Encode(info); }

std::string NodeHeartUpJson(const corvane::v1::NodeHeartUp& heart) { return Encode(heart); }

}  // namespace mapper
