/*
 * Runs a real Traffic Server for tests, with the peers it talks to: origins, a DNS responder, FIFO
 * readers and plain or TLS clients. ProxyHarness builds a private folder tree, forks the server on
 * it, waits for its ports and later stops it, while the edgejson functions write JSON documents
 * for sites and nodes. Background threads poll with short time-outs, so a stop flag and a join end
 * them. The namespace functions move only the calling thread and what it starts afterwards, so
 * they come before other threads and the server. Where an error string is returned, empty means
 * success.
 */
#include "tests/support/proxy_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

#ifndef CORVANE_TRAFFIC_SERVER
// A build can set another path; the harness executes this program directly, without a manager
// process above it.
#define CORVANE_TRAFFIC_SERVER "/usr/bin/traffic_server"
#endif

namespace proxytest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads errno at the moment of the call, so callers build the message before they close the
// descriptor that failed.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool equalsNoCase(const std::string& a, const std::string& b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // are needed because std::tolower is undefined for a negative char, which bytes above 127 can
  // be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs a program to its end as a child; "" on exit status 0.
std::string runProgram(const std::vector<std::string>& argv) {
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  // execv wants non-const pointers but does not write through them. They point into argv, which
  // lives until the child has replaced its image or exited.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return errnoText("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execv(args[0], args.data());
    // _exit leaves out the exit handlers and the buffered output copied from the parent, which
    // exit would run and flush a second time. 127 is the shell's status for a command that could
    // not be run.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay unreaped and status
  // would still read 0, which looks like success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  // This is the raw wait status, not the exit code: a program that exits with 1 shows here as 256.
  return argv[0] + " failed with status " + std::to_string(status);
}

// send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// makes a peer that closed early a false result instead of a SIGPIPE that would end the test
// program.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool tcpConnects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A missing or unreadable file gives an empty string, so diagnostics works before the server has
// written any log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tail(const std::string& text, size_t max) { return text.size() <= max ? text : text.substr(text.size() - max); }

// Parses "HTTP/1.1 200 OK\r\nA: b\r\n..." (without the blank line).
bool parseHead(const std::string& head, HttpResponse& out) {
  std::istringstream in(head);
  std::string line;
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto sp1 = line.find(' ');
  if (sp1 == std::string::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so substr(9, 3) gives "200" and the reason
  // starts at 13. Without a reason sp2 is npos, the count becomes very large and substr stops at
  // the end of the line.
  out.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  out.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone find_first_not_of gives npos, and erase(0, npos) then empties
    // the string.
    value.erase(0, value.find_first_not_of(" \t"));
    out.headers.emplace_back(line.substr(0, colon), value);
  }
  // atoi gives 0 for text that is no number, so a malformed status is refused here.
  return out.status > 0;
}

// For "4\r\nWiki\r\n0\r\n\r\n" the first eol is 1, the data starts at 3 and pos becomes 1 + 2 + 4
// + 2 = 9, where the zero size ends the loop. strtoul stops at the first character that is no hex
// digit, so a chunk extension after ";" is ignored. A body that was cut off yields the part that
// arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

// --- Network namespace ------------------------------------------------------

std::string enterPrivateNetwork() {
  // Needs the privilege to create namespaces (CAP_SYS_ADMIN). The loopback device of a new network
  // namespace starts down, so until it is raised below nothing could connect to 127.0.0.1.
  if (unshare(CLONE_NEWNET) != 0) return errnoText("unshare(CLONE_NEWNET)");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = errnoText("SIOCGIFFLAGS lo");
  } else {
    // The flags were read first so that those already set are kept; SIOCSIFFLAGS replaces the
    // whole set.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = errnoText("SIOCSIFFLAGS lo");
  }
  close(fd);
  return error;
}

std::string addLoopbackAddress(const std::string& cidr) {
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(ip, X_OK) == 0) return runProgram({ip, "addr", "add", cidr, "dev", "lo"});
  }
  return "the ip command is not installed";
}

// --- Mount namespace and FIFOs ----------------------------------------------

