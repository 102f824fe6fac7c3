#pragma once
// Broker addresses: reading an AMQP URI and hiding its password.
//
// The broker URI carries the password of the agent's broker account. Every
// text that this library writes to a log goes through url::RedactURLs, and
// every error it returns names the broker only by url::RedactURL, so the
// password never reaches a log file.
//
// Thread safety: free functions without shared state.

#include <string>
#include <string_view>

#include "pkg/xerrors/error.h"

namespace rabbitmq {

// The parts of "amqp[s]://user:password@host:port/vhost" that a dial needs.
struct BrokerURL {
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  std::string host = "localhost";
  int port = 5672;
  std::string vhost = "/";
};

// Reads an AMQP URI: scheme "amqp" or "amqps" (any letter case); user and
// password percent-decoded, "guest"/"guest" when absent; host "localhost"
// when empty (IPv6 literals in brackets); port 5672 or 5671 by scheme; the
// path after its first "/" percent-decoded as the virtual host, "/" when the
// path is empty or "/". Query and fragment are ignored. Errors name the URI
// with its password hidden.
xerrors::Result<BrokerURL> ParseURL(std::string_view uri);

}  // namespace rabbitmq
