/*
 * Declares the converter whose overrides read through borrowed pointers and hand back new values,
 * leaving the input unchanged. A null input gives nullopt or a default-built struct, depending on
 * the return type.
 */
#pragma once
// Field-by-field implementation of mapper::Converter. Stateless.

#include "internal/mapper/converter.h"

namespace mapper::generated {

class ConverterImpl final : public Converter {
 public:
  std::optional<entity::Conf> CloneConf(const entity::Conf* conf) const override;
  std::optional<model::NodeConfig> NodeConfigFromApi(const corvane::v1::SetConfigReq* req) const override;
  cmd::SetConnectionConfig SetConnectionConfigFromApi(const corvane::v1::SetConnectionConfigReq* req) const override;
  // Takes the command that SetConnectionConfigFromApi returns, so the two are called in that
  // order.
  entity::RabbitMQConfiguration RabbitMQConfigurationFromSetConnectionConfig(
      const cmd::SetConnectionConfig* command) const override;
  std::optional<model::ExtraSiteConfigJson> ExtraSiteConfigJsonFrom(
      const model::ExtraSiteConfig* config) const override;
  std::optional<model::ExtraSecurityConfigJson> ExtraSecurityJsonFrom(
      const model::ExtraSecurityConfig* config) const override;
};

}  // namespace mapper::generated
