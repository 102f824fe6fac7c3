/*
 * Runs an HTTP server on a thread of its own and keeps what arrives, so a test can let a client
 * post to it and then read back copies. Handlers and accessors meet in the members guarded by mu_,
 * while Listen and Close handle the server object, its thread and the port outside that lock. The
 * constructor listens; Reopen after Close builds a new server with the same handlers, and the
 * recorded requests and settings carry over.
 */
#include "tests/support/fake_centre.h"

#include <httplib.h>

#include <stdexcept>

namespace testsupport {

FakeCentre::FakeCentre() { Listen(); }

FakeCentre::~FakeCentre() { Close(); }

std::string FakeCentre::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeCentre::Listen() {
  server_ = std::make_unique<httplib::Server>();
  server_->Post("/pack", [this](const httplib::Request& req, httplib::Response& res) {
    Pack p;
    p.content_type = req.get_header_value("Content-Type");
    const bool decoded = p.pack.ParseFromString(req.body);
    std::lock_guard l(mu_);
    // An undecodable body gets 400 before its id is looked at. A refused id then gets 500 even
    // while status_ is 200.
    p.status = !decoded ? 400 : (refused_.count(p.pack.id()) != 0 ? 500 : status_);
    res.status = p.status;
    packs_.push_back(std::move(p));
  });
  // The handler keeps a reference to the vector, so `into` must be a member, which outlives the
  // server.
  auto record = [this](std::vector<std::string>& into) {
    return [this, &into](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      into.push_back(req.body);
      res.status = status_;
    };
  };
  server_->Post("/heart", record(heartbeats_));
  server_->Post("/status", record(statuses_));
  server_->Get("/_get_proxy_stats", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu_);
    ++proxy_stats_calls_;
    res.set_content(proxy_stats_, "application/json");
  });
  // Port 0 means not bound yet. Later calls bind the number found first, so URLs given out earlier
  // stay valid.
  if (port_ == 0) {
    const int p = server_->bind_to_any_port("127.0.0.1");
    if (p <= 0) throw std::runtime_error("fake centre: cannot bind");
    port_ = static_cast<uint16_t>(p);
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("fake centre: cannot bind port " + std::to_string(port_) + " again");
  }
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

void FakeCentre::Close() {
  if (!server_) return;
  // Stopping ends the listen loop so the join can return; the thread holds a raw pointer, so the
  // server is destroyed last.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void FakeCentre::Reopen() {
  if (!server_) Listen();
}

void FakeCentre::SetStatus(int status) {
  std::lock_guard l(mu_);
  status_ = status;
}

void FakeCentre::RefusePack(int64_t id) {
  std::lock_guard l(mu_);
  refused_.insert(id);
}

void FakeCentre::SetProxyStats(std::string body) {
  std::lock_guard l(mu_);
  proxy_stats_ = std::move(body);
}

std::vector<FakeCentre::Pack> FakeCentre::Packs() const {
  std::lock_guard l(mu_);
  return packs_;
}

std::vector<int64_t> FakeCentre::AcceptedIds() const {
  std::lock_guard l(mu_);
  std::vector<int64_t> ids;
  for (const auto& p : packs_) {
    if (p.status == 200) ids.push_back(p.pack.id());
  }
  return ids;
}

std::vector<std::string> FakeCentre::Heartbeats() const {
  std::lock_guard l(mu_);
  return heartbeats_;
}

std::vector<std::string> FakeCentre::Statuses() const {
  std::lock_guard l(mu_);
  return statuses_;
}

int FakeCentre::ProxyStatsCalls() const {
  std::lock_guard l(mu_);
  return proxy_stats_calls_;
}

}  // namespace testsupport
