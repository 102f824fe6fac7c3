/*
 * Checks the deflater by inflating its output again and comparing the text, the byte counters and
 * the effective level. The round trip covers several levels, the other tests an empty body, calls
 * after the end and levels outside zlib's range.
 */
#include "common/src/tsext/gzip_deflater.h"

#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/gzip.h"

namespace tsext {
namespace {

std::string sampleBody() {
  std::string body;
  // The number repeats every 97 lines, under 4 KB of text, so matches lie well within zlib's 32 KB
  // window.
  for (int i = 0; i < 5000; ++i) body += "<p>line " + std::to_string(i % 97) + " of a compressible page</p>\n";
  return body;
}

TEST(GzipDeflater, RoundTripsPiecesAndCountsBytes) {
  const std::string body = sampleBody();
  for (int level : {-1, 0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    int64_t in_bytes = 0;
    int64_t out_bytes = 0;
    GzipDeflater deflater(level, &in_bytes, &out_bytes);
    ASSERT_TRUE(deflater.ok());
    std::string gz;
    for (std::size_t pos = 0; pos < body.size(); pos += 1000) {
      ASSERT_TRUE(deflater.feed(std::string_view(body).substr(pos, 1000), gz));
    }
    ASSERT_TRUE(deflater.finish(gz));
    EXPECT_EQ(testsupport::Gunzip(gz), body);
    EXPECT_EQ(in_bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(out_bytes, static_cast<int64_t>(gz.size()));
    // Level 0 stores the data uncompressed, so its output is slightly larger than the body and the
    // ratio check can't apply.
    if (level != 0) {
      EXPECT_LT(gz.size(), body.size() / 4);
    }
  }
}

TEST(GzipDeflater, EmptyBodyIsAValidGzipMember) {
  GzipDeflater deflater(6);
  std::string gz;
  ASSERT_TRUE(deflater.finish(gz));
  EXPECT_EQ(testsupport::Gunzip(gz), "");
  // finish() closes the deflater for good, whether or not any data was fed.
  EXPECT_FALSE(deflater.feed("late", gz));
  EXPECT_FALSE(deflater.finish(gz));
}

TEST(GzipDeflater, OutOfRangeLevelUsesTheDefault) {
  EXPECT_EQ(GzipDeflater(42).level(), Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(GzipDeflater(-7).level(), Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(GzipDeflater(3).level(), 3);
}

}  // namespace
}  // namespace tsext
