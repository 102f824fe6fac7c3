#pragma once
// important: the static files every start of the agent lays into the proxy's
// configuration directory, overwriting hand edits: plugin.config,
// logging.yaml (the access log into report.pipe), ip_allow.yaml,
// trafficserver-release, the proxy's stock samples of hosting.config,
// sni.yaml, splitdns.config, strategies.yaml, volume.config and socks.config,
// and its stock default error pages under body_factory/default.
//
// The stock files are taken from the installed Traffic Server package when
// the agent is built and compiled in; the repository holds no copy.
//
// Thread safety: ExtraFile returns a copy of immutable data.

#include <map>
#include <string>

namespace atscfggen::important {

// Relative file name (for example "body_factory/default/default") -> bytes.
std::map<std::string, std::string> ExtraFile();

// The access log's format: sixteen fields, two blanks before the Origin.
inline constexpr const char kReportFormat[] =
    "%<cqtq> %<ttms> %<chi> %<cqhm> %<cqpv> %<cquuc> %<pssc> %<cqql> %<psql> %<pqql> %<ssql> %<crc> "
    "%<{Content-Type}epsh> %<{Referer}ecqh>  %<{Origin}ecqh> %<{User-agent}ecqh>";

}  // namespace atscfggen::important
