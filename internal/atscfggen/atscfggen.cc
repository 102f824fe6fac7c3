/*
 * Builds a Generator and returns it as a CfgGen, so callers depend on the interface alone; the
 * shared pointers are moved in, while the bus is handed over by reference.
 */
#include "internal/atscfggen/atscfggen.h"

#include "internal/atscfggen/generator.h"

namespace atscfggen {

std::shared_ptr<CfgGen> New(logkit::Logger logger, std::shared_ptr<sessions::DataCtx> data,
                            std::shared_ptr<repo::ConfigRepo> repo, const entity::ConfigurationOption& conf_option,
                            std::shared_ptr<conf::Wrapper> wrapper, sub::CenterSub& bus) {
  return std::make_shared<Generator>(std::move(logger), std::move(data), std::move(repo), conf_option,
                                     std::move(wrapper), bus);
}

}  // namespace atscfggen
