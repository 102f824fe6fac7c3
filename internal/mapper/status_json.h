#pragma once
// JSON bodies of the node status and the heartbeat sent to the control
// centre: schema field names in snake case, declaration order, fields at
// their zero value left out, 64-bit integers as decimal strings, one tab of
// indentation per level. Stateless.

#include <string>

#include "api/corvane/v1/node.pb.h"

namespace mapper {

std::string NodeInfoJson(const corvane::v1::NodeInfo& info);
std::string NodeHeartUpJson(const corvane::v1::NodeHeartUp& heart);

}  // namespace mapper
