#pragma once
// The remap model of one site: the conversion of a site into
// its per-host records, and the per-transaction cache through which the
// change triggers get a site's three model records once per transaction.
//
// The cache lives in the context chain of one store transaction: the first
// call for a site object returns a context that carries the result (or the
// error), and callers keep that context for the rest of the transaction. An
// entry belongs to one site object (its address), and is only taken when
// the object still holds the content it was computed from, so an object
// freed and another allocated at the same address never share an entry.
//
// Hosts come in the order of their first A record.
//
// Ports are kept at their full width, never cut to 16 bits (65616 is not
// 80): MakeRenderData refuses a port outside 1..65535 with ConfigSiteIllegal.
//
// Thread safety: the functions keep no state; a context's cache belongs to
// the one task that runs the transaction.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "common/logkit/logkit.h"
#include "internal/atscfggen/gen/remap/remap.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace atscfggen {

// Converts a site into one record per host name. Warns "没有配置回源协议" (field "site_id") for a host
// without an origin protocol.
xerrors::Result<std::vector<remap::SingleMap>> intoRemapForSite(const corvane::v1::Site& site,
                                                                std::span<const uint16_t> reserved_ports,
                                                                const logkit::Logger& logger);

template <typename T>
struct WithContext {
  xsync::Context ctx;
  xerrors::Result<T> result;
};

// The cached conversion (key `keySingleRemap`).
WithContext<std::vector<remap::SingleMap>> singleRemapFromSite(const xsync::Context& ctx,
                                                               const corvane::v1::Site& site,
                                                               std::span<const uint16_t> reserved_ports,
                                                               const logkit::Logger& logger);

// The cached model records (key `keyRemapRenderData`): MakeRenderData of the
// conversion, the certificate list without repeated "cert|pri" entries.
WithContext<remap::RenderData> remapRenderDataFromSite(const xsync::Context& ctx, const corvane::v1::Site& site,
                                                       std::span<const uint16_t> reserved_ports,
                                                       const logkit::Logger& logger);
// The same without a copy: the cached records themselves, shared.
WithContext<std::shared_ptr<const remap::RenderData>> sharedRemapRenderDataFromSite(
    const xsync::Context& ctx, const corvane::v1::Site& site, std::span<const uint16_t> reserved_ports,
    const logkit::Logger& logger);

// The model records of many sites made ahead of the transaction that will
// use them, on up to `threads` threads: a context from `Attach` finds each
// site's records (by its address, as the cache does) as if
// sharedRemapRenderDataFromSite had made them in it. A site whose
// conversion fails has no entry (its use converts it in the transaction).
// The sites must outlive the object and its contexts; the contexts share
// one cache, so one transaction at a time uses them.
class PreparedRemaps {
 public:
  PreparedRemaps(std::span<const corvane::v1::Site> sites, std::span<const uint16_t> reserved_ports,
                 const logkit::Logger& logger, size_t threads);
  ~PreparedRemaps();
  // A child of `ctx` whose cache holds the prepared entries.
  xsync::Context Attach(const xsync::Context& ctx) const;

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

}  // namespace atscfggen
