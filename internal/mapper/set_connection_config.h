#pragma once
// The command record of the connection-settings operation: the twelve texts
// of SetConnectionConfigReq as the business layer applies them to the
// configuration file.

#include <string>

namespace cmd {

struct SetConnectionConfig {
  std::string MgrIp;
  std::string RabbitUrl;  // may carry a password: never log it
  std::string RabbitExchangeName;
  std::string ExchangeType;
  std::string RoutingKey;
  std::string ReportHttpAddr;
  std::string ReportUploadNodeStatAddr;
  std::string HeartAddr;
  std::string QueueName;
  std::string AccessToken;  // secret: never log it
  std::string BbrKoAddr;
  std::string BbrKoToken;  // secret: never log it
  bool operator==(const SetConnectionConfig&) const = default;
};

}  // namespace cmd
