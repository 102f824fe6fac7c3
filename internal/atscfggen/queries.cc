// The generator's queries and the reload fingerprint. Each query runs one
// read-only transaction (the label walk of GetDomainIDByWildcardDomain one
// per lookup) on a fresh context and takes no generator lock.
//
// The fingerprint runs the system's sed in quiet and sandbox mode (no
// command may read or write other files or run programs) through the
// process runner, with an argument vector and no shell.
#include <algorithm>
#include <set>
#include <utility>

#include "internal/atscfggen/bbr.h"
#include "internal/atscfggen/generator.h"
#include "internal/global/errors.h"

namespace atscfggen {
namespace {

Error Described(const Error& err, const Error& fallback, const char* describe) {
  return global::ErrorWithDescribe(global::OrElse(err, fallback), describe);
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

// Non-overlapping pairs of adjacent backslashes, from the left.
size_t ClashCount(std::string_view script) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < script.size(); ++i)
    if (script[i] == '\\' && script[i + 1] == '\\') {
      ++n;
      ++i;
    }
  return n;
}

// A name with at least two dots loses its first label.
bool DropFirstLabel(std::string* name) {
  if (std::count(name->begin(), name->end(), '.') < 2) return false;
  name->erase(0, name->find('.') + 1);
  return true;
}

}  // namespace

// ---- lookups of sites -------------------------------------------------------

xerrors::Result<Site> Generator::walkLabels(const Context& ctx, const std::string& host, std::string* last) {
  std::string name = host;
  while (true) {
    if (last) *last = name;
    auto site = repo_->GetSiteConfigByDomain(ctx, name);
    if (site.ok() || !global::IsResourceNotFound(site.error())) return site;
    if (!DropFirstLabel(&name)) return site;
  }
}

xerrors::Result<std::string> Generator::GetUserIDByDomain(const std::string& host) {
  std::string user;
  auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    auto served = repo_->GetGlobalDomain(tx);
    if (!served.ok()) return served.error();
    // Served names carry "@." for the apex and "*." for a wildcard host.
    const size_t dot = host.find('.');
    const bool hasParent = dot != std::string::npos;
    const std::string parent = hasParent ? host.substr(dot + 1) : "";
    const bool known = std::any_of(served->begin(), served->end(), [&](const std::string& s) {
      return s == host || s == "@." + host || (hasParent && s == "*." + parent);
    });
    if (!known) {
      auto e = global::AppendMetadata(global::ResourceNotFound(), "domain", host);
      return global::ErrorWithDescribe(e, "没查询到该域名");
    }
    auto site = walkLabels(tx, host, nullptr);
    if (!site.ok()) return site.error();
    user = site->user_id();
    return {};
  });
  if (err) return err;
  return user;
}

xerrors::Result<std::string> Generator::GetDomainIDByWildcardDomain(const std::string& host) {
  std::string name = host;
  while (true) {
    xerrors::Result<Site> site = global::ResourceNotFound();
    auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
      site = repo_->GetSiteConfigByDomain(tx, name);
      return {};
    });
    if (err) return err;
    if (site.ok()) return site->id();
    if (!global::IsResourceNotFound(site.error())) return site.error();
    if (!DropFirstLabel(&name)) break;
  }
  auto e = global::AppendMetadata(global::ResourceNotFound(), "domain", name);
  return global::ErrorWithDescribe(e, "没有找到站点");
}

xerrors::Result<std::string> Generator::GetNodeID() {
  std::string id;
  auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    auto node = repo_->GetNodeConfig(tx);
    if (!node.ok()) return node.error();
    id = node->id();
    return {};
  });
  if (err) return Described(err, global::ConfigStoreFailed(), "查询节点信息失败");
  return id;
}

xerrors::Result<Site> Generator::GetSiteByDomainID(const std::string& id) {
  xerrors::Result<Site> out = global::ResourceNotFound();
  auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    out = repo_->GetSiteConfig(tx, id);
    return out.error();
  });
  if (err) return err;
  return out;
}

xerrors::Result<std::string> Generator::GetRegionIDByDomainID(const std::string& id) {
  auto site = GetSiteByDomainID(id);
  if (!site.ok()) return site.error();
  return site->region_id();
}

xerrors::Result<std::vector<std::string>> Generator::GetDomains() {
  std::vector<std::string> out;
  auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    auto list = repo_->GetGlobalDomain(tx);
    if (!list.ok()) return global::IsResourceNotFound(list.error()) ? Error() : list.error();
    out = std::move(*list);
    return {};
  });
  if (err) return err;
  return out;
}

xerrors::Result<std::vector<model::ListenPort>> Generator::GetGlobalListenPort() {
  std::vector<model::ListenPort> out;
  auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    auto ports = repo_->GetGlobalListenPort(tx);
    if (!ports.ok()) return ports.error();
    if (ports->empty()) return global::ResourceNotFound();
    out = std::move(*ports);
    return {};
  });
  if (err) return Described(err, global::ResourceNotFound(), "获取全局监听对象错误");
  return out;
}

