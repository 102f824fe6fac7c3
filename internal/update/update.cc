#include "internal/update/update.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <toml++/toml.h>
#include <utility>

#include "pkg/xnet/url/url.h"
#include "internal/global/errors.h"
#include "pkg/xcompress/xcompress.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xstrings/xstrings.h"
#include "pkg/xsync/clock.h"

extern char** environ;

namespace update {

namespace {


constexpr const char kScriptName[] = "update.sh";
constexpr const char kExitCodeFile[] = "exit-code-composition.txt.toml";

// The package's temporary folder, removed with everything in it on every
// way out of the update.
class PackageDir {
 public:
  static xerrors::Result<std::unique_ptr<PackageDir>> Make(logkit::Logger logger) {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    std::random_device rd;
    std::mt19937_64 rng((uint64_t{rd()} << 32) ^ rd());
    int last = 0;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      // The pattern "update*****": the last asterisk becomes a random number.
      std::string path = base + "/update****" + std::to_string(rng() % 4294967296u);
      if (::mkdir(path.c_str(), 0700) == 0) return std::unique_ptr<PackageDir>(new PackageDir(path, std::move(logger)));
      last = errno;
      if (last != EEXIST) break;
    }
    return xfs::PathError("mkdirtemp", base + "/update****", last);
  }
  ~PackageDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) logger_.Warn("删除压缩包临时文件错误", logkit::String("error", path_ + ": " + ec.message()));
  }
  const std::string& path() const { return path_; }

 private:
  PackageDir(std::string path, logkit::Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}
  std::string path_;
  logkit::Logger logger_;
};

// A stream over the package that digests every byte read through it; the
// digest covers the whole package once Finish has read what the unpacking
// left (padding after the archive's end).
class HashingStream final : public std::streambuf {
 public:
  explicit HashingStream(std::istream& in) : in_(in), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~HashingStream() override { EVP_MD_CTX_free(ctx_); }

  std::string HexDigest() {
    while (underflow() != traits_type::eof()) setg(buf_, buf_ + sizeof buf_, buf_ + sizeof buf_);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    in_.read(buf_, sizeof buf_);
    std::streamsize n = in_.gcount();
    if (n <= 0) return traits_type::eof();
    EVP_DigestUpdate(ctx_, buf_, static_cast<size_t>(n));
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& in_;
  EVP_MD_CTX* ctx_;
  char buf_[64 * 1024];
};

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The script's output as it may be logged: the values the request passed
// in (tokens, addresses with passwords) masked, and every URL's password
// hidden. The caller gets the output unchanged.
std::string ForLog(std::string text, const std::vector<std::string>& env) {
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos || e.size() - eq - 1 < 4) continue;
    const std::string value = e.substr(eq + 1);
    for (size_t pos = 0; (pos = text.find(value, pos)) != std::string::npos; pos += 5) text.replace(pos, value.size(), "xxxxx");
  }
  return url::RedactURLs(text);
}
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> all = base;
  all.insert(all.end(), extra.begin(), extra.end());
  // The later entry of a name wins, in the place of the first one.
  std::map<std::string, size_t> index;
  std::vector<std::string> out;
  for (auto& e : all) {
    std::string name = e.substr(0, e.find('='));
    auto [it, fresh] = index.emplace(name, out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else {
      out[it->second] = std::move(e);
    }
  }
  return out;
}

}  // namespace

OptionFn WithOutput(std::ostream* out) {
  return [out](Option& o) { o.Output = out; };
}

OptionFn WithDetailInfo(bool detail) {
  return [detail](Option& o) { o.DetailInfo = detail; };
}

xerrors::Error checkUpdatePackage(const std::string& folder) {
  struct Required {
    const char* name;
    const char* missing;
    bool regular;  // must be a file of its own, not a link
  };
  // update.sh is what runs: a link of that name could point anywhere on the
  // node, so only a regular file of the package counts.
  static const Required kRequired[] = {
      {kScriptName, "更新包中不存在update.sh脚本", true},
      {kExitCodeFile, "更新包中不存在状态码描述文件", false},
  };
  for (const auto& r : kRequired) {
    const std::string path = folder + "/" + r.name;
    struct stat st;
    int rc = r.regular ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (rc != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return global::ErrorWithDescribe(global::RequestBodyInvalid(), r.missing);
      return global::ErrorWithDescribe(global::OperationFailed(), "检查更新包内容出错")
          .WithCause(xfs::PathError("stat", path, errno));
    }
    const bool ok = r.regular ? S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode);
    if (!ok) return global::ErrorWithDescribe(global::RequestBodyInvalid(), r.missing);
  }
  return {};
}

