/*
 * Lets a site feature run without a proxy: a test sets the fields a step will read, passes the
 * object as an EdgeTransaction, and then looks at what the calls left behind. Path and query
 * setters write the same fields the URL getters read, so a later effectiveUrl() shows the change.
 * The header accessors return references, so a step's edits stay in the fake editors. Redirects,
 * error replies and cache keys are merely recorded, each new value replacing the last, while
 * transformations pile up in call order.
 */
#pragma once
// An EdgeTransaction made of plain fields, for unit tests of the site
// features.

#include <string>
#include <utility>
#include <vector>

#include "common/src/fake_header_editor.h"
#include "common/src/fake_request_view.h"
#include "plugins/tavrel/edge_transaction.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {

// The defaults describe a plain HTTP request to origin.test that missed the cache, so a test sets
// just the fields it is about.
struct FakeEdgeTransaction : EdgeTransaction {
  cdn_common::FakeRequestView client;
  // Differs from the client address the header rule tests set, so they can tell which of the two a
  // header was given.
  std::string incoming_address = "198.51.100.1";
  std::string url_scheme = "http";
  std::string url_host = "origin.test";
  int url_port = 80;
  std::string url_path;
  std::string url_query;
  cdn_common::FakeHeaderEditor server_request;
  cdn_common::FakeHeaderEditor server_response;
  cdn_common::FakeHeaderEditor client_response;

  bool no_store = false;
  bool cache_key_accepted = true;
  std::string cache_key;
  CacheLookup lookup = CacheLookup::kMiss;
  std::string redirect_url;
  // 0 means that no error response was set.
  int error_status = 0;
  std::string error_body;

  // Transformations in the order they were added: "inflate", "deflate:<level>"
  // or the rewrite's name; `rewrites` keeps the rewrites to run them.
  std::vector<std::string> transformations;
  std::vector<BodyRewrite> rewrites;

  // The three header objects start out absent; a test must set `exists` on those its step needs.
  FakeEdgeTransaction() {
    server_request.exists = false;
    server_response.exists = false;
    client_response.exists = false;
  }

  // The body after every rewrite added, in order.
  std::string rewrite(std::string body) const {
    // Each rewrite gets the result of the one before. Inflate and deflate entries are not run, so
    // the body passed in has to be plain text already.
    for (const BodyRewrite& r : rewrites) body = r(body);
    return body;
  }

  const cdn_common::RequestView& request() const override { return client; }
  bool debugOn() const override { return siteDebugOn(); }
  std::string incomingAddress() const override { return incoming_address; }
  std::string effectiveUrl() const override {
    std::string url = url_scheme + "://" + url_host + "/" + url_path;
    if (!url_query.empty()) url += "?" + url_query;
    return url;
  }
  std::string effectiveHost() const override { return url_host; }
  int effectivePort() const override { return url_port; }
  std::string effectivePath() const override { return url_path; }
  std::string effectiveQuery() const override { return url_query; }
  void setEffectivePath(std::string_view path) override { url_path = std::string(path); }
  void setEffectiveQuery(std::string_view query) override { url_query = std::string(query); }
  cdn_common::HeaderEditor& serverRequest() override { return server_request; }
  cdn_common::HeaderEditor& serverResponse() override { return server_response; }
  cdn_common::HeaderEditor& clientResponse() override { return client_response; }
  void forbidStoring() override { no_store = true; }
  bool setCacheKey(std::string_view url) override {
    // A refused key leaves the earlier one in place, so a test can check both the answer and that
    // nothing was stored.
    if (cache_key_accepted) cache_key = std::string(url);
    return cache_key_accepted;
  }
  CacheLookup cacheLookup() const override { return lookup; }
  void redirectTo(std::string_view url) override { redirect_url = std::string(url); }
  void setErrorResponse(int status, std::string_view body) override {
    error_status = status;
    error_body = std::string(body);
  }
  void addGzipInflate() override { transformations.emplace_back("inflate"); }
  void addGzipDeflate(int level) override { transformations.push_back("deflate:" + std::to_string(level)); }
  void addBodyRewrite(const char* name, BodyRewrite rewrite) override {
    // The name goes into the same list as the gzip steps, so a test can check that a rewrite sits
    // between "inflate" and "deflate:6".
    transformations.emplace_back(name);
    rewrites.push_back(std::move(rewrite));
  }
};

}  // namespace tavrel