std::string enterPrivateMounts(const std::string& folder, const std::string& target) {
  if (unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("mount private /");
  const std::string parent = fs::path(target).parent_path().string();
  std::error_code ec;
  // The parent must exist, as it is the mount point. Within this namespace the tmpfs hides
  // whatever else that folder holds.
  if (!fs::is_directory(target, ec)) {
    // The target may not exist on the machine: a tmpfs over its parent
    // gives a place to create it without touching the machine's files.
    if (mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) return errnoText("mount tmpfs " + parent);
    if (mkdir(target.c_str(), 0755) != 0) return errnoText("mkdir " + target);
  }
  // A bind mount shows the same files under both paths, so what the test puts into folder appears
  // at target as well.
  if (mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return errnoText("bind " + target);
  return "";
}

FifoReader::FifoReader(std::string path) : path_(std::move(path)) {}

FifoReader::~FifoReader() { stop(); }

void FifoReader::start() {
  // Clearing the flag before the thread exists allows a new start after stop. Lines collected
  // earlier, and a line still without its end, are kept.
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
}

void FifoReader::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FifoReader::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Looks every 10 ms, so the answer can come a little after the line did. The check after the loop
// catches lines that arrived during the last sleep and makes a zero time-out a plain test of the
// current count.
bool FifoReader::waitForLines(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (lines_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu_);
  return lines_.size() >= count;
}

void FifoReader::run() {
  int fd = -1;
  char buf[8192];
  while (!stop_.load()) {
    if (fd < 0) {
      // A blocking open of a FIFO for reading waits for a writer, and stop could then not join
      // this thread. The path may also not exist yet, so a failed open is tried again every 10 ms.
      fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // From here on a writer's non-blocking open finds a reader; before, it would fail with
      // ENXIO.
      opened_.store(true);
    }
    pollfd pfd{fd, POLLIN, 0};
    // The result is not needed: the descriptor is non-blocking, so read returns -1 when nothing is
    // there. The 50 ms limit lets the loop look at the stop flag again.
    poll(&pfd, 1, 50);
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      // No writer (EOF) or nothing yet: look again shortly.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard lock(mu_);
    // A read can end in the middle of a line, so the rest waits in partial_ for its newline:
    // "a\nb" followed by "c\n" gives the lines "a" and "bc".
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
  if (fd >= 0) close(fd);
  opened_.store(false);
}

// --- DNS --------------------------------------------------------------------

DnsStub::~DnsStub() { stop(); }

std::string DnsStub::start(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errnoText("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoText("bind dns");
  // With port 0 the kernel chooses a free one, so the real number is read back before the thread
  // starts.
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    unsigned char buf[1500];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
      // A DNS header has 12 bytes. Shorter datagrams, and the -1 of a failed recvfrom, get no
      // answer and are not counted.
      if (n < 12) continue;
      ++queries_;
      // Same id and question; QR=1, RD copied, RA=1, RCODE=3 (NXDOMAIN); no answers.
      buf[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x01));
      buf[3] = 0x83;
      // Clears the answer, authority and additional counts. The question count in bytes 4 and 5
      // stays, since the question is sent back.
      buf[6] = buf[7] = buf[8] = buf[9] = buf[10] = buf[11] = 0;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    }
  });
  return "";
}

void DnsStub::stop() {
  stop_.store(true);
  // The join comes before the close because the thread uses fd_ without a lock; a closed number
  // could already belong to another file.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// --- HTTP client ------------------------------------------------------------

std::string HttpResponse::header(const std::string& name) const {
  // The first match wins, and an absent header looks the same as an empty one. all() gives every
  // value of a repeated header such as Set-Cookie, and an empty list when there is none.
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return "";
}

std::vector<std::string> HttpResponse::all(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) values.push_back(value);
  }
  return values;
}

namespace {

// body is an output: the pieces joined, or request.body when there are none. The length therefore
// covers the whole even if fetch sends the pieces one by one: "ab" and "cde" give Content-Length:
// 5.
std::string requestText(const HttpRequest& request, std::string& body) {
  body = request.body;
  if (!request.body_pieces.empty()) {
    body.clear();
    for (const auto& piece : request.body_pieces) body += piece;
  }
  std::string head = request.method + " " + request.target + " " + request.version + "\r\n";
  if (!request.host.empty()) head += "Host: " + request.host + "\r\n";
  for (const auto& [key, value] : request.headers) head += key + ": " + value + "\r\n";
  // A request that frames its own body (chunked, or a length it does not
  // send) gets no Content-Length of ours.
  bool framed = false;
  for (const auto& [key, value] : request.headers) {
    framed = framed || equalsNoCase(key, "Content-Length") || equalsNoCase(key, "Transfer-Encoding");
  }
  if (!body.empty() && !framed) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Both clients read until the server closes. Without this header a server that keeps connections
  // alive would hold them until the receive time-out.
  head += "Connection: close\r\n\r\n";
  return head;
}

// Splits a whole response read up to the connection's end.
bool parseResponse(const std::string& raw, const std::string& method, HttpResponse& response, std::string& error) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    error = "incomplete response: " + raw;
    return false;
  }
  if (!parseHead(raw.substr(0, end), response)) {
    error = "bad status line: " + raw.substr(0, end);
    return false;
  }
  response.body = raw.substr(end + 4);
  // Only the exact value "chunked" is decoded; a list such as "gzip, chunked" leaves the body as
  // it came.
  if (equalsNoCase(response.header("Transfer-Encoding"), "chunked")) response.body = dechunk(response.body);
  std::string length = response.header("Content-Length");
  // The length in a HEAD reply describes a body that is not sent. For other methods extra bytes
  // are cut off, while a body shorter than announced is passed on without an error, so a test that
  // cares about truncation must compare the sizes.
  if (!length.empty() && method != "HEAD") {
    size_t n = std::strtoul(length.c_str(), nullptr, 10);
    if (response.body.size() > n) response.body.resize(n);
  }
  return true;
}

