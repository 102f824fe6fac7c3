/*
 * Builds the proxy operator and connects it to the configuration generator. New wraps the
 * generator in an adapter that answers the operator's queries, adds a source for the server
 * version text, and hands both to OperatorImpl::Build as seams. A failed build ends the program,
 * so the caller has no error to handle.
 */
#include "internal/atsop/atsop.h"

#include <cstdlib>
#include <utility>

#include "internal/atsop/operator.h"
#include "internal/report/node/node.h"

namespace atsop {
namespace {

// The operator's questions, answered by the generator.
class GeneratorAnswers final : public GeneratorQueries {
 public:
  // Shares ownership, so the generator lives at least as long as the adapter.
  explicit GeneratorAnswers(std::shared_ptr<atscfggen::CfgGen> gen) : gen_(std::move(gen)) {}
  xerrors::Result<std::vector<std::string>> GetDomains() override { return gen_->GetDomains(); }
  xerrors::Result<std::string> CalculateUnReloadableMd5() override { return gen_->CalculateUnReloadableMd5(); }
  xerrors::Result<bool> GetParentSourceIsHTTPS(const std::string& site_id) override {
    auto answer = gen_->GetParentSourceIsHTTPS(site_id);
    // The generator returns error and flag side by side; the error wins, and the flag is read only
    // without one.
    if (answer.err) return answer.err;
    return answer.https;
  }
  xerrors::Result<int32_t> GetSiteCacheLevel(const std::string& site_id) override {
    auto site = gen_->GetSiteByDomainID(site_id);
    // A failed lookup is passed on unchanged, so the caller can tell a missing site from level 0,
    // which is kCacheLevelUnset.
    if (!site.ok()) return site.error();
    return static_cast<int32_t>(site->cache_config().cache_level());
  }
  xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string& site_id) override {
    return gen_->GetParentsByDomainID(site_id);
  }
  xerrors::Result<std::string> GetParentBySubdomain(const std::string& site_id, const std::string& host) override {
    return gen_->GetParentBySubdomain(site_id, host);
  }

 private:
  std::shared_ptr<atscfggen::CfgGen> gen_;
};

}  // namespace

std::shared_ptr<Operator> New(std::shared_ptr<sqlite::Database> db, logkit::Logger logger, sub::CenterSub& bus,
                              std::shared_ptr<atscfggen::CfgGen> gen, std::shared_ptr<conf::Wrapper> wrapper,
                              entity::AtsConfiguration ts_mgr_option) {
  Seams seams;
  // Without a generator, queries keeps its default and Build receives it that way.
  if (gen) seams.queries = std::make_shared<GeneratorAnswers>(std::move(gen));
  // A control tool whose "-V" output has no version piece: the server text of
  // the last statistics reply stands in.
  seams.server_text = [] { return node::AtsVersion(); };
  // logger is passed without a move because the failure branch still needs it; the moved arguments
  // must not be used after this call.
  auto op = OperatorImpl::Build(std::move(db), logger, bus, std::move(wrapper), std::move(ts_mgr_option),
                                std::move(seams));
  if (!op.ok()) {
    logger.Error("ATSOP New failed", logkit::Error(op.error()));
    std::exit(1);
  }
  return *op;
}

}  // namespace atsop
