// The node and site orders and the generator's queries.
//
// NOT BUILT YET: until the operations work lands, every order is refused as
// the stand-in did (ResourceNotFound, describe kNotBuilt). An operation that
// stores records ends with startRender() after its transaction commits.
#include "internal/atscfggen/generator.h"
#include "internal/global/errors.h"

namespace atscfggen {
namespace {

Error NotBuilt() { return global::ErrorWithDescribe(global::ResourceNotFound(), kNotBuilt); }

}  // namespace

Error Generator::SetNodeConfig(const model::NodeConfig&) { return NotBuilt(); }
Error Generator::ReplaceSiteConfig(const std::vector<corvane::v1::Site>&) { return NotBuilt(); }
Error Generator::ClearSite() { return NotBuilt(); }
Error Generator::SuspendSite(const std::string&) { return NotBuilt(); }
Error Generator::RecoverySite(const std::string&) { return NotBuilt(); }
Error Generator::AddOrOverSite(const std::string&, const corvane::v1::Site&) { return NotBuilt(); }
xerrors::Result<int32_t> Generator::UpdateSite(const std::string&, int32_t, const corvane::v1::Site&) {
  return NotBuilt();
}
Error Generator::RemoveSite(const std::string&) { return NotBuilt(); }
Error Generator::AppendCert(const std::string&, const std::string&, const std::string&) { return NotBuilt(); }
xerrors::Result<std::string> Generator::GetNodeID() { return NotBuilt(); }

}  // namespace atscfggen
