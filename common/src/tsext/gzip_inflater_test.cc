/*
 * Feeds the inflater gzip data made by GzipDeflater, cut into pieces of various sizes, and
 * compares the result with the source text. Further cases cover joined members, the size limit on
 * each output piece, and input that is corrupt or cut short.
 */
#include "common/src/tsext/gzip_inflater.h"

#include <gtest/gtest.h>

#include <string>

#include "common/src/tsext/gzip_deflater.h"

namespace tsext {
namespace {

// Builds one complete gzip member, so joining two results gives a valid multi-member stream.
std::string gzip(const std::string& text) {
  GzipDeflater deflater(6);
  std::string out;
  EXPECT_TRUE(deflater.feed(text, out));
  EXPECT_TRUE(deflater.finish(out));
  return out;
}

// Inflates `compressed` fed in pieces of `piece` bytes.
std::string inflateInPieces(GzipInflater& inflater, const std::string& compressed, std::size_t piece,
                            std::size_t* largest_output = nullptr) {
  std::string out;
  for (std::size_t at = 0; at < compressed.size(); at += piece) {
    inflater.feed(std::string_view(compressed).substr(at, piece), [&](std::string_view data) {
      if (largest_output != nullptr && data.size() > *largest_output) *largest_output = data.size();
      out += data;
    });
  }
  return out;
}

TEST(GzipInflater, RestoresTheBodyWhateverThePieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + " of the page\n";
  const std::string compressed = gzip(text);
  // One-byte pieces split the gzip header, the compressed data and the trailer at every byte; the
  // full size passes the whole body in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, compressed.size()}) {
    GzipInflater inflater;
    EXPECT_EQ(inflateInPieces(inflater, compressed, piece), text) << piece;
    EXPECT_TRUE(inflater.complete()) << piece;
  }
}

TEST(GzipInflater, ConcatenatedMembersInflateToTheirConcatenation) {
  GzipInflater inflater;
  EXPECT_EQ(inflateInPieces(inflater, gzip("first ") + gzip("second"), 5), "first second");
  EXPECT_TRUE(inflater.complete());
}

TEST(GzipInflater, LargeOutputArrivesInBoundedPieces) {
  // 8 MiB at 16 KiB a piece takes at least 512 sink calls, all from a single feed().
  const std::string zeros(8 * 1024 * 1024, '\0');
  const std::string compressed = gzip(zeros);
  ASSERT_LT(compressed.size(), 64u * 1024);
  GzipInflater inflater;
  std::size_t largest = 0;
  EXPECT_EQ(inflateInPieces(inflater, compressed, compressed.size(), &largest).size(), zeros.size());
  EXPECT_LE(largest, GzipInflater::kChunk);
}

TEST(GzipInflater, BrokenInputIsReportedAndStopsTheBody) {
  // The explicit length of 23 keeps the zero byte and what follows; a plain C string would stop
  // after three bytes.
  const std::string cases[] = {"not gzip at all", std::string("\x1f\x8b\x08\x00garbage-after-magic", 23)};
  for (const std::string& input : cases) {
    GzipInflater inflater;
    std::string out;
    EXPECT_FALSE(inflater.feed(input, [&](std::string_view d) { out += d; }));
    EXPECT_FALSE(inflater.ok());
    EXPECT_FALSE(inflater.error().empty());
    // Valid gzip data after the failure is refused too.
    EXPECT_FALSE(inflater.feed(gzip("later"), [&](std::string_view d) { out += d; }));
    EXPECT_EQ(out, "");
  }
  // A truncated stream is not complete.
  GzipInflater truncated;
  const std::string whole = gzip("truncated body text");
  // The gzip trailer is 8 bytes, so dropping 4 leaves the text whole but the member open: feed()
  // sees no error, and only complete() tells the difference.
  EXPECT_TRUE(truncated.feed(whole.substr(0, whole.size() - 4), [](std::string_view) {}));
  EXPECT_FALSE(truncated.complete());
}

}  // namespace
}  // namespace tsext
