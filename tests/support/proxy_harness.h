#pragma once
// A private Traffic Server for end-to-end tests and benchmarks of the
// plug-ins, with what such a test needs around it.
//
//   proxytest::enterPrivateNetwork()   the calling thread (and every thread and
//                                      child it creates later) moves into a
//                                      network namespace of its own, with lo up;
//                                      fixed ports (80, 53) are then private.
//                                      Call it before any thread exists.
//   proxytest::addLoopbackAddress()    an extra address (e.g. 192.0.2.1/32) on
//                                      that namespace's lo.
//   proxytest::DnsStub                 UDP responder: every query -> NXDOMAIN at
//                                      once, so the proxy never waits on DNS.
//   proxytest::Origin                  in-process HTTP origin on 127.0.0.1:<any>
//                                      with per-path request counts.
//   proxytest::fetch()                 one HTTP/1.1 request over a fresh
//                                      connection (optionally from a given
//                                      source address, body in several writes).
//   proxytest::ProxyHarness            runroot in a temporary folder, config
//                                      files, traffic_server as a direct child,
//                                      readiness by TCP connect, stop by
//                                      SIGTERM then SIGKILL and waitpid.
//   proxytest::edgejson                the agent's plug-in JSON files, written
//                                      as the agent writes them.
//
// Typical use (see tests/proxy/tavrel_e2e_test.cc):
//   ProxyOptions opt; opt.port = 80; opt.plugins = {"/abs/tavrel_plugin.so"};
//   opt.remap_lines = {"map http://site.test/ http://127.0.0.1:" + port + "/"};
//   ProxyHarness proxy(opt);
//   ASSERT_EQ(proxy.prepare(), "");            // folders and config files
//   edgejson::writeNodeFolder(proxy.jsonDir(), {{"site.test", edgejson::defaultSite()}});
//   ASSERT_EQ(proxy.start(), "") << proxy.diagnostics();
//   HttpResponse r = fetch(proxy.port(), {.target = "/x", .host = "site.test"});
//
// Errors are returned as text ("" = success) so tests can print them.
// Thread safety: a ProxyHarness belongs to one test thread; Origin and
// DnsStub serve on their own threads and may be inspected from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace proxytest {

// --- Network namespace ------------------------------------------------------

std::string enterPrivateNetwork();
std::string addLoopbackAddress(const std::string& cidr);

// --- Mount namespace and FIFOs ----------------------------------------------

// Moves the process into a mount namespace of its own (mounts private) and
// binds `folder` on `target` there, over a private tmpfs on target's parent,
// so that a fixed path such as /opt/ats is private to the test and its child
// proxies; nothing is created outside `folder`. Call it before any thread
// exists (a process with threads cannot leave its mount namespace).
std::string enterPrivateMounts(const std::string& folder, const std::string& target = "/opt/ats");

// Reads the lines written into a FIFO, as the agent does, on a thread of its
// own: opens the path for reading once it exists (without waiting for a
// writer), keeps reading across writers that come and go, and collects every
// complete line.
class FifoReader {
 public:
  explicit FifoReader(std::string path);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  void start();
  // Closes the FIFO (writers then see the reader gone) and stops.
  void stop();
  std::vector<std::string> lines() const;
  // Waits until at least `count` lines arrived; false on time-out.
  bool waitForLines(size_t count, std::chrono::milliseconds timeout) const;
  bool opened() const { return opened_.load(); }

