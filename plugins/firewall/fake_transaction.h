/*
 * Stands in for a live transaction: a test fills in the request and, if wanted, a remapped URL,
 * runs the code under test, then reads the outcome. Pristine URL parts, headers and the client
 * address come from the request member, while path and query depend on the remapped flag. resume()
 * and block() only record that they were called, and reset() clears that record between runs.
 */
#pragma once
// A Transaction made of plain fields, for unit tests and benchmarks.
#include <string>
#include <utility>
#include <vector>

#include "common/src/fake_request_view.h"
#include "plugins/firewall/transaction.h"

namespace firewall {

class FakeTransaction : public Transaction {
 public:
  enum class Outcome { kPending, kResumed, kBlocked };

  cdn_common::FakeRequestView request;  // pristine URL, headers, address
  // The URL after remapping; empty strings fall back to the pristine ones.
  std::string remapped_path;
  std::string remapped_query;
  // This flag alone picks the source of path() and query(): when it is true, an empty
  // remapped_path is returned as empty, and when it is false the remapped strings are ignored.
  bool remapped = false;
  int server_status = 0;

  Outcome outcome = Outcome::kPending;
  int status = 0;
  // Raised by resume() and block() alike, so a test can check that a transaction was handed back
  // exactly once; a value of 2 shows a second answer, which outcome alone would hide.
  int hand_backs = 0;

  std::string pristineScheme() const override { return request.pristineScheme(); }
  std::string pristineHost() const override { return request.pristineHost(); }
  std::string pristinePath() const override { return request.pristinePath(); }
  std::string pristineQuery() const override { return request.pristineQuery(); }
  std::string pristineUrl() const override { return request.pristineUrl(); }
  int method() const override { return request.method(); }
  int httpVersion() const override { return request.httpVersion(); }
  std::optional<std::string> header(std::string_view name) const override { return request.header(name); }
  std::string clientAddress() const override { return request.clientAddress(); }
  void appendPristineHost(std::string& out) const override { request.appendPristineHost(out); }
  void appendPristinePath(std::string& out) const override { request.appendPristinePath(out); }
  void appendPristineQuery(std::string& out) const override { request.appendPristineQuery(out); }
  void appendPristineUrl(std::string& out) const override { request.appendPristineUrl(out); }
  bool appendHeader(std::string_view name, std::string& out) const override { return request.appendHeader(name, out); }

  // Both forms, the returned and the appended one, must make the same choice, or callers would see
  // different URLs for one transaction.
  std::string path() const override { return remapped ? remapped_path : request.path; }
  std::string query() const override { return remapped ? remapped_query : request.query; }
  void appendPath(std::string& out) const override { out.append(remapped ? remapped_path : request.path); }
  void appendQuery(std::string& out) const override { out.append(remapped ? remapped_query : request.query); }
  std::vector<std::pair<std::string, std::string>> headerFields() const override { return request.headers; }
  // Tests the values of all headers whatever their names, stops at the first hit, and is false
  // when there are no headers.
  bool anyFieldValue(ValueTest test, const void* context) const override {
    for (const auto& field : request.headers) {
      if (test(context, field.second)) return true;
    }
    return false;
  }
  int serverResponseStatus() const override { return server_status; }

  // Leaves status as it was, so status means something only after block().
  void resume() override {
    outcome = Outcome::kResumed;
    ++hand_backs;
  }
  void block(int answer) override {
    outcome = Outcome::kBlocked;
    status = answer;
    ++hand_backs;
  }

  // Ready for the next hook or request.
  void reset() {
    // The inputs stay: the request, the remapped URL and server_status carry over, and a test that
    // wants a different second request must set them itself.
    forgetVariables();
    outcome = Outcome::kPending;
    status = 0;
    hand_backs = 0;
  }
};

}  // namespace firewall