// A connected TCP socket to 127.0.0.1:port with the request's time-outs.
int connectTo(uint16_t port, const HttpRequest& request, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return -1;
  }
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. The kernel reads a zero timeval as no time-out at all.
  tv.tv_sec = request.timeout.count() / 1000;
  tv.tv_usec = (request.timeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // On Linux the send time-out also bounds connect, so it is set before connecting.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // With Nagle's algorithm on, a small piece could wait for the acknowledgement of the one before
  // and be sent together with the next.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!request.source_address.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, request.source_address.c_str(), &src.sin_addr) != 1) {
      error = "bad source address";
      close(fd);
      return -1;
    }
    // The source port stays 0, so the kernel chooses it and only the address is fixed. It has to
    // be an address of this machine.
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      error = errnoText("bind source");
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errnoText("connect");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One connection per request: connect, send, read to the end, parse. A failure returns a default
// HttpResponse and puts the reason into *error if that is not null. Success leaves *error
// untouched, so a caller that tests it must start with an empty string.
HttpResponse fetch(uint16_t port, const HttpRequest& request, std::string* error) {
  std::string failure;
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return HttpResponse{};
  };
  int fd = connectTo(port, request, failure);
  if (fd < 0) return fail(failure);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  std::string body;
  std::string head = requestText(request, body);
  // Without pieces the head and body leave in one buffer; with pieces the head goes out alone and
  // the body follows in steps.
  if (request.body_pieces.empty()) {
    head += body;
    if (!sendAll(fd, head.data(), head.size())) return fail(errnoText("send"));
  } else {
    if (!sendAll(fd, head.data(), head.size())) return fail(errnoText("send"));
    for (size_t i = 0; i < request.body_pieces.size(); ++i) {
      // The pause lets the proxy read each piece on its own.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto& piece = request.body_pieces[i];
      if (!sendAll(fd, piece.data(), piece.size())) return fail(errnoText("send"));
    }
  }

  std::string raw;
  char buf[16384];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Only an error before the first byte is reported as such. After some data, a time-out or a
    // reset merely ends the reading, and parseResponse decides whether a whole head arrived.
    if (raw.empty()) return fail(errnoText("recv"));
    break;
  }
  HttpResponse response;
  if (!parseResponse(raw, request.method, response, failure)) return fail(failure);
  return response;
}

// Works as fetch does, but sends head and body in one write: body_pieces are joined without
// pauses. The time-outs of connectTo lie on the socket, so they bound the handshake's reads and
// writes too.
HttpResponse fetchTls(uint16_t port, const std::string& server_name, const HttpRequest& request,
                      std::string* error) {
  std::string failure;
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return HttpResponse{};
  };
  int fd = connectTo(port, request, failure);
  if (fd < 0) return fail(failure);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) {
    close(fd);
    return fail("SSL_CTX_new failed");
  }
  // The certificate that prepare makes is self-signed, so a client that verified it would break
  // off the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, which is why Closer
  // below closes it.
  SSL_set_fd(ssl.get(), fd);
  // Sends the name as SNI, by which a server can choose its certificate. An empty name leaves the
  // extension out.
  if (!server_name.empty()) SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (SSL_connect(ssl.get()) != 1) return fail("TLS handshake failed");
  std::string body;
  // operator+ takes body by reference and reads it only after requestText has filled it, so the
  // order in which the operands are evaluated does not matter.
  std::string text = requestText(request, body) + body;
  if (SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
    return fail("TLS write failed");
  }
  std::string raw;
  char buf[16384];
  while (true) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    // A close, a time-out and an error all end the reading here; parseResponse then judges what
    // was received.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  HttpResponse response;
  if (!parseResponse(raw, request.method, response, failure)) return fail(failure);
  return response;
}

// --- Origin -----------------------------------------------------------------

Origin::Origin(Handler handler)
    : handler_([handler = std::move(handler)](const Request& request) { return handler(request.method, request.path); }) {}

Origin::Origin(RequestHandler handler) : handler_(std::move(handler)) {}

std::string Origin::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Origin::Request::all(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) values.push_back(value);
  }
  return values;
}

Origin::~Origin() { stop(); }

std::string Origin::start() { return start("127.0.0.1"); }

std::string Origin::start(const std::string& address) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return errnoText("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return "bad origin address " + address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoText("bind origin");
  // Once listen succeeds the kernel queues connections, even before the serving thread first
  // polls, so a test can connect as soon as start returns.
  if (listen(listen_fd_, 128) != 0) return errnoText("listen origin");
  // The bind left the port at 0, so the number the kernel chose is known only now; port_ has no
  // use before start.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return "";
}

// The accepting thread is joined first, so no worker can be added afterwards. The workers are
// moved out under the lock but joined without it: each takes mu_ to record its request, and
// joining with the lock held would deadlock.
void Origin::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

// Paths are counted without their query: /a?x=1 and /a?x=2 are two requests for /a.
int Origin::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

// One entry per request in the order recorded, with "" for a request that had no Host header, so
// the list is as long as the count from requests().
std::vector<std::string> Origin::hosts(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(path);
  return it == hosts_.end() ? std::vector<std::string>{} : it->second;
}

