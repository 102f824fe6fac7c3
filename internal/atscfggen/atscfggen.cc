#include "internal/atscfggen/atscfggen.h"

#include <utility>

#include "internal/global/errors.h"
#include "pkg/xnet/url/url.h"

namespace atscfggen {

namespace {

xerrors::Error NotBuilt() { return global::ErrorWithDescribe(global::ResourceNotFound(), kNotBuilt); }

// The BBR part's configuration check: the module service's address is empty
// or a URL.
class BBRWatcher final : public conf::Watcher {
 public:
  xerrors::Error Verify(const conf::Conf*, const conf::Conf& proposed) override {
    if (!proposed.bbr.addr.empty() && !url::IsValidUrl(proposed.bbr.addr)) {
      return xerrors::Error::Plain("invalid url get bbr ko model");
    }
    return {};
  }
  void Commit(const conf::Conf*, const conf::Conf&) override {}
};

// Stands in for the generator until it is built: it stores and renders
// nothing and says so on every order.
class NotBuiltCfgGen final : public CfgGen {
 public:
  explicit NotBuiltCfgGen(logkit::Logger logger) : logger_(std::move(logger)), done_(done::New()) {
    // Nothing is stored, so there is nothing to replay: orders never wait.
    done_->Close();
  }

  conf::Watcher* bbr() { return &bbr_; }

  xerrors::Error Serve(const xsync::Context& ctx) override {
    logger_.Warn("the configuration generator is not built yet: node and site orders are refused");
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return ctx.Err();
  }

  std::shared_ptr<done::Done> GetDone() override { return done_; }
  xerrors::Error SetNodeConfig(const model::NodeConfig&) override { return NotBuilt(); }
  xerrors::Error ReplaceSiteConfig(const std::vector<corvane::v1::Site>&) override { return NotBuilt(); }
  xerrors::Error ClearSite() override { return NotBuilt(); }
  xerrors::Error SuspendSite(const std::string&) override { return NotBuilt(); }
  xerrors::Error RecoverySite(const std::string&) override { return NotBuilt(); }
  xerrors::Error AddOrOverSite(const std::string&, const corvane::v1::Site&) override { return NotBuilt(); }
  xerrors::Result<int32_t> UpdateSite(const std::string&, int32_t, const corvane::v1::Site&) override {
    return NotBuilt();
  }
  xerrors::Error RemoveSite(const std::string&) override { return NotBuilt(); }
  xerrors::Error AppendCert(const std::string&, const std::string&, const std::string&) override {
    return NotBuilt();
  }
  xerrors::Result<std::string> GetNodeID() override { return NotBuilt(); }

 private:
  logkit::Logger logger_;
  std::shared_ptr<done::DoneCloser> done_;
  BBRWatcher bbr_;
};

}  // namespace

std::shared_ptr<CfgGen> New(logkit::Logger logger, std::shared_ptr<sessions::DataCtx>, std::shared_ptr<repo::ConfigRepo>,
                            const entity::ConfigurationOption&, std::shared_ptr<conf::Wrapper> wrapper,
                            sub::CenterSub&) {
  auto gen = std::make_shared<NotBuiltCfgGen>(logger.With(logkit::String("SERVER", "ATSCFGGEN")));
  wrapper->Subscript(gen->bbr());
  return gen;
}

}  // namespace atscfggen
