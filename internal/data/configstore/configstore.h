#pragma once
// configstore: the configuration repository, the generator's only access to
// config.db. It lays the generator's records out in the record store
// (internal/data/storemodel): 30 unit models that hold what the generator
// stores and 6 derived models that compose what it renders, and hands every
// modified record to the generator's render visitor.
//
// The repository keeps no state beyond its logger: every record lives in
// config.db and every operation works in the session its context carries
// (internal/sessions). It commits nothing itself.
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
