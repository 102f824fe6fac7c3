#pragma once
// The conversions between the control API's messages, the generator's model
// records, the plug-in JSON records and the configuration record, in one
// place. Converter is stateless: one process-wide instance (DefaultConverter)
// serves every caller, from any thread at once.
//
// Every result is a new record that shares nothing with its argument. An
// absent argument (nullptr) gives an absent result, or for the two by-value
// conversions a record of empty texts. None of them fails.

#include <optional>

#include "api/corvane/v1/node.pb.h"
#include "internal/atscfggen/model/plugin_json.h"
#include "internal/atscfggen/model/types.pb.h"
#include "internal/conf/entity.h"
#include "internal/mapper/set_connection_config.h"

namespace mapper {

namespace model = corvane::atscfggen::model::v1;

class Converter {
 public:
  virtual ~Converter() = default;

  // Deep copy behind every Load of the configuration wrapper; an absent
  // reservedPort becomes an empty list in the copy.
  virtual std::optional<entity::Conf> CloneConf(const entity::Conf* conf) const = 0;
  virtual std::optional<model::NodeConfig> NodeConfigFromApi(const corvane::v1::SetConfigReq* req) const = 0;
  virtual cmd::SetConnectionConfig SetConnectionConfigFromApi(const corvane::v1::SetConnectionConfigReq* req) const = 0;
  virtual entity::RabbitMQConfiguration RabbitMQConfigurationFromSetConnectionConfig(
      const cmd::SetConnectionConfig* command) const = 0;
  // Every nested object and list of the result is present (empty when the
  // source lacks it) so the plug-in file never holds a null the edge plug-in
  // would refuse; only a page rule without settings keeps absent settings.
  virtual std::optional<model::ExtraSiteConfigJson> ExtraSiteConfigJsonFrom(
      const model::ExtraSiteConfig* config) const = 0;
  // Each managed rule's Status is left false (the render sets it).
  virtual std::optional<model::ExtraSecurityConfigJson> ExtraSecurityJsonFrom(
      const model::ExtraSecurityConfig* config) const = 0;
};

// The one process-wide converter.
const Converter& DefaultConverter();

}  // namespace mapper
