#pragma once
// Update packages for the process tests of the node program: the package as
// the control centre builds it, its upload and the order that runs it. The
// includer defines NODE_BINARY (see node_run.h) and links xcompress_testing.
//
// Thread safety: plain functions.

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/xcompress/testing.h"
#include "tests/support/node_run.h"

namespace nodeapi {

// "update.sh" holding `script`, the exit-code description file, then `more`.
inline std::string UpdatePackage(const std::string& script, std::vector<xcompress::testing::TarEntry> more = {}) {
  std::vector<xcompress::testing::TarEntry> entries = {
      {.name = "update.sh", .data = script},
      {.name = "exit-code-composition.txt.toml", .data = "[issue.a.codes]\n3 = \"three\"\n"}};
  entries.insert(entries.end(), more.begin(), more.end());
  return xcompress::testing::TarGz(entries);
}

// Uploads `package` to the agent on 127.0.0.1:`port` (no token needed); the
// reply names the upload's id.
inline Reply UploadPackage(uint16_t port, const std::string& package, int read_timeout_s) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(read_timeout_s);
  auto r = cli.Post("/dl/tmp/upload", httplib::MultipartFormDataItems{{"file", package, "pkgs/pkg.tar.gz", ""}});
  if (!r) return Reply{-1, httplib::to_string(r.error())};
  return Reply{r->status, r->body};
}

// Runs the uploaded package `id` with `env`, asking for the script's traced
// output; `read_timeout_s` bounds the wait for the reply.
inline Reply RunUpdate(uint16_t port, const std::string& token, const std::string& id,
                       const std::vector<std::string>& env, int read_timeout_s) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(read_timeout_s);
  json body = {{"upload_id", id}, {"env", env}, {"require_detail_output", true}};
  auto r = cli.Post("/update", httplib::Headers{{"Authorization", token}}, body.dump(), "application/json");
  if (!r) return Reply{-1, httplib::to_string(r.error())};
  return Reply{r->status, r->body};
}

}  // namespace nodeapi
