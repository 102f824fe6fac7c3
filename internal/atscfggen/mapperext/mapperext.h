#pragma once
// Hand-written conversions beside the generated converters: page-rule
// settings of the model turned into the key maps of the plug-in file.
// Stateless; callable from any thread.

#include <optional>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/atscfggen/model/plugin_json.h"
#include "internal/atscfggen/model/types.pb.h"

namespace mapperext {

namespace model = corvane::atscfggen::model::v1;

// One map per setting, in list order: "type" always, plus the keys of its
// kind ("suffix"; "ttl"; "level"; "redirect_type" and "redirect_url";
// "enable"); an unknown type gives "type" alone. Types compare exactly.
// An empty list gives nullopt, written as null.
std::optional<std::vector<model::SettingsMap>> ExtraSiteConfigRulePageRuleSettingsToMaps(
    const google::protobuf::RepeatedPtrField<model::ExtraSiteConfig::Rule::PageRule::Settings>& settings);

}  // namespace mapperext
