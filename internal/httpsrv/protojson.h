#pragma once
// The JSON conventions of the control API (the proto3 JSON mapping), for
// request bodies, replies and the data of RabbitMQ instructions.
//
// Reading: a field may be named by its JSON name ("uploadId") or its schema
// name ("upload_id"); keys that name no field are ignored; a field given twice
// (under either name, at any depth) is refused; 64-bit integers are accepted
// as numbers or decimal strings, enumerations as names or numbers; the text
// must be standard JSON with valid UTF-8.
//
// Writing: lower-camel JSON names, every field written also at its zero value,
// enumerations as names, 64-bit integers as quoted decimals, compact.
//
// Thread safety: pure functions.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "pkg/xerrors/error.h"

namespace httpsrv {

// Fills `msg` (cleared first) from `json`. The error is a plain error whose
// text is the decoder's message.
xerrors::Error UnmarshalJSON(std::string_view json, google::protobuf::Message* msg);

// The reply form of `msg`; an error only when protobuf cannot print it.
xerrors::Result<std::string> MarshalJSON(const google::protobuf::Message& msg);

// The standard-JSON and repeated-field checks of UnmarshalJSON on their own:
// no error when `json` is well formed and names no field of `type` (or of a
// nested message) twice.
xerrors::Error CheckJSON(std::string_view json, const google::protobuf::Descriptor* type);

}  // namespace httpsrv