// Traffic Server can add a code such as "[cHs f ]" to Via; the letter after "[c" is the result of
// the cache lookup, here 'H'. The records that prepare writes turn this code on. '?' stands for no
// Via header or no such code.
char viaCacheLookup(const HttpResponse& response) {
  const std::string via = response.header("Via");
  const auto at = via.find("[c");
  return at == std::string::npos || at + 2 >= via.size() ? '?' : via[at + 2];
}

// 'H' is a fresh hit and 'R' a fresh hit in the RAM cache. A stale object ('S') or a miss ('M')
// gives false.
bool viaFreshHit(const HttpResponse& response) {
  const char lookup = viaCacheLookup(response);
  return lookup == 'H' || lookup == 'R';
}

// Each entry is a request's head as received: request line and headers with their line ends,
// without the closing blank line. It shows order, case and repeats exactly.
std::vector<std::string> Origin::heads(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = heads_.find(path);
  return it == heads_.end() ? std::vector<std::string>{} : it->second;
}

int Origin::totalRequests() const {
  std::lock_guard lock(mu_);
  int total = 0;
  for (const auto& [path, count] : counts_) total += count;
  return total;
}

void Origin::serve() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // One thread per connection, so a slow reply does not hold up the others. handler_ can
    // therefore run on several threads at once and must guard what it shares. Ended workers stay
    // in the list until stop joins them.
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void Origin::handle(int fd) {
  // An idle connection would keep its worker inside recv for good. After 5 s without data recv
  // fails and the worker closes the connection, which lets the join in stop come to an end.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[8192];
  // Serves requests on the connection until the peer closes it or asks to.
  while (!stop_.load()) {
    size_t end;
    // One recv can bring the end of one request and the start of the next, so the socket is read
    // only when data holds no complete head.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    data.erase(0, end + 4);
    std::istringstream in(head);
    std::string method, target;
    in >> method >> target;
    bool close_after = false;
    size_t body_length = 0;
    std::string host;
    std::string line;
    // The two reads above took the method and target; this drops the rest of the request line, so
    // the loop starts at the first header.
    std::getline(in, line);
    Request request;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(key, value);
      if (equalsNoCase(key, "Content-Length")) body_length = std::strtoul(value.c_str(), nullptr, 10);
      if (equalsNoCase(key, "Connection") && equalsNoCase(value, "close")) close_after = true;
      if (equalsNoCase(key, "Host")) host = value;
    }
    while (data.size() < body_length) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // The body is read only to be thrown away, so that the next request starts at the front of
    // data; the handler does not get it. The min covers a peer that stopped before sending it all.
    data.erase(0, std::min(body_length, data.size()));
    std::string path = target.substr(0, target.find('?'));
    {
      // Recorded before the handler runs and before the reply is sent, so a client that has its
      // answer finds its request already counted.
      std::lock_guard lock(mu_);
      ++counts_[path];
      hosts_[path].push_back(host);
      heads_[path].push_back(head);
    }
    request.method = method;
    request.target = target;
    request.path = path;
    const size_t question = target.find('?');
    if (question != std::string::npos) request.query = target.substr(question + 1);
    // Called without mu_ held, so a handler can itself ask requests() or hosts() without a
    // deadlock, for instance to answer the second request differently.
    Reply reply = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      // The framing header is added here, so a handler should not supply its own. A HEAD reply
      // also names the length of the body it leaves out.
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (method != "HEAD" && reply.chunked) {
      // A piece size of 0 would never advance, so it counts as 1. With 10 bytes and a chunk_size
      // of 4 the chunks have 4, 4 and 2 bytes, followed by the zero chunk.
      const size_t piece = std::max<size_t>(reply.chunk_size, 1);
      for (size_t at = 0; at < reply.body.size(); at += piece) {
        const std::string chunk = reply.body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
      }
      out += "0\r\n\r\n";
    } else if (method != "HEAD") {
      out += reply.body;
    }
    if (!sendAll(fd, out.data(), out.size()) || close_after) break;
  }
  close(fd);
}

// --- Traffic Server ------------------------------------------------------------

ProxyHarness::ProxyHarness(ProxyOptions options) : options_(std::move(options)) {}

