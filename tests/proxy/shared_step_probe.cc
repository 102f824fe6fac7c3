// A test-only plug-in whose global handlers are steps of the shared hook
// continuations (tsext::GlobalPlugin::registerSharedHook), built in three
// copies (shared_step_probe_a/b/c) so that one proxy can load it three times
// (tests/proxy/tsext_e2e_test.cc). Its plug-in argument is its label.
//   post-remap     adds the label to the client request's X-Steps; when
//                  the request's X-Stop names the label, answers 403 with
//                  error() instead.
//   send-response  appends the label to the client response's X-Send-Steps;
//                  the first step to run there copies the request's X-Steps
//                  into X-Post-Remap-Steps (so an answer shows which
//                  post-remap steps ran, and in which order).

#include <optional>
#include <string>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"

namespace {

using tsext::Transaction;

class SharedStep : public tsext::GlobalPlugin {
 public:
  explicit SharedStep(std::string label) : label_(std::move(label)) {
    registerSharedHook(tsext::Hook::kReadRequestHeadersPostRemap);
    registerSharedHook(tsext::Hook::kSendResponseHeaders);
  }

  void handleReadRequestHeadersPostRemap(Transaction& transaction) override {
    tsext::HttpHeader request = transaction.clientRequest();
    const std::optional<std::string> steps = request.fieldValues("X-Steps");
    request.setField("X-Steps", steps ? *steps + "," + label_ : label_);
    if (request.firstValue("X-Stop") == label_) {
      transaction.setStatusCode(403);
      transaction.error();
      return;
    }
    transaction.resume();
  }

  void handleSendResponseHeaders(Transaction& transaction) override {
    tsext::HttpHeader response = transaction.clientResponse();
    response.appendField("X-Send-Steps", label_);
    if (!response.hasField("X-Post-Remap-Steps")) {
      response.setField("X-Post-Remap-Steps", transaction.clientRequest().fieldValues("X-Steps").value_or("none"));
    }
    transaction.resume();
  }

 private:
  std::string label_;
};

}  // namespace

void TSPluginInit(int argc, const char* argv[]) {
  const TSPluginRegistrationInfo info{"shared_step_probe", "test", "test@localhost"};
  if (TSPluginRegister(&info) != TS_SUCCESS) return;
  new SharedStep(argc > 1 ? argv[1] : "unnamed");
}