 private:
  void run();

  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// --- DNS --------------------------------------------------------------------

class DnsStub {
 public:
  DnsStub() = default;
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts answering.
  std::string start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// --- HTTP -------------------------------------------------------------------

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First field of that name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  // Every field of that name, in order.
  std::vector<std::string> all(const std::string& name) const;
};

// The cache lookup code of a Via field ("[cMsSf ]": 'M' miss, 'H' fresh
// hit, 'R' fresh hit from the memory cache, 'S' stale hit); '?' without one.
char viaCacheLookup(const HttpResponse& response);
// Whether the proxy served `response` from its cache, fresh: 'H' for a hit
// on disk, 'R' for one in its memory cache (every hit after the first, once
// the object is there).
bool viaFreshHit(const HttpResponse& response);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // origin form ("/path?q") or absolute form
  std::string host;          // Host field; omitted when empty
  std::string version = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with Content-Length when not empty, unless `headers` frame it
  // (Content-Length or Transfer-Encoding): then sent as it is.
  std::string body;
  // When set, the body is sent in these pieces, one write each with a pause
  // in between (Content-Length covers all of them).
  std::vector<std::string> body_pieces;
  std::string source_address;  // bind the client socket to it when set
  std::chrono::milliseconds timeout{30000};
};

// Sends `request` to 127.0.0.1:port with "Connection: close" and reads the
// whole response. On failure returns status 0 and sets *error.
HttpResponse fetch(uint16_t port, const HttpRequest& request, std::string* error = nullptr);
// The same over TLS (certificate not verified), sending `server_name` as
// the TLS server name when it is not empty. body_pieces and source_address
// are not supported here.
HttpResponse fetchTls(uint16_t port, const std::string& server_name, const HttpRequest& request,
                      std::string* error = nullptr);

class Origin {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sent with "Transfer-Encoding: chunked" (in pieces of `chunk_size`
    // bytes) instead of Content-Length.
    bool chunked = false;
    size_t chunk_size = 4096;
  };
  // What the origin received: method, target, path (query stripped), query
  // and the header fields in order.
  struct Request {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    // First field of that name (case-insensitive), "" when absent.
    std::string header(const std::string& name) const;
    // Every field of that name, in order.
    std::vector<std::string> all(const std::string& name) const;
  };
  // Answers a request for `path` (query stripped).
  using Handler = std::function<Reply(const std::string& method, const std::string& path)>;
  // Answers a request seeing all of it.
  using RequestHandler = std::function<Reply(const Request& request)>;

  explicit Origin(Handler handler);
  explicit Origin(RequestHandler handler);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  std::string start();  // 127.0.0.1, a free port
  // The same on another local address (one added with addLoopbackAddress).
  std::string start(const std::string& address);
  void stop();
  uint16_t port() const { return port_; }
  int requests(const std::string& path) const;
  int totalRequests() const;
  // The Host field of every request for `path`, in arrival order.
  std::vector<std::string> hosts(const std::string& path) const;
  // The request line and header fields of every request for `path`, in
  // arrival order (CRLF-separated, without the empty line).
  std::vector<std::string> heads(const std::string& path) const;

 private:
  void serve();
  void handle(int fd);

  RequestHandler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::string>> hosts_;
  std::map<std::string, std::vector<std::string>> heads_;
  std::vector<std::thread> workers_;
};

// --- Traffic Server ------------------------------------------------------------

struct ProxyOptions {
  uint16_t port = 18080;
  std::vector<std::string> plugins;      // plugin.config lines: absolute .so path and arguments
  std::vector<std::string> remap_lines;  // remap.config
  std::vector<std::string> extra_records;  // more "CONFIG ..." lines for records.config
  std::string dns_nameserver;            // proxy.config.dns.nameservers, e.g. "127.0.0.1"
  std::string debug_tags;                // switches the debug log on for these tags
  // A TLS port too (0: none), served with a self-signed certificate made at
  // prepare() (needs the openssl command).
  uint16_t tls_port = 0;
  std::chrono::seconds ready_timeout{30};
  // tavrel_plugin's start-up waits until someone reads the real-flow pipe,
  // as the agent does. With this set, start() makes the pipe and keeps it
  // open for reading (what arrives is dropped); a test that reads the pipe
  // itself clears it and opens realFlowPipe() before start().
  bool hold_real_flow_pipe = true;
};

