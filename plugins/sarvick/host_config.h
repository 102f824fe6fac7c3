#pragma once
// The records of sarvick_plugin's configuration: one HostConfig per host
// file (<host>.json with its optional <host>_acl.json) and the traffic
// statistics file. Plain values, copied freely.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace sarvick {

struct IpAllowRule {
  std::string ip_addrs;  // one IPv4 address, dotted
  std::string methods;   // kept; no decision reads it
};

struct HttpHeaderRule {
  std::string header;  // small letters
  std::string value;
  std::string action;  // "add" sets; anything else removes
};

struct CompressRule {
  std::string header_value;  // one of kCompressibleTypes
  std::string type;          // kept; the encoding is always gzip
  uint32_t level = 0;
  uint64_t min = 0;
  uint64_t max = 0;
};

struct ErrorPageRule {
  uint32_t code = 0;
  uint32_t redirect_type = 0;  // 0: serve page; 300..399: redirect to url
  std::string url;
  std::string page;
};

struct HostConfig {
  bool referer_allow_empty = false;
  bool enable_access_control = false;
  bool enable_anti_stealing_link = false;
  bool enable_custom_origin_request_header = false;
  bool enable_custom_response_header = false;
  bool enable_compress_content = false;
  bool enable_remove_url_arguments = false;
  bool enable_custom_error_page = false;
  bool enable_redirect = false;
  uint32_t cache_enable_threshold = 0;  // 0 and 1: no threshold
  // Milliseconds, at most INT_MAX (what the proxy's time-out call takes);
  // 0: the proxy's own time-out.
  uint32_t origin_connect_timeout = 0;
  std::vector<IpAllowRule> ip_allow_list;
  std::vector<IpAllowRule> ip_block_list;
  std::vector<std::string> referer_allow_list;
  std::vector<std::string> referer_block_list;
  std::vector<HttpHeaderRule> request_headers;
  std::vector<HttpHeaderRule> response_headers;
  std::vector<CompressRule> compress_rules;
  std::map<uint32_t, ErrorPageRule> error_pages;
  std::string host;
};

struct TrafficStatisticsConfig {
  std::vector<std::string> domains;  // sorted, unique
  std::vector<std::string> nics;     // file key order
  std::vector<uint16_t> listen_ports;  // ascending, unique
  std::unordered_multimap<std::string, std::string> nic_ips;
};

}  // namespace sarvick
