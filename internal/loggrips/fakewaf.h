#pragma once
// The generator of random security events that replaces the event pipe when
// "corvane_qx_enable_test_random_waf_logging" is set: at every second it
// hands `per_tick` lines of 16 blank-separated fields to the sink, drawn from
// fixed tables of rule ids, kinds, actions, locations and queries and from
// the known domain list.
//
// Thread safety: FakeWafLine and RunFakeWaf may be called from any thread
// (the random source is shared under a lock).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/loggrips/pipe.h"
#include "pkg/xsync/context.h"

namespace loggrips {

using DomainList = std::shared_ptr<const std::vector<std::string>>;

// One event line at Unix time `millis`; an empty domain list gives an empty
// domain field (the line then holds 15 fields).
std::string FakeWafLine(int64_t millis, const std::vector<std::string>& domains);

// Ticks every second on the context's clock until `ctx` ends or the sink
// refuses a line; `domains` is read at every line.
void RunFakeWaf(const xsync::Context& ctx, size_t per_tick, const std::function<DomainList()>& domains,
                const LineSink& sink);

}  // namespace loggrips