class ProxyHarness {
 public:
  explicit ProxyHarness(ProxyOptions options);
  // Stops the proxy and removes the folder (kept when the environment
  // variable CORVANE_KEEP_PROXY_DIR is set, for post-mortems).
  ~ProxyHarness();
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  // Creates the runroot and writes the configuration files; the json/
  // folder is created empty for the test to fill before start().
  std::string prepare();
  // Starts traffic_server and waits until its port accepts connections.
  std::string start();
  // SIGTERM, then SIGKILL after a grace period; always reaps the child.
  std::string stop(std::chrono::seconds grace = std::chrono::seconds(10));
  bool running();
  // The child's exit status as waitpid reported it (-1 while running).
  int exitStatus() const { return exit_status_; }
  pid_t pid() const { return pid_; }

  uint16_t port() const { return options_.port; }
  const std::string& root() const { return root_; }
  std::string configDir() const { return root_ + "/etc"; }
  std::string jsonDir() const { return root_ + "/etc/json"; }
  std::string runtimeDir() const { return root_ + "/run"; }
  std::string logDir() const { return root_ + "/log"; }
  // The tail of the proxy's stdout/stderr and diags.log, for failure output.
  std::string diagnostics() const;
  // The running proxy's memory map (/proc/<pid>/maps): which shared objects
  // it has loaded. Empty when it does not run.
  std::string memoryMap() const;
  // The proxy's stdout (debug log lines go there in this mode).
  std::string output() const;
  // Where tavrel_plugin writes its real-flow lines (a named pipe).
  std::string realFlowPipe() const { return root_ + "/var/log/trafficserver/traffic_statistics.pipe"; }

 private:
  std::string holdRealFlowPipe();
  void releaseRealFlowPipe();

  ProxyOptions options_;
  std::string root_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int real_flow_read_fd_ = -1;
  int real_flow_write_fd_ = -1;  // held too, so the reader never sees the end
  std::atomic<bool> real_flow_stop_{false};
  std::thread real_flow_drain_;
};

// --- The agent's plug-in JSON files ---------------------------------------------

namespace edgejson {

using Json = nlohmann::ordered_json;

// Records with every member, in the order and with the values the agent
// writes for a site with nothing set.
Json defaultSite();

// defaultSite() with caching on: the agent's default cache settings store
// nothing, so a site whose objects must be cached uses this (level 3: the
// whole URL is the key; objects up to 1024 MiB).
Json cachedSite();
Json defaultSecurity();
Json node();
// {"ListenPorts": [ports...]} and no interface.
Json trafficStatistics(const std::vector<int>& ports);
// The nine custom page slots with `pages` filled in by type.
Json customPages(const std::map<std::string, std::string>& pages);

// Encodes as the agent does: one member per line, tab indentation. With
// `html_escaped` the characters <, > and & are written \u003c, \u003e,
// \u0026 and no line feed follows (localhost.json, 127.0.0.1.json,
// traffic_statistics.json); otherwise a line feed ends the text.
std::string encode(const Json& doc, bool html_escaped);
std::string writeFile(const std::string& path, const std::string& text);

// Writes a whole json/ folder: node.json (`node_doc`), traffic_statistics.json,
// localhost.json, 127.0.0.1.json and "<host>.json" + "<host>_sec.json" for
// each site.
std::string writeNodeFolder(const std::string& json_dir, const std::map<std::string, Json>& sites,
                            const Json& node_doc = node());
std::string writeSite(const std::string& json_dir, const std::string& host, const Json& site);

// Entries of a security file's lists, and the file itself.
Json ddosRule(const std::string& rule_id, int sensitivity, bool enable = true, int action = 1);
Json managedRule(const std::string& rule_id, bool enable, int action);
Json customRule(const std::string& rule_id, const std::string& expression, int action, bool enable = true);
// `security`: a document like defaultSecurity() with its lists filled.
std::string writeSecurity(const std::string& json_dir, const std::string& host, const Json& security);

}  // namespace edgejson

}  // namespace proxytest
