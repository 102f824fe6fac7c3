#pragma once
// One run of the node program for the process tests of the control API and
// the benchmarks that need a whole agent: a configuration of its own (every
// path in a temporary folder, the API on a free loopback port), start, HTTP
// calls as the control centre makes them, and the wait for its end. The
// includer defines NODE_BINARY, the path of the built program.
//
// Thread safety: a Node is used by one test thread; Send may be called from
// several threads at once.

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/node_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef NODE_BINARY
#error NODE_BINARY must name the node program
#endif

namespace nodeapi {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FreeLoopbackPort;
using testsupport::ReadText;
using testsupport::WriteText;

inline constexpr int kWaitMs = 30000;
inline constexpr const char kAllowSwitch[] = "corvane_qx_allow_call_reject_method";

template <typename Pred>
inline bool WaitFor(Pred pred) {
  return testsupport::WaitFor(pred, kWaitMs);
}

struct Reply {
  int status = -1;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

inline const json kNotFound = json::parse(R"({"code":404,"reason":"NOT_FOUND","message":"not found","metadata":{}})");
inline const json kBadData =
    json::parse(R"({"code":400,"reason":"CODEC","message":"Bad Request Data","metadata":{"reason_code":"400"}})");

// A configuration with every key the agent needs, every path in `dir`, the
// API on 127.0.0.1:`port`. `extra` goes before the first table, `report_extra`
// into [reportOption].
inline std::string ConfigText(const fs::path& dir, uint16_t port, const std::string& token,
                              const std::string& extra = "", const std::string& report_extra = "") {
  const std::string d = dir.string();
  return "dbPath = \"" + d + "/data.db\"\n" + extra +
         "[log]\n"
         "logPrefix = \"" + d + "/log/node.log\"\n"
         "logLevel = \"debug\"\n"
         "[http]\n"
         "listenAddr = \"127.0.0.1:" + std::to_string(port) + "\"\n"
         "accessLog = \"" + d + "/log/access.log\"\n"
         "accessToken = \"" + token + "\"\n"
         "[confOption]\n"
         "savePath = \"" + d + "/store\"\n"
         "logPipePath = \"" + d + "/report.pipe\"\n"
         "[reportOption]\n" + report_extra +
         "realFlowPath = \"" + d + "/flow.pipe\"\n"
         "WAFLoggingPath = \"" + d + "/firewall.pipe\"\n"
         "levelDBPath = \"" + d + "/leveldb\"\n"
         "pre1minute = \"" + d + "/log/per1m.log\"\n";
}

// One run of the program in its own temporary folder.
class Node {
 public:
  Node() : port_(FreeLoopbackPort()) {}
  ~Node() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path config() const { return dir_ / "config.toml"; }
  fs::path log() const { return dir_ / "log" / "node.log"; }
  std::string Err() const { return ReadText(dir_ / "stderr"); }
  std::string Log() const { return ReadText(log()); }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Every key the agent needs, every path in the folder.
  void WriteConfig(const std::string& token, const std::string& extra = "") {
    WriteText(config(), ConfigText(dir(), port_, token, extra));
  }

  void Start(const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& extra_args = {}) {
    testsupport::SpawnOptions o;
    o.argv = {NODE_BINARY, "-c", config().string()};
    o.argv.insert(o.argv.end(), extra_args.begin(), extra_args.end());
    o.env = testsupport::EnvironmentWithout({kAllowSwitch});
    for (const auto& [k, v] : env) o.env->push_back(k + "=" + v);
    o.dir = dir();
    o.stdout_path = dir_ / "stdout";
    o.stderr_path = dir_ / "stderr";
    // A failed start leaves no process: AwaitServing then says so.
    if (testsupport::Spawn(o, &pid_) != 0) pid_ = -1;
  }

  // Waits until the services run: the log says the runner started and the
  // server answers.
  bool AwaitServing() {
    return WaitFor([&] { return Log().find("\"Msg\":\"version\"") != std::string::npos; }) &&
           WaitFor([&] { return Send("GET", "/", "", "").status == 404; });
  }

  std::optional<int> Wait() {
    std::optional<int> code;
    if (!testsupport::AwaitExit(pid_, kWaitMs, &code)) return std::nullopt;
    pid_ = -1;
    return code;
  }

  Reply Send(const std::string& verb, const std::string& path, const std::string& body,
             const std::string& content_type = "application/json", const std::string& token = "",
             bool with_token = false) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(30);
    httplib::Request req;
    req.method = verb;
    req.path = path;
    if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
    if (with_token) req.headers.emplace("Authorization", token);
    req.body = body;
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (!cli.send(req, res, error)) return Reply{-1, httplib::to_string(error)};
    return Reply{res.status, res.body};
  }
  Reply WithToken(const std::string& verb, const std::string& path, const std::string& body,
                  const std::string& token) const {
    return Send(verb, path, body, "application/json", token, true);
  }

 private:
  testsupport::TempDir dir_{"node_api"};
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nodeapi