// The server is stopped before its folder is removed, as it writes there while it runs. If
// CORVANE_KEEP_PROXY_DIR is set, even to nothing, the folder stays for inspection. The error_code
// keeps a failed removal from throwing out of the destructor.
ProxyHarness::~ProxyHarness() {
  stop();
  releaseRealFlowPipe();
  if (!root_.empty() && std::getenv("CORVANE_KEEP_PROXY_DIR") == nullptr) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Builds the folder tree and every configuration file in it. start calls this only while root_ is
// empty, so a later start of the same harness finds its files, changes and cache folder as they
// were left.
std::string ProxyHarness::prepare() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-proxy-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. root_ is set
  // right after it, so the destructor removes the folder even when a later step fails.
  if (mkdtemp(tmpl.data()) == nullptr) return errnoText("mkdtemp");
  root_ = tmpl;
  std::error_code ec;
  for (const char* dir : {"etc", "etc/json", "var", "run", "log", "cache", "plugins"}) {
    fs::create_directories(fs::path(root_) / dir, ec);
    if (ec) return "create " + std::string(dir) + ": " + ec.message();
  }
  const fs::path stock = "/etc/trafficserver";
  for (const char* name : {"body_factory", "cache.config", "hosting.config", "ip_allow.yaml", "logging.yaml",
                           "parent.config", "sni.yaml", "socks.config", "splitdns.config", "ssl_multicert.config",
                           "strategies.yaml", "volume.config"}) {
    // An installation need not have all of these files; those that are absent are left out.
    if (!fs::exists(stock / name)) continue;
    fs::copy(stock / name, fs::path(root_) / "etc" / name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return std::string("copy ") + name + ": " + ec.message();
  }
  {
    std::string logging = readFile(root_ + "/etc/logging.yaml");
    // 12 is the length of "mode: binary". The replacement does not contain the text searched for,
    // so the loop ends. Text logs can be read by a test directly.
    for (size_t at; (at = logging.find("mode: binary")) != std::string::npos;) logging.replace(at, 12, "mode: ascii");
    std::ofstream(root_ + "/etc/logging.yaml", std::ios::trunc) << logging;
  }
  // TS_RUNROOT in start names this file, so the server keeps configuration, state, logs and cache
  // inside root_. Programs and libraries stay the installed ones, but libexecdir is the harness's
  // own plugins folder, so a plug-in named by file name is looked for there.
  std::ofstream(root_ + "/runroot.yaml", std::ios::trunc)
      << "prefix: " << root_ << "\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\nsysconfdir: " << root_
      << "/etc\ndatadir: " << root_ << "/var\nincludedir: /usr/include\nlibdir: /usr/lib/trafficserver\n"
      << "libexecdir: " << root_ << "/plugins\nlocalstatedir: " << root_ << "/var\nruntimedir: " << root_
      << "/run\nlogdir: " << root_ << "/log\ncachedir: " << root_ << "/cache\n";

  std::ofstream records(root_ + "/etc/records.config", std::ios::trunc);
  // Few threads keep the server small, and the one-second log and cache intervals make results
  // visible soon. wait_for_cache delays accepting until the cache is ready, which gives the port
  // probe in start its meaning. required_headers 0 allows caching of replies without expiry
  // headers, and insert_response_via_str 2 adds the code that viaCacheLookup reads.
  records << "CONFIG proxy.config.admin.user_id STRING #-1\n"
          << "CONFIG proxy.config.http.server_ports STRING " << options_.port << ":ipv4:ip-in=127.0.0.1"
          << (options_.tls_port != 0 ? " " + std::to_string(options_.tls_port) + ":ipv4:ssl:ip-in=127.0.0.1" : "")
          << "\n"
          << "CONFIG proxy.config.exec_thread.autoconfig INT 0\n"
          << "CONFIG proxy.config.exec_thread.limit INT 2\n"
          << "CONFIG proxy.config.accept_threads INT 1\n"
          << "CONFIG proxy.config.task_threads INT 1\n"
          << "CONFIG proxy.config.cache.threads_per_disk INT 2\n"
          << "CONFIG proxy.config.cache.ram_cache.size INT 16777216\n"
          << "CONFIG proxy.config.cache.dir.sync_frequency INT 1\n"
          << "CONFIG proxy.config.http.wait_for_cache INT 1\n"
          << "CONFIG proxy.config.http.insert_response_via_str INT 2\n"
          << "CONFIG proxy.config.http.cache.required_headers INT 0\n"
          << "CONFIG proxy.config.url_remap.remap_required INT 1\n"
          << "CONFIG proxy.config.reverse_proxy.enabled INT 1\n"
          << "CONFIG proxy.config.net.connections_throttle INT 1000\n"
          << "CONFIG proxy.config.body_factory.response_max_size INT 2097152\n"
          << "CONFIG proxy.config.diags.debug.enabled INT " << (options_.debug_tags.empty() ? 0 : 1) << "\n"
          << "CONFIG proxy.config.diags.debug.tags STRING "
          << (options_.debug_tags.empty() ? std::string("none") : options_.debug_tags) << "\n"
          << "CONFIG proxy.config.log.periodic_tasks_interval INT 1\n"
          << "CONFIG proxy.config.log.max_secs_per_buffer INT 1\n"
          << "CONFIG proxy.config.crash_log_helper STRING NULL\n"
          << "CONFIG proxy.config.process_manager.timeout INT 1\n"
          << "CONFIG proxy.config.config_update_interval_ms INT 200\n"
          << "CONFIG proxy.config.hostdb.host_file.path STRING " << root_ << "/etc/hosts\n";
  if (options_.tls_port != 0) {
    records << "CONFIG proxy.config.ssl.server.cert.path STRING " << root_ << "/etc/ssl\n"
            << "CONFIG proxy.config.ssl.server.private_key.path STRING " << root_ << "/etc/ssl\n";
  }
  if (!options_.dns_nameserver.empty()) {
    records << "CONFIG proxy.config.dns.nameservers STRING " << options_.dns_nameserver << "\n";
  }
  for (const auto& line : options_.extra_records) records << line << "\n";
  records.close();

  std::ofstream(root_ + "/etc/storage.config", std::ios::trunc) << root_ << "/cache 64M\n";
  if (options_.tls_port != 0) {
    fs::create_directories(root_ + "/etc/ssl", ec);
    // -nodes leaves the key without a pass phrase, so the server can load it unattended. The
    // certificate is made anew for each harness and lasts two days, so a kept folder soon holds an
    // expired one.
    if (std::string err = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                      "-subj", "/CN=edge.test", "-keyout", root_ + "/etc/ssl/edge.key", "-out",
                                      root_ + "/etc/ssl/edge.pem"});
        !err.empty()) {
      return "self-signed certificate: " + err;
    }
    // Replaces the stock file copied above. The names are relative to the certificate paths in
    // records.config, and the "*" applies the pair to every local address.
    std::ofstream(root_ + "/etc/ssl_multicert.config", std::ios::trunc)
        << "dest_ip=* ssl_cert_name=edge.pem ssl_key_name=edge.key\n";
  }
  // The host_file.path record names this file, so the server can resolve localhost without a DNS
  // query.
  std::ofstream(root_ + "/etc/hosts", std::ios::trunc) << "127.0.0.1 localhost\n";
  std::ofstream remap(root_ + "/etc/remap.config", std::ios::trunc);
  for (const auto& line : options_.remap_lines) remap << line << "\n";
  remap.close();
  std::ofstream plugins(root_ + "/etc/plugin.config", std::ios::trunc);
  for (const auto& line : options_.plugins) plugins << line << "\n";
  plugins.close();
  return "";
}

