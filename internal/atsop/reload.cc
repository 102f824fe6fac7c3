// The reaction to "config-flush": reload or restart the proxy, then tell the
// plug-in which of its files changed.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/atsop/operator.h"
#include "internal/global/errors.h"

namespace atsop {

namespace {

constexpr xsync::Duration kReloadPause = std::chrono::milliseconds(500);
constexpr int kOriginReloads = 3;

xerrors::Error Described(const xerrors::Error& err, const char* describe) {
  return global::ErrorWithDescribe(global::OrElse(err, global::OperationFailed()), describe);
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void OperatorImpl::OnConfigFlush(const std::vector<std::string>& files) {
  logger_.Info("变化的文件", logkit::Strings("files", files));
  MergeModifiedFiles(files);
  Spawn([this] {
    if (auto err = ReloadCfg(); err) logger_.Error("重载ats失败", logkit::Error(err));
  });
}

void OperatorImpl::MergeModifiedFiles(const std::vector<std::string>& files) {
  std::lock_guard l(files_mu_);
  std::set<std::string> seen(modified_files_.begin(), modified_files_.end());
  for (const auto& f : files) {
    if (seen.insert(f).second) modified_files_.push_back(f);
  }
}

std::vector<std::string> OperatorImpl::ConsumeModifiedFiles() {
  std::lock_guard l(files_mu_);
  return std::exchange(modified_files_, {});
}

std::vector<std::string> OperatorImpl::PendingFiles() const {
  std::lock_guard l(files_mu_);
  return modified_files_;
}

std::vector<std::string> OperatorImpl::StripSite(const std::vector<std::string>& paths) {
  std::vector<std::string> stems;
  for (const auto& p : paths) {
    if (!EndsWith(p, ".json")) continue;
    std::string base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    base.resize(base.size() - 5);
    if (base == "localhost" || base == "127.0.0.1") continue;
    stems.push_back(base);
  }
  return stems;
}

xerrors::Error OperatorImpl::ReloadCfg() {
  std::unique_lock l(reload_mu_);
  std::shared_ptr<Pass> mine;
  if (reload_running_) {
    // Join the follow-up pass: it starts when the running one ends and sees
    // every file merged until then.
    if (!next_pass_) next_pass_ = std::make_shared<Pass>();
    mine = next_pass_;
    reload_cv_.wait(l, [&] { return mine->done || mine->go; });
    if (mine->done) return mine->err;
    mine->go = false;  // this request runs it; the others wait for done
  }
  reload_running_ = true;
  l.unlock();

  xerrors::Error err = InnerReloadCfg();

  l.lock();
  if (mine) {
    mine->err = err;
    mine->done = true;
  }
  if (next_pass_) {
    next_pass_->go = true;
    next_pass_.reset();  // later requests queue behind the pass now starting
  } else {
    reload_running_ = false;
  }
  reload_cv_.notify_all();
  return err;
}

xerrors::Error OperatorImpl::InnerReloadCfg() {
  auto md5 = seams_.queries->CalculateUnReloadableMd5();
  if (!md5.ok()) return Described(md5.error(), "计算md5失败");
  const std::string old = StoredFingerprint();
  logger_.Info("md5信息", logkit::String("new", *md5), logkit::String("old", old));

  if (*md5 != old) {
    if (auto err = StartTs(false); err) {
      logger_.Error("ats 重启ats 错误", logkit::Error(err));
      return Described(err, "配置变化重启ats失败");
    }
    {
      std::lock_guard l(md_mu_);
      un_reloadable_config_md_str_ = *md5;
    }
    Flush();
    return {};
  }

  xerrors::Error last;
  for (int i = 0; i < kOriginReloads; ++i) {
    last = ReloadOriginCfg();
    seams_.clock->SleepFor(kReloadPause);
  }
  if (last) return Described(last, "配置变化重载ats失败1");

  auto files = ConsumeModifiedFiles();
  if (auto err = ReloadExtraConfig2(files); err) {
    // The plug-in still has the old files: send them again with the next
    // reload, or after a pause if no other change comes.
    MergeModifiedFiles(files);
    ArmResend();
    return Described(err, "配置变化重载ats失败2");
  }
  std::lock_guard l(files_mu_);
  resend_backoff_ = seams_.resend_backoff;
  return {};
}

void OperatorImpl::ArmResend() {
  std::lock_guard l(files_mu_);
  resend_timer_.Stop();
  const xsync::Duration pause = resend_backoff_;
  resend_backoff_ = std::min<xsync::Duration>(resend_backoff_ * 2, kMaxResendBackoff);
  resend_timer_ = seams_.clock->AfterFunc(pause, [this] {
    Spawn([this] {
      if (PendingFiles().empty()) return;
      if (auto err = ReloadCfg(); err) logger_.Error("重载ats失败", logkit::Error(err));
    });
  });
}

xerrors::Error OperatorImpl::ReloadOriginCfg() {
  logger_.Info("reload ats config");
  auto out = seams_.runner->Run(xexec::Command{.path = conf_.ctlShellPath, .args = {"config", "reload"}});
  if (!out.ok()) {
    return global::ErrorWithDescribe(global::OperationFailed().WithCause(out.error()), "reload ats配置失败");
  }
  if (out->status.Success()) return {};
  auto err = global::AppendMetadata(global::OperationFailed(), "code", std::to_string(out->status.code));
  err = global::AppendMetadata(err, "msg", out->output);
  return global::ErrorWithDescribe(err, "reload ats配置失败");
}

xerrors::Error OperatorImpl::ReloadExtraConfig2(const std::vector<std::string>& files) {
  const auto stems = StripSite(files);
  logger_.Info("changed files", logkit::Strings("files", stems));
  if (stems.empty()) return {};
  // Stems hold only letters, digits and "-_.*@" and the plug-in reads the
  // query without decoding it: they are sent as they are.
  std::vector<QueryParam> query;
  for (const auto& s : stems) query.emplace_back("file", s);
  auto reply = client_.Get("/_update_config", query, kDefaultTimeout);
  if (!reply.ok()) {
    return global::ErrorWithDescribe(global::RequestAtsFailed().WithCause(reply.error()), "请求ats更新配置接口失败");
  }
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_object() && doc.contains("status") && doc["status"].is_string() && doc["status"] == "ok") return {};
  // Anything else, an empty body or {} included, leaves the plug-in on its
  // old files.
  auto err = global::AppendMetadata(global::OperationFailed(), "msg", reply->body);
  return global::ErrorWithDescribe(err, "请求ats更新配置接口状态码错误");
}

}  // namespace atsop
