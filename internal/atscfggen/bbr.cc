// The BBR watcher, the module fetch and the render visit of the module file.
#include "internal/atscfggen/bbr.h"

#include <curl/curl.h>
#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/atscfggen/generator.h"
#include "internal/global/errors.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xjson/printer.h"
#include "pkg/xnet/url/url.h"

namespace atscfggen {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// Flags 0 demand a scheme that libcurl supports, so "bbr.example/ko" gives null.
CurlUrl ParseUrl(const std::string& text) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// The address written back without its path; nullopt when it is no URL.
std::optional<std::string> WithoutPath(const std::string& addr) {
  auto u = ParseUrl(addr);
  if (!u) return std::nullopt;
  std::string out = Part(u.get(), CURLUPART_SCHEME) + "://";
  const std::string user = Part(u.get(), CURLUPART_USER);
  const std::string password = Part(u.get(), CURLUPART_PASSWORD);
  if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
  std::string host = Part(u.get(), CURLUPART_HOST);
  out += host;
  const std::string port = Part(u.get(), CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  const std::string query = Part(u.get(), CURLUPART_QUERY);
  if (!query.empty()) out += "?" + query;
  const std::string fragment = Part(u.get(), CURLUPART_FRAGMENT);
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// Scheme, host and port (the default port filled in) of a URL.
std::string Origin(const std::string& text) {
  auto u = ParseUrl(text);
  if (!u) return "";
  char* port = nullptr;
  std::string p;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    p = port;
    curl_free(port);
  }
  std::string host = Part(u.get(), CURLUPART_HOST);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Part(u.get(), CURLUPART_SCHEME) + "://" + host + ":" + p;
}

struct Reply {
  long status = 0;
  std::string body;
};

// Shared between Request and the two callbacks below. It borrows the body and the stop flag, which
// must outlive the transfer.
struct Transfer {
  std::string* body;
  size_t limit;
  bool tooLarge = false;
  const std::atomic<bool>* stopping;
};

// Returning fewer bytes than offered makes libcurl abort. The limit is checked before the append,
// so the body does not grow past it: with a limit of 10 and 8 bytes held, 2 more fit and 3 end the
// transfer.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  if (t->body->size() + bytes > t->limit) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(data, bytes);
  return bytes;
}

// A non-zero return aborts the transfer. libcurl keeps calling this while a connection idles, so a
// shutdown need not wait for the timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
}