// Returns "" only when the configured ports accept connections, so a caller can send requests at
// once. A time-out stops the server again, which clears pid_ and permits another try.
std::string ProxyHarness::start() {
  if (root_.empty()) {
    if (std::string err = prepare(); !err.empty()) return err;
  }
  if (pid_ > 0) return "already running";
  // The pipe is made and has a reader before the server exists, so nothing the server does with it
  // can come too early.
  if (options_.hold_real_flow_pipe) {
    if (std::string err = holdRealFlowPipe(); !err.empty()) return err;
  }
  const std::string out = root_ + "/traffic.out";
  // Everything the child needs is built before fork: other threads (origin,
  // DNS) may hold locks that a forked child must not take.
  std::vector<std::string> env_text = {"TS_RUNROOT=" + root_ + "/runroot.yaml"};
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited TS_RUNROOT is left out so that the one set above is the only one; 11 is the
    // length of "TS_RUNROOT=".
    if (std::strncmp(*e, "TS_RUNROOT=", 11) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers are taken only now that env_text is complete, since a growing vector would move
  // its strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(CORVANE_TRAFFIC_SERVER), nullptr};
  pid_t pid = fork();
  if (pid < 0) return errnoText("fork");
  if (pid == 0) {
    // A session of its own keeps a Ctrl-C at the test's terminal from reaching the server, so that
    // stop ends it in order.
    setsid();
    // O_CLOEXEC affects only this descriptor; the copies that dup2 makes stay open across execve.
    // O_TRUNC means that output() shows the current run alone.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execve(CORVANE_TRAFFIC_SERVER, argv, envp.data());
    _exit(127);
  }
  pid_ = pid;
  exit_status_ = -1;
  const auto deadline = Clock::now() + options_.ready_timeout;
  while (Clock::now() < deadline) {
    // running also reaps, so a server that fails on its configuration ends the wait at once and
    // its raw wait status goes into the message.
    if (!running()) return "traffic_server exited during start-up (status " + std::to_string(exit_status_) + ")";
    // The TLS port opens after the plain one, once the certificates are loaded.
    if (tcpConnects(options_.port) && (options_.tls_port == 0 || tcpConnects(options_.tls_port))) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop(std::chrono::seconds(2));
  return "traffic_server did not open its ports in time";
}

// More than a query: a server that has ended is reaped here, its raw wait status kept and pid_ set
// to -1. Later calls then cannot signal a process that was given the same number.
bool ProxyHarness::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    exit_status_ = status;
    pid_ = -1;
  }
  return false;
}