// ---- remap queries ----------------------------------------------------------------

namespace {

// The site's stored remap data (the shared first step of the remap queries).
xerrors::Result<model::RemapData> GetRemap(sessions::DataCtx& data, repo::ConfigRepo& repo, const std::string& id) {
  model::RemapData out;
  auto err = sessions::View(data.Ctx(), [&](const Context& tx) -> Error {
    auto site = repo.GetSiteConfig(tx, id);
    if (!site.ok()) return site.error();
    auto remap = repo.GetRemaps(tx, site->domain());
    if (!remap.ok()) return remap.error();
    out = std::move(*remap);
    return {};
  });
  if (err) return global::AppendMetadata(Described(err, global::ConfigStoreFailed(), "获取remap失败"), "id", id);
  return out;
}

}  // namespace

xerrors::Result<std::string> Generator::GetParentBySubdomain(const std::string& id, const std::string& host) {
  auto remap = GetRemap(*dataCtx_, *repo_, id);
  if (!remap.ok()) return remap.error();
  for (const auto& m : remap->maps())
    if (m.domain() == host || m.domain() == "@." + host) return m.parent();
  auto e = global::AppendMetadata(global::ResourceNotFound(), "id", id);
  e = global::AppendMetadata(e, "subdomain", host);
  return global::ErrorWithDescribe(e, "没有查找到对应的remap记录");
}

xerrors::Result<std::vector<std::string>> Generator::GetParentsByDomainID(const std::string& id) {
  auto remap = GetRemap(*dataCtx_, *repo_, id);
  if (!remap.ok()) return remap.error();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : remap->maps())
    if (seen.insert(m.parent()).second) out.push_back(m.parent());
  return out;
}

ParentSourceHTTPS Generator::GetParentSourceIsHTTPS(const std::string& id) {
  auto remap = GetRemap(*dataCtx_, *repo_, id);
  if (!remap.ok()) return {true, remap.error()};
  const bool https = std::any_of(remap->maps().begin(), remap->maps().end(),
                                 [](const auto& m) { return m.originprotocol() == "https"; });
  return {https, {}};
}

// ---- reload fingerprint ---------------------------------------------------------

xerrors::Result<std::string> Generator::CalculateUnReloadableMd5() {
  std::vector<std::pair<std::string, std::string>> outputs;
  for (const auto& [name, commands] : unReloadableFiles_) {
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) script += (i ? ";" : "") + commands[i];
    if (script.empty()) continue;
    const std::string path = render_->atsConfigPath(name);
    // Read here first: a file that exists but cannot be read (no
    // permission, a folder in its place) fails as a file that cannot be
    // opened, not as a failing script.
    if (auto read = xfs::ReadFile(path); !read.ok()) {
      if (xfs::IsNotExist(read.error())) continue;
      auto e = global::AppendMetadata(global::OrElse(read.error(), global::OperationFailed()), "file", name);
      return global::ErrorWithDescribe(e, "打开文件失败");
    }
    const std::string clash = std::to_string(ClashCount(script));
    xexec::Command cmd{.path = sed_, .args = {"--sandbox", "-n", "-e", script, "--", path}};
    auto run = runner_.Run(cmd);
    Error failure;
    if (!run.ok()) {
      failure = run.error();
    } else if (!run->status.Success() || run->dropped) {
      failure = run->dropped ? Error::Plain("sed output too large")
                             : Error::Plain(xexec::ExitError(run->status).Text() + ": " + Trim(run->output));
    }
    if (failure) {
      // sed exits 1 for a script it cannot compile, but also for one that
      // ends itself so while it runs ("q1"); a file it cannot read gives 2
      // or 4. Over no input a script that compiles runs no command, so a
      // second run over an empty file tells the two apart.
      const auto compiles = [&] {
        xexec::Command empty{.path = sed_, .args = {"--sandbox", "-n", "-e", script, "--", "/dev/null"}};
        auto check = runner_.Run(empty);
        return check.ok() && check->status.Success();
      };
      const bool compile = run.ok() && run->status.code == 1 && !compiles();
      auto e = global::OrElse(failure, global::OperationFailed());
      e = global::AppendMetadata(e, "pattern", script);
      e = global::AppendMetadata(e, "clash_count", clash);
      if (!compile) e = global::AppendMetadata(e, "file", name);
      return global::ErrorWithDescribe(e, compile ? "编译pattern失败" : "sed文件失败");
    }
    outputs.emplace_back(name, std::move(run->output));
  }
  std::vector<std::string> sizes;
  for (const auto& [name, out] : outputs) sizes.push_back(name + ":" + std::to_string(out.size()));
  logger_.Info("不能重载配置", logkit::Int("len", outputs.size()));
  logger_.Info("详细信息", logkit::Strings("files", sizes));
  std::sort(outputs.begin(), outputs.end());
  std::string text;
  for (const auto& [name, out] : outputs) text += Trim(name) + ":" + Trim(out) + "\n";
  return Md5Hex(text);
}

}  // namespace atscfggen
