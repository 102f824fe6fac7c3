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
// Each copy also has late steps on the same two points, added after every
// plug-in has started (tsext::TransactionHooks::registerHookAfterPlugins) and
// labelled "<label>-late": they run only for requests whose X-Late field
// lists the label (the post-remap step attaches them), and act as above.
// A request with "X-Add-Step: <label>:<new label>" makes the module of
// <label> try to add the steps of another copy, <new label>, while the proxy
// serves: the shared hook table refuses them once the ports are set up.
// The answer's X-Add-Step-Result says "refused" (all of the copy's steps
// were) or "added".

#include <string.h>

#include <algorithm>
#include <optional>
#include <string>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"

namespace {

using tsext::Transaction;

// What a step does at each point, labelled `label`.
bool postRemapStep(Transaction& transaction, const std::string& label) {
  tsext::HttpHeader request = transaction.clientRequest();
  const std::optional<std::string> steps = request.fieldValues("X-Steps");
  request.setField("X-Steps", steps ? *steps + "," + label : label);
  if (request.firstValue("X-Stop") == label) {
    transaction.setStatusCode(403);
    transaction.error();
    return false;
  }
  return true;
}

void sendResponseStep(Transaction& transaction, const std::string& label) {
  tsext::HttpHeader response = transaction.clientResponse();
  response.appendField("X-Send-Steps", label);
  if (!response.hasField("X-Post-Remap-Steps")) {
    response.setField("X-Post-Remap-Steps", transaction.clientRequest().fieldValues("X-Steps").value_or("none"));
  }
  const std::string added = transaction.clientRequest().firstValue("X-Add-Step-Result");
  if (!added.empty() && !response.hasField("X-Add-Step-Result")) response.setField("X-Add-Step-Result", added);
  transaction.resume();
}

class LateSteps : public tsext::TransactionHooks<int> {
 public:
  // Each copy reserves a transaction slot of its own name: the proxy hands
  // a name it already knows the same slot.
  explicit LateSteps(std::string label)
      : TransactionHooks(strdup(("shared_step_probe " + label).c_str())), label_(std::move(label)) {
    registered_ = registerHookAfterPlugins(tsext::Hook::kReadRequestHeadersPostRemap);
    registered_ = registerHookAfterPlugins(tsext::Hook::kSendResponseHeaders) || registered_;
  }

  // Whether any of its steps was accepted.
  bool registered() const { return registered_; }

  void handleReadRequestHeadersPostRemap(Transaction& transaction) override {
    if (postRemapStep(transaction, label_)) transaction.resume();
  }
  void handleSendResponseHeaders(Transaction& transaction) override { sendResponseStep(transaction, label_); }

 private:
  std::string label_;
  bool registered_ = false;
};

class SharedStep : public tsext::GlobalPlugin {
 public:
  explicit SharedStep(std::string label) : label_(label), late_(label + "-late") {
    registered_ = registerSharedHook(tsext::Hook::kReadRequestHeadersPostRemap);
    registered_ = registerSharedHook(tsext::Hook::kSendResponseHeaders) || registered_;
  }

  // Whether any of its steps or late steps was accepted.
  bool registered() const { return registered_ || late_.registered(); }

  void handleReadRequestHeadersPostRemap(Transaction& transaction) override {
    if (!postRemapStep(transaction, label_)) return;
    const std::string late = transaction.clientRequest().fieldValues("X-Late").value_or("");
    for (size_t from = 0; from <= late.size();) {
      const size_t comma = std::min(late.find(',', from), late.size());
      if (late.compare(from, comma - from, label_) == 0) late_.attach(transaction.handle());
      from = comma + 1;
    }
    const std::string add = transaction.clientRequest().firstValue("X-Add-Step");
    if (add.size() > label_.size() && add.compare(0, label_.size() + 1, label_ + ":") == 0) {
      auto* step = new SharedStep(add.substr(label_.size() + 1));
      // A refused copy is in no table: nothing calls it.
      const bool added = step->registered();
      if (!added) delete step;
      transaction.clientRequest().setField("X-Add-Step-Result", added ? "added" : "refused");
    }
    transaction.resume();
  }

  void handleSendResponseHeaders(Transaction& transaction) override { sendResponseStep(transaction, label_); }

 private:
  std::string label_;
  LateSteps late_;
  bool registered_ = false;
};

}  // namespace

void TSPluginInit(int argc, const char* argv[]) {
  const TSPluginRegistrationInfo info{"shared_step_probe", "test", "test@localhost"};
  if (TSPluginRegister(&info) != TS_SUCCESS) return;
  new SharedStep(argc > 1 ? argv[1] : "unnamed");
}