// SIGTERM first, then a look every 20 ms until grace runs out. "" means that the server ended in
// that time or that none was running; the text returned after SIGKILL lets a test notice a server
// that hangs on shutdown.
std::string ProxyHarness::stop(std::chrono::seconds grace) {
  if (pid_ <= 0) return "";
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (!running()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Until it is reaped, even an ended child keeps its pid, so this signal cannot hit another
  // process.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = status;
  pid_ = -1;
  return "traffic_server needed SIGKILL";
}

std::string ProxyHarness::holdRealFlowPipe() {
  // Already held, for instance when start is called again after stop: the descriptors and the
  // thread outlive the server and end in releaseRealFlowPipe.
  if (real_flow_read_fd_ >= 0) return "";
  const std::string path = realFlowPipe();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return "create " + fs::path(path).parent_path().string() + ": " + ec.message();
  if (mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) return errnoText("mkfifo " + path);
  // The read end comes first, because a non-blocking open for writing fails with ENXIO while a
  // FIFO has no reader.
  real_flow_read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (real_flow_read_fd_ < 0) return errnoText("open " + path);
  // This write end is never written to. It keeps the FIFO from reaching end of file when other
  // writers close; poll would then report POLLHUP at once each time and the thread would spin.
  real_flow_write_fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  real_flow_stop_.store(false);
  // Empties the pipe all the time, since a full one would block a writer or make its non-blocking
  // writes fail.
  real_flow_drain_ = std::thread([this] {
    char buf[4096];
    while (!real_flow_stop_.load()) {
      pollfd p{real_flow_read_fd_, POLLIN, 0};
      // The data is thrown away. The "!" is there because GCC still warns about an unused read
      // result behind a plain cast to void.
      if (poll(&p, 1, 100) > 0) (void)!read(real_flow_read_fd_, buf, sizeof buf);
    }
  });
  return "";
}

// Does nothing when the pipe was not held. The thread is joined before the descriptors close
// because it reads from one of them, and the -1 lets holdRealFlowPipe open them again.
void ProxyHarness::releaseRealFlowPipe() {
  if (real_flow_drain_.joinable()) {
    real_flow_stop_.store(true);
    real_flow_drain_.join();
  }
  for (int* fd : {&real_flow_read_fd_, &real_flow_write_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string ProxyHarness::output() const { return readFile(root_ + "/traffic.out"); }

// The kernel's list of the server's mappings names each shared library it has loaded, so a test
// can see whether a plug-in is in the process. Empty when no server runs.
std::string ProxyHarness::memoryMap() const {
  if (pid_ <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid_) + "/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  return maps.str();
}

// Meant for a failure message, so each file gives only its last bytes: 6000, 6000 and 2000. A log
// that does not exist yet leaves its section empty.
std::string ProxyHarness::diagnostics() const {
  return "--- traffic.out (tail) ---\n" + tail(output(), 6000) + "\n--- diags.log (tail) ---\n" +
         tail(readFile(root_ + "/log/diags.log"), 6000) + "\n--- error.log (tail) ---\n" +
         tail(readFile(root_ + "/log/error.log"), 2000);
}

// --- The agent's plug-in JSON files ---------------------------------------------

namespace edgejson {

// Fills in the keys with values that are off, zero or empty, apart from the connect time-out of
// 30, so a test changes only what it is about. Key names are case-sensitive and mix several
// styles, so they must be kept letter for letter.
Json defaultSite() {
  Json site;
  site["origin_host"] = "";
  site["domain"] = "";
  site["origin_connect_timeout"] = 30;
  site["bandwidth_limiting"] = 0;
  site["in_arrears"] = false;
  Json cache;
  cache["ttl"] = 0;
  cache["browser_ttl"] = 0;
  cache["level"] = 0;
  cache["max_size"] = 0;
  cache["always_online"] = false;
  cache["development_mode"] = false;
  site["Cache"] = cache;
  Json compression;
  compression["enable"] = false;
  compression["encoding_type"] = "";
  compression["level"] = 0;
  compression["min"] = 0;
  compression["max"] = 0;
  // The empty array has to be asked for: a default Json would be written as null. The same goes
  // for the empty object under "Security" below.
  compression["content_types"] = Json::array();
  Json speed;
  speed["prefetch"] = false;
  speed["AutoMinify"] = "";
  speed["Compression"] = compression;
  site["SpeedOptimization"] = speed;
  Json tcip;
  tcip["enable"] = false;
  tcip["value"] = "";
  Json network;
  network["enable_redirect"] = false;
  network["enable_ipcountry"] = false;
  network["TrueClientIpHeader"] = tcip;
  site["Network"] = network;
  Json rules;
  // The counts are plain values beside the arrays; adding an element to PageRules does not change
  // page_rules_count, so a test sets both.
  rules["page_rules_count"] = 0;
  rules["url_rewrite_rules_count"] = 0;
  rules["request_headers_count"] = 0;
  rules["response_headers_count"] = 0;
  rules["add_visitor_location"] = false;
  rules["remove_visitor_ip"] = false;
  rules["remove_x_powered_by"] = false;
  rules["add_security_headers"] = false;
  rules["PageRules"] = Json::array();
  rules["UrlRewriteRules"] = Json::array();
  rules["RequestHeaderRules"] = Json::array();
  rules["ResponseHeaderRules"] = Json::array();
  site["Rules"] = rules;
  Json pages;
  pages["enable_origin_error_pages"] = false;
  pages["pages"] = Json::array();
  site["CustomPages"] = pages;
  site["Security"] = Json::object();
  Json websocket;
  websocket["enable"] = false;
  websocket["ttl"] = 0;
  site["Websocket"] = websocket;
  return site;
}

// Only these two keys differ from defaultSite; ttl and browser_ttl stay 0, so a test that needs a
// lifetime sets it itself.
Json cachedSite() {
  Json site = defaultSite();
  site["Cache"]["level"] = 3;
  site["Cache"]["max_size"] = 1024;
  return site;
}

// A document without any rule and with the referer check off. writeSite stores it for each host; a
// test adds rules to a copy and stores that with writeSecurity.
Json defaultSecurity() {
  Json sec;
  sec["security_level"] = 0;
  sec["challenge_ttl"] = 0;
  Json referer;
  referer["enable"] = false;
  referer["AllowList"] = Json::array();
  referer["BlockList"] = Json::array();
  referer["allow_empty"] = true;
  sec["RefererACL"] = referer;
  Json ddos;
  ddos["L7"] = Json::array();
  sec["DDos"] = ddos;
  sec["ManagedRules"] = Json::array();
  sec["CustomRules"] = Json::array();
  return sec;
}

Json node() {
  Json doc;
  doc["enable_guard_node"] = false;
  doc["enable_bandwidth_limit_node"] = false;
  // The only switch that is on here.
  doc["enable_firewall_node"] = true;
  doc["WafNodeRules"] = Json::array();
  return doc;
}

Json trafficStatistics(const std::vector<int>& ports) {
  Json doc;
  doc["ListenPorts"] = ports;
  return doc;
}

// The result has one entry per type below, in this order, with an empty page where the caller gave
// none. A key that is not in the list is dropped without an error, so a misspelt type shows up as
// an empty page.
Json customPages(const std::map<std::string, std::string>& pages) {
  Json list = Json::array();
  for (const char* type : {"ip_country_block", "waf_block", "500_class_errors", "1000_class_errors",
                           "always_online_error", "captcha_challenge", "managed_challenge", "rate_limiting_error",
                           "proxy_in_arrears"}) {
    Json page;
    page["type"] = type;
    auto it = pages.find(type);
    page["page"] = it == pages.end() ? "" : it->second;
    list.push_back(page);
  }
  return list;
}

std::string encode(const Json& doc, bool html_escaped) {
  std::string text = doc.dump(1, '\t');
  if (!html_escaped) return text + "\n";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string writeFile(const std::string& path, const std::string& text) {
  // Written whole under a temporary name and renamed, as a reader must never
  // see half a file.
  const std::string tmp = path + ".tmp";
  {
    // The stream lives in a block of its own so that it is flushed and closed before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return "cannot write " + tmp;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return ec ? "rename " + path + ": " + ec.message() : "";
}

// Also resets the host's security file to the default, so writeSecurity has to come after this
// call or its rules are overwritten.
std::string writeSite(const std::string& json_dir, const std::string& host, const Json& site) {
  if (auto err = writeFile(json_dir + "/" + host + ".json", encode(site, false)); !err.empty()) return err;
  return writeFile(json_dir + "/" + host + "_sec.json", encode(defaultSecurity(), false));
}

Json ddosRule(const std::string& rule_id, int sensitivity, bool enable, int action) {
  Json rule;
  rule["enable"] = enable;
  rule["rule_id"] = rule_id;
  rule["action"] = action;
  rule["sensitivity"] = sensitivity;
  // The same three limits in falling order for every rule; a test that needs others changes them
  // in the returned object.
  rule["sensitivity_limit"] = Json::array({1000, 500, 300});
  return rule;
}

Json managedRule(const std::string& rule_id, bool enable, int action) {
  Json rule;
  rule["enable"] = enable;
  rule["rule_id"] = rule_id;
  rule["action"] = action;
  return rule;
}

// The expression is stored as given, with no check of its syntax; JSON quoting is left to encode.
Json customRule(const std::string& rule_id, const std::string& expression, int action, bool enable) {
  Json rule;
  rule["enable"] = enable;
  rule["rule_id"] = rule_id;
  rule["expression"] = expression;
  rule["action"] = action;
  return rule;
}

// Replaces the whole file and merges nothing, so the document should start from defaultSecurity to
// keep the other keys.
std::string writeSecurity(const std::string& json_dir, const std::string& host, const Json& security) {
  return writeFile(json_dir + "/" + host + "_sec.json", encode(security, false));
}

std::string writeNodeFolder(const std::string& json_dir, const std::map<std::string, Json>& sites,
                            const Json& node_doc) {
  std::error_code ec;
  // ec is not looked at here: if the folder cannot be made, the first writeFile fails and reports
  // it.
  fs::create_directories(json_dir, ec);
  if (auto err = writeFile(json_dir + "/node.json", encode(node_doc, false)); !err.empty()) return err;
  if (auto err = writeFile(json_dir + "/traffic_statistics.json", encode(trafficStatistics({80}), true));
      !err.empty()) {
    return err;
  }
  // These two are written directly and not through writeSite, so they get no _sec.json.
  for (const char* name : {"localhost.json", "127.0.0.1.json"}) {
    if (auto err = writeFile(json_dir + "/" + name, encode(defaultSite(), true)); !err.empty()) return err;
  }
  for (const auto& [host, site] : sites) {
    if (auto err = writeSite(json_dir, host, site); !err.empty()) return err;
  }
  return "";
}

}  // namespace edgejson

}  // namespace proxytest
