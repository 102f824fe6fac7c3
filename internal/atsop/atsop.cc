#include "internal/atsop/atsop.h"

#include <cstdlib>
#include <utility>

#include "internal/atsop/operator.h"

namespace atsop {

std::shared_ptr<Operator> New(std::shared_ptr<sqlite::Database> db, logkit::Logger logger, sub::CenterSub& bus,
                              std::shared_ptr<atscfggen::CfgGen>, std::shared_ptr<conf::Wrapper> wrapper,
                              entity::AtsConfiguration ts_mgr_option) {
  // The generator does not answer the operator's queries yet (domains,
  // fingerprint, site look-ups): the stand-in refuses them.
  Seams seams;
  seams.queries = NotBuiltGeneratorQueries();
  auto op = OperatorImpl::Build(std::move(db), logger, bus, std::move(wrapper), std::move(ts_mgr_option),
                                std::move(seams));
  if (!op.ok()) {
    logger.Error("ATSOP New failed", logkit::Error(op.error()));
    std::exit(1);
  }
  return *op;
}

}  // namespace atsop
