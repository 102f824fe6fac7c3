// libFuzzer harnesses of the pipe record parsers: one program per parser,
// chosen at compile time by LOGGRIPS_FUZZ_TARGET (raw, realflow, waf). Each
// input is one line as a pipe reader hands it over. Besides the sanitizers'
// findings, the harness checks what a parsed record must hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/loggrips/parse.h"
#include "pkg/xdb/xdb.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool HasWhiteSpace(std::string_view s) { return s.find_first_of(" \t\n\r\f") != std::string_view::npos; }

void FuzzRaw(std::string_view line) {
  auto r = loggrips::parseRawLogging(line, loggrips::NoWarnings());
  if (!r.ok()) return;
  Require(r->rawsitename().find(':') == std::string::npos);
  Require(!r->referer().empty() && !r->useragent().empty());
  Require(!HasWhiteSpace(r->url()) && !HasWhiteSpace(r->ip()));
  Require(r->hit() == nodelog::v1::Cached || r->hit() == nodelog::v1::Miss);
  auto decoded = loggrips::QueryUnescape(line);
  if (decoded) Require(decoded->size() <= line.size());
}

void FuzzRealFlow(std::string_view line) {
  auto r = loggrips::parseRealFlow(line);
  if (!r.ok()) return;
  // What the edge plug-in would write for this record reads back the same.
  std::string again = std::to_string(r->timestamp()) + " " + r->rawsite() + " " + std::to_string(r->uploadbytes());
  auto back = loggrips::parseRealFlow(again);
  Require(back.ok() && back->timestamp() == r->timestamp() && back->rawsite() == r->rawsite() &&
          back->uploadbytes() == r->uploadbytes());
  // The counters' byte form round-trips too.
  Require(xdb::BytesToInt64(xdb::Int64ToBytes(r->uploadbytes())).value() == r->uploadbytes());
}

void FuzzWaf(std::string_view line) {
  auto r = loggrips::parseWAF(line, loggrips::NoWarnings());
  if (!r.ok()) return;
  for (const std::string* f : {&r->rayid(), &r->ruleid(), &r->rulename(), &r->servetype(), &r->triggeringcondition(),
                               &r->action(), &r->result(), &r->location(), &r->ipv4(), &r->domain(), &r->method(),
                               &r->httpversion(), &r->path(), &r->query(), &r->ua()}) {
    Require(f->find("-split--") == std::string::npos);
    Require(f->find_first_of("\t\n\r\f") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
#if LOGGRIPS_FUZZ_TARGET == 1
  FuzzRaw(line);
#elif LOGGRIPS_FUZZ_TARGET == 2
  FuzzRealFlow(line);
#else
  FuzzWaf(line);
#endif
  return 0;
}