// One request; the error names the failure, never the headers.
xerrors::Result<Reply> Request(const std::string& target, const std::string* post, const std::string& token,
                               std::chrono::milliseconds timeout, size_t limit, const std::string& caFile,
                               const std::atomic<bool>& stopping) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return xerrors::Error::Plain("curl_easy_init failed");
  Reply reply;
  Transfer transfer{&reply.body, limit, false, &stopping};
  // libcurl keeps a pointer to the header list and no copy, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect would lead past the origin check made in get. Unfollowed, its 3xx status reaches
  // the caller, where Ok refuses it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Without this, libcurl does not call OnProgress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // The token is added to a POST only; with a null `post` the request is a GET without it.
  if (post) {
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("Authorization: " + token).c_str());
    h = curl_slist_append(h, "Content-Type: application/json; charset=utf-8");
    headers.reset(h);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because the abort in OnData also surfaces there as a mere write error.
  if (transfer.tooLarge) return xerrors::Error::Plain("reply larger than " + std::to_string(limit) + " bytes");
  if (rc != CURLE_OK) return xerrors::Error::Plain(std::string("request failed: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

bool Ok(long status) { return status >= 200 && status <= 299; }

}  // namespace

// An unreadable file or an unmatched release gives "", and get then sends its request with an
// empty os field.
std::string TakeOs(const std::string& path) {
  auto text = xfs::ReadFile(path);
  if (!text.ok()) return "";
  if (text->find("7.") != std::string::npos) return "cent7";
  if (text->find("8.") != std::string::npos) return "cent8";
  return "";
}

// Finds the shortened version that get sends to the service: "Linux version 5.4.0-42-generic"
// gives "5.4.0-42". The third number and the dash part are optional, so "5.4" matches too.
xerrors::Result<std::string> TakeKernelVersion(const std::string& path) {
  auto text = xfs::ReadFile(path);
  if (!text.ok()) return text.error();
  std::string s = *text;
  if (s.rfind("Linux version", 0) == 0) s.erase(0, 13);
  static const std::regex kVersion(R"((\d+\.\d+(\.\d+)?(-\d+)?))");
  std::smatch m;
  if (!std::regex_search(s, m, kVersion)) return xerrors::Error::Plain("invalid kernel version");
  return m[1].str();
}

// Keeps the whole word after the prefix, such as "5.4.0-42-generic", because a module's vermagic
// carries that full form and CheckKernelModule compares it.
xerrors::Result<std::string> TakeKernelRelease(const std::string& path) {
  auto text = xfs::ReadFile(path);
  if (!text.ok()) return text.error();
  constexpr std::string_view kHead = "Linux version ";
  if (text->rfind(kHead, 0) != 0) return xerrors::Error::Plain("invalid kernel version");
  const size_t end = text->find_first_of(" \n", kHead.size());
  std::string release = text->substr(kHead.size(), end == std::string::npos ? std::string::npos : end - kHead.size());
  if (release.empty()) return xerrors::Error::Plain("invalid kernel version");
  return release;
}

// Checks in turn the ELF magic, the file type and the kernel the module was built for. The
// vermagic tag is searched for in the raw bytes, with no walk through the section table.
xerrors::Error CheckKernelModule(std::string_view bytes, std::string_view release) {
  // The size test comes first: it guarantees that the type field read below lies inside the
  // buffer.
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
    return xerrors::Error::Plain("not an ELF file");
  uint16_t type = 0;
  std::memcpy(&type, bytes.data() + EI_NIDENT, sizeof(type));
  if (type != ET_REL) return xerrors::Error::Plain("not a kernel module (ELF type " + std::to_string(type) + ")");
  constexpr std::string_view kTag = "vermagic=";
  const size_t at = bytes.find(kTag);
  if (at == std::string_view::npos) return xerrors::Error::Plain("no vermagic in the module");
  std::string_view magic = bytes.substr(at + kTag.size());
  magic = magic.substr(0, magic.find('\0'));
  // The first word is the release: "5.4.0-42-generic SMP mod_unload" gives "5.4.0-42-generic",
  // which must equal the running one exactly.
  const std::string_view built = magic.substr(0, magic.find(' '));
  if (built != release)
    return xerrors::Error::Plain("module built for kernel " + std::string(built) + ", running " + std::string(release));
  return {};
}

namespace {

std::string DigestHex(std::string_view bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, md, nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) { return DigestHex(bytes, EVP_sha256()); }
std::string Md5Hex(std::string_view bytes) { return DigestHex(bytes, EVP_md5()); }

BbrWatcher::BbrWatcher(logkit::Logger logger, SystemPaths paths, BbrFetchOptions options)
    : logger_(std::move(logger)), paths_(std::move(paths)), options_(std::move(options)) {}

BbrWatcher::~BbrWatcher() {
  // Set before the lock is taken: running transfers abort through OnProgress, and a Start that
  // gets the lock later adds no task. The threads use this object, so they are joined before it
  // goes, on a moved-out list and without tasksMu_ held.
  stopping_ = true;
  std::vector<Task> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks = std::move(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

// An empty address passes, and get then skips the fetch.
xerrors::Error BbrWatcher::Verify(const conf::Conf*, const conf::Conf& proposed) {
  if (!proposed.bbr.addr.empty() && !url::IsValidUrl(proposed.bbr.addr))
    return xerrors::Error::Plain("invalid url get bbr ko model");
  return {};
}

// Address, base and token change under one exclusive lock, so get cannot pair a new address with
// an old token.
void BbrWatcher::Commit(const conf::Conf*, const conf::Conf& accepted) {
  std::unique_lock l(mu_);
  getBBrAddr_ = accepted.bbr.addr;
  token_ = accepted.bbr.token;
  if (accepted.bbr.addr.empty()) {
    getFileAddr_.clear();
  } else if (auto base = WithoutPath(accepted.bbr.addr)) {
    getFileAddr_ = *base;
  }
}

std::string BbrWatcher::fileAddr() const {
  std::shared_lock l(mu_);
  return getFileAddr_;
}

// `gen` is captured by reference and must outlive the thread, which the destructor joins at the
// latest.
void BbrWatcher::Start(Generator& gen) {
  std::lock_guard l(tasksMu_);
  if (stopping_) return;
  // Finished fetches are joined as new ones start.
  std::erase_if(tasks_, [](Task& t) {
    // Joining a task that has not finished would block Start for the length of a download.
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared between the thread and its Task entry, because the entry itself moves when the vector
  // grows.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([this, &gen, finished] {
                      get(gen);
                      finished->store(true);
                    }),
                    finished});
}

// Asks the service for a module that fits this kernel, downloads it, checks it and stores it. The
// returns ahead of the store log their reason and leave the stored module as it was; nothing is
// retried here.
void BbrWatcher::get(Generator& gen) {
  const std::string os = TakeOs(paths_.redhatRelease);
  auto kernel = TakeKernelVersion(paths_.procVersion);
  if (!kernel.ok()) {
    logger_.Warn("获取内核信息失败", logkit::Error(kernel.error()));
    return;
  }
  // Copied out under the lock, so no lock is held during the network calls.
  std::string addr, base, token;
  {
    std::shared_lock l(mu_);
    addr = getBBrAddr_;
    base = getFileAddr_;
    token = token_;
  }
  if (addr.empty() || base.empty()) {
    logger_.Warn("没有配置获取bbr的接口，跳过获取模块调用");
    return;
  }
  if (addr.rfind("http://", 0) == 0)
    std::call_once(plainWarned_, [&] { logger_.Warn("BBR模块服务使用明文http，令牌和模块未受保护"); });

  xjson::Printer body;
  body.BeginObject().Key("kernel").String(*kernel).Key("os").String(os).EndObject();
  const std::string post = body.Take() + "\n";
  auto reply =
      Request(addr, &post, token, options_.requestTimeout, options_.maxReply, options_.caFile, stopping_);
  if (!reply.ok()) {
    logger_.Warn("请求获取内核模块失败", logkit::Error(reply.error()), logkit::String("os", os),
                 logkit::String("kernel", *kernel));
    return;
  }
  if (!Ok(reply->status)) {
    logger_.Warn("请求获取内核模块失败", logkit::String("os", os), logkit::String("kernel", *kernel));
    return;
  }
  std::string link, sha256;
  // Parsing is told not to throw, since an exception leaving this thread would end the process; a
  // malformed reply gives a value that is no object.
  auto json = nlohmann::json::parse(reply->body, nullptr, false);
  if (json.is_object()) {
    if (auto it = json.find("link"); it != json.end() && it->is_string()) link = it->get<std::string>();
    if (auto it = json.find("sha256"); it != json.end() && it->is_string()) sha256 = it->get<std::string>();
    for (auto& c : sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  const std::string target = base + "/" + link;
  auto refuse = [&](const std::string& why) {
    logger_.Warn("获取内核文件失败", logkit::Error(xerrors::Error::Plain(why)));
  };
  // The link is joined as text, so the result is parsed again: scheme, host and port must match
  // the base, and a target that does not parse is refused too.
  if (Origin(target).empty() || Origin(target) != Origin(base)) return refuse("download link leaves the service's host");
  auto module = Request(target, nullptr, token, options_.downloadTimeout, options_.maxModule, options_.caFile,
                        stopping_);
  if (!module.ok()) return refuse(module.error().Text());
  if (!Ok(module->status)) return refuse("status " + std::to_string(module->status));
  const std::string digest = Sha256Hex(module->body);
  // The digest is optional in the reply; without it the ELF and vermagic checks below still apply.
  if (!sha256.empty() && sha256 != digest) return refuse("sha256 mismatch, got " + digest);
  auto release = TakeKernelRelease(paths_.procVersion);
  if (!release.ok()) return refuse(release.error().Text());
  if (auto err = CheckKernelModule(module->body, *release); err) return refuse(err.Text());

  auto err = sessions::Update(gen.dataCtx().Ctx(), [&](const Context& tx) -> Error {
    return gen.repo().SetGlobalBBRKoFile(tx, module->body);
  });
  if (err) {
    logger_.Error("写入内核模块数据失败", logkit::Error(err));
    return;
  }
  logger_.Info("获取内核模块成功", logkit::String("sha256", digest), logkit::Int("size", module->body.size()));
  // Comes after the store transaction, so that the render it wakes can read the new module.
  gen.startRender();
}

// ---- the render visit --------------------------------------------------------

Error RenderVisitor::VisitBBR(const Context& ctx, std::string_view id, const model::BBrConfig& bbr) {
  // With no module stored, the file on disk is left alone and just the enable notice is queued.
  if (!bbr.ko().empty()) {
    auto file = fs_.OpenFile(inner_->paths().bbrModule, O_RDWR | O_CREAT | O_TRUNC, 0755);
    if (!file.ok()) {
      inner_->logger().Warn("打开ko文件失败", logkit::Error(file.error()));
      flush(ctx, id);
      // The failure is logged and not returned, so it does not fail the sweep. Leaving here also
      // skips the notice, so the operator is not told to act on a module that could not be
      // written; the write failure below does the same.
      return {};
    }
    auto err = (*file)->Write(bbr.ko());
    (void)(*file)->Close();
    if (err) {
      inner_->logger().Warn("写入ko文件失败", logkit::Error(err));
      flush(ctx, id);
      return {};
    }
  }
  // After the sweep commits: the operator runs a script on it.
  AfterCommit([this, enable = bbr.enable()] { inner_->notifyBBR(enable); });
  flush(ctx, id);
  return {};
}

}  // namespace atscfggen
