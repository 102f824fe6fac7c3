#pragma once
// configstore: the configuration repository, the generator's only access to
// config.db. It lays the generator's records out in the record store
// (internal/data/storemodel): 30 unit models that hold what the generator
// stores and 6 derived models that compose what it renders, and hands every
// modified record to the generator's render visitor.
//
// The repository keeps no state beyond its logger: every record lives in
// config.db and every operation works in the session its context carries
// (internal/sessions). It commits nothing itself. The records that list
// every site (the fragment lists, the traffic statistic's host names, the
// page-rule lines of the cache rules) are also kept in memory beside their
// buckets (kept.cc, kv::Kept), built from config.db and dropped with any
// session that does not commit, so that a change of one site costs the
// same whatever the number of stored sites.
//
// Thread safety: a repository may be shared by every task; the store's
// transactions isolate the calls.

#include <memory>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/repo/repo.h"

namespace configstore {

// A new repository; `logger` receives the visitor bridge's warnings.
std::shared_ptr<atscfggen::repo::ConfigRepo> New(logkit::Logger logger);

}  // namespace configstore