std::map<int32_t, std::string> loadExitCodeDesc(const std::string& folder, const logkit::Logger& logger) {
  std::map<int32_t, std::string> codes;
  toml::table root;
  try {
    root = toml::parse_file(folder + "/" + kExitCodeFile);
  } catch (const toml::parse_error& e) {
    logger.Error("加载退出状态码失败", logkit::String("error", std::string(e.description())));
    return codes;
  }
  const toml::table* issue = root["issue"].as_table();
  if (!issue) return codes;
  for (const auto& [name, node] : *issue) {
    const toml::table* sub = node.as_table();
    const toml::table* table = sub ? (*sub)["codes"].as_table() : nullptr;
    if (!table) continue;
    for (const auto& [key, value] : *table) {
      auto text = value.value<std::string>();
      auto lit = xstrings::ParseIntLiteral(key.str(), xstrings::Sign::kAccepted);
      if (!text || !lit) continue;
      const uint64_t limit = lit->negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
      if (lit->magnitude > limit) continue;
      const int64_t v = lit->negative ? -static_cast<int64_t>(lit->magnitude) : static_cast<int64_t>(lit->magnitude);
      codes[static_cast<int32_t>(v)] = *text;
    }
  }
  return codes;
}

std::pair<std::string, xerrors::Error> startCommandWithOption(xexec::Command command, const Option& option,
                                                              xexec::ExitStatus* status, xexec::Runner& runner) {
  if (option.DetailInfo) command.args.insert(command.args.begin(), "-x");
  command.tee = option.Output;
  auto run = runner.Run(command);
  if (!run.ok()) return {std::string(), run.error()};
  if (status) *status = run->status;
  return {std::move(run->output), xexec::ExitError(run->status)};
}

xerrors::Error Update(std::istream& package, const std::vector<std::string>& env, const std::vector<OptionFn>& options) {
  Option option;
  for (const auto& fn : options) fn(option);
  logkit::Logger logger = logkit::L();

  auto tmp = PackageDir::Make(logger);
  if (!tmp.ok()) {
    return global::ErrorWithDescribe(global::OperationFailed(), "创建临时目录失败").WithCause(tmp.error());
  }
  const std::string& dir = (*tmp)->path();

  HashingStream hashed(package);
  std::istream in(&hashed);
  if (auto err = xcompress::UnTarGz(in, dir); err) {
    return global::ErrorWithDescribe(global::OperationFailed(), "解压更新包失败").WithCause(err);
  }
  if (auto err = checkUpdatePackage(dir); err) return err;
  (void)loadExitCodeDesc(dir, logger);

  xexec::Command cmd;
  cmd.path = "/bin/bash";
  cmd.args = {dir + "/" + kScriptName};
  cmd.dir = dir;
  cmd.env = MergeEnv(ProcessEnvironment(), env);

  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  logger.Info("run update package", logkit::String("sha256", hashed.HexDigest()), logkit::Strings("env", names),
              logkit::Bool("detail", option.DetailInfo));
  const auto start = xsync::SystemClock().Now();
  xexec::ExitStatus status;
  auto [output, err] = startCommandWithOption(cmd, option, &status, xexec::Default());
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(xsync::SystemClock().Now() - start);
  logger.Info("update package ended", logkit::String("status", err && status.code == -1 && status.signal == 0
                                                                   ? std::string("not started")
                                                                   : status.String()),
              logkit::Duration("duration", took));
  if (!err) return {};

  logger.Error("shell exec failed", logkit::String("msg", ForLog(output, env)));
  xerrors::Error out = global::OperationFailed();
  const bool ran = status.code != -1 || status.signal != 0;
  if (ran) out = out.WithMetadata({{"code", std::to_string(status.code)}});
  return global::ErrorWithDescribe(out, "执行更新shell失败").WithCause(err);
}

}  // namespace update
