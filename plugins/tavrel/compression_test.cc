/*
 * Checks the compression decision on its own, then the inflate and deflate steps together on a
 * fake transaction. The flow tests set an origin reply, run both steps in the order the plugin
 * needs, and read the recorded transformations and the remaining headers. The fake lists
 * transformations as text such as "inflate" or "deflate:6", so both their order and the level can
 * be compared.
 */
#include "plugins/tavrel/compression.h"

#include <gtest/gtest.h>

#include "common/src/fake_request_view.h"
#include "plugins/tavrel/fake_edge_transaction.h"

namespace tavrel {
namespace {

// The table below sits on the edges of these bounds: 1024 and 10485760 are compressed, 1023 and
// 10485761 are not.
HostConfig compressingHost(std::vector<std::string> types) {
  HostConfig host;
  auto& c = host.speed_optimization.compression;
  c.enable = true;
  c.level = 6;
  c.min = 1024;
  c.max = 10485760;
  c.content_types = std::move(types);
  return host;
}

TEST(CompressionTest, Decision) {
  struct Case {
    bool enable;
    std::vector<std::string> types;
    const char* content_type;
    int64_t length;
    bool compressed;
  } cases[] = {
      {true, {"text/html"}, "text/html; charset=utf-8", 5000, true},
      {true, {"text/"}, "text/css", 5000, true},  // an entry matches every type containing it
      {true, {"text/html"}, "text/html", 1024, true},
      {true, {"text/html"}, "text/html", 10485760, true},
      {true, {"text/html"}, "text/html", 1023, false},
      {true, {"text/html"}, "text/html", 10485761, false},
      {true, {"text/html"}, "text/html", 0, false},  // no Content-Length reads as 0
      {false, {"text/html"}, "text/html", 5000, false},
      {true, {}, "text/html", 5000, false},
      {true, {"text/html"}, "", 5000, false},
  };
  // One default request serves all rows, because the decision uses it only for the URL in a debug
  // line.
  const cdn_common::FakeRequestView request;
  for (const Case& c : cases) {
    HostConfig host = compressingHost(c.types);
    // The helper always switches compression on, so the row's own value has to be set after it.
    host.speed_optimization.compression.enable = c.enable;
    EXPECT_EQ(compressionLevel(host, c.content_type, c.length, request).has_value(), c.compressed)
        << c.content_type << " " << c.length;
  }
}

// "gzip" and "x-gzip" must be the same encoding, and a missing label must count as plain.
// Everything else listed is kOther, which keeps the later steps away from the body.
TEST(CompressionTest, OriginEncodings) {
  const std::pair<const char*, OriginEncoding> cases[] = {
      {"", OriginEncoding::kIdentity},   {"identity", OriginEncoding::kIdentity},
      {"gzip", OriginEncoding::kGzip},   {"x-gzip", OriginEncoding::kGzip},
      {"br", OriginEncoding::kOther},    {"deflate", OriginEncoding::kOther},
      {"compress", OriginEncoding::kOther},
  };
  for (const auto& [text, encoding] : cases) EXPECT_EQ(originEncoding(text), encoding) << text;
}

// A test calls origin() first and then run(). The transaction lives as long as the test, so a
// second run() sees the headers and transformations that the first one left.
struct CompressionFlowTest : ::testing::Test {
  void origin(std::vector<std::pair<std::string, std::string>> fields) {
    txn.server_response.exists = true;
    txn.server_response.fields = std::move(fields);
  }
  void run(const char* accept) {
    // A null argument sends no Accept-Encoding at all; a value replaces the client's whole header
    // list.
    if (accept) txn.client.headers = {{"Accept-Encoding", accept}};
    const OriginEncoding encoding = decompressOriginBody(txn);
    compressForClient(txn, compressingHost({"text/html"}), encoding);
  }
  FakeEdgeTransaction txn;
};

TEST_F(CompressionFlowTest, GzipOriginIsInflatedThenDeflatedWithOneLabel) {
  origin({{"Content-Type", "text/html"}, {"Content-Length", "5000"}, {"Content-Encoding", "gzip"}});
  run("gzip, deflate");
  // The order counts: the origin's gzip must be unpacked before the new deflate step packs the
  // body at the site's level 6.
  EXPECT_EQ(txn.transformations, (std::vector<std::string>{"inflate", "deflate:6"}));
  EXPECT_EQ(txn.server_response.all("Content-Encoding"), std::vector<std::string>{"gzip"});
}

TEST_F(CompressionFlowTest, GzipOriginForAPlainClientLosesItsLabel) {
  origin({{"Content-Type", "text/html"}, {"Content-Length", "5000"}, {"Content-Encoding", "gzip"}});
  run("deflate, gzip");  // only the first value counts
  EXPECT_EQ(txn.transformations, std::vector<std::string>{"inflate"});
  // The body now reaches the client unpacked, so a label left in place would make the client try
  // to unpack plain text.
  EXPECT_FALSE(txn.server_response.hasField("Content-Encoding"));
}

// The client accepts gzip and the type is listed, so only the origin's encoding can be what stops
// the compression here.
TEST_F(CompressionFlowTest, BrotliPassesUntransformed) {
  origin({{"Content-Type", "text/html"}, {"Content-Length", "5000"}, {"Content-Encoding", "br"}});
  run("gzip");
  EXPECT_TRUE(txn.transformations.empty());
  EXPECT_EQ(txn.server_response.all("Content-Encoding"), std::vector<std::string>{"br"});
}

TEST_F(CompressionFlowTest, PlainOriginIsDeflatedForAGzipClientOnly) {
  origin({{"Content-Type", "text/html"}, {"Content-Length", "5000"}});
  // The run without the header must change nothing, and so the second run can start from the same
  // reply on the same transaction.
  run(nullptr);
  EXPECT_TRUE(txn.transformations.empty());
  run("gzip");
  EXPECT_EQ(txn.transformations, std::vector<std::string>{"deflate:6"});
  EXPECT_EQ(txn.server_response.all("Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(txn.server_response.firstValue("Vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace tavrel
