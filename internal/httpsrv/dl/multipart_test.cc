/*
 * Checks the multipart reader and the boundary parser on small hand-made forms. Most reader tests
 * go through Read, which cuts a body into pieces, feeds them to a new reader and gathers what the
 * callbacks saw in an Outcome. The table tests run each form in several piece sizes and expect the
 * same result, so a token split between two Feed calls is covered along with the form itself.
 * Others pin down the exact byte count, stopping by the caller, and the stack needed for the
 * largest head.
 */
#include "internal/httpsrv/dl/multipart.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace dl {
namespace {

using Status = MultipartReader::Status;
using Want = MultipartReader::Want;

struct Outcome {
  Status status = Status::kMore;
  std::string error;
  std::vector<std::string> names;      // of every part head, in order
  std::vector<std::string> filenames;  // of every part head
  std::vector<std::string> types;      // of every part head
  std::string data;                    // of the parts taken
};

// Reads `body` in pieces of `piece` bytes, taking the data of the parts
// named "file" and skipping the others.
Outcome Read(const std::string& body, size_t piece, MultipartLimits limits = {},
             const std::string& stop_at = "") {
  Outcome out;
  // The boundary is fixed, so the forms below must use b0und; with its CRLF and dashes the
  // delimiter is 9 bytes long.
  MultipartReader r(
      "b0und", limits,
      [&](const PartHead& h) {
        out.names.push_back(h.name);
        out.filenames.push_back(h.filename);
        out.types.push_back(h.content_type);
        if (!stop_at.empty() && h.name == stop_at) return Want::kStop;
        return h.name == "file" ? Want::kData : Want::kSkip;
      },
      [&](const char* data, size_t n) {
        out.data.append(data, n);
        // Searches all the data so far, not just this piece, so that a STOP split over several
        // calls is still seen.
        return out.data.find("STOP") == std::string::npos;
      });
  // Feeding goes on after the reader has failed or stopped, so a final status must hold against
  // later bytes. A piece of 0 would never end the loop.
  for (size_t at = 0; at < body.size(); at += piece) {
    out.status = r.Feed(std::string_view(body).substr(at, piece));
  }
  // Asked of the reader itself; for an empty body the loop never calls Feed.
  out.status = r.status();
  out.error = r.error();
  return out;
}

// The file name keeps its "dir/" through the reader, and the small stack test uses the place of
// "dir/" to know where a file name begins.
constexpr char kFileHead[] = "Content-Disposition: form-data; name=\"file\"; filename=\"dir/p.gz\"";

TEST(MultipartReaderTest, FormsAreReadTheSameInAnyPieces) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> names;
    std::string filename;  // of the last part
    // The first form's data holds false starts of a delimiter, such as "\r\n--y" and "\r--b0",
    // which must come out as data. In the second, the CRLF right before the delimiter belongs to
    // the delimiter, so of the two after the head's blank line only one is data.
    std::string data;
  } cases[] = {
      {"a field and a file after a preamble",
       "preamble\r\n--b0und\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--b0und\r\n" +
           std::string(kFileHead) + "\r\nContent-Type: application/gzip\r\n\r\nbytes\r\n-x\r\n--y\r--b0\r\n--b0und--\r\n",
       {"note", "file"}, "dir/p.gz", "bytes\r\n-x\r\n--y\r--b0"},
      {"the delimiter first", "--b0und\r\n" + std::string(kFileHead) + "\r\n\r\n\r\n\r\n--b0und--", {"file"},
       "dir/p.gz", "\r\n"},
      {"padding after delimiters, an epilogue",
       "--b0und \t\r\n" + std::string(kFileHead) + "\r\n\r\nx\r\n--b0und--  \r\nepilogue --b0und\r\n", {"file"},
       "dir/p.gz", "x"},
      {"a part without a head", "--b0und\r\n\r\nnothing\r\n--b0und\r\n" + std::string(kFileHead) +
                                    "\r\n\r\nx\r\n--b0und--",
       {"", "file"}, "dir/p.gz", "x"},
      {"names in any case, quoted pairs, bare values",
       "--b0und\r\ncontent-DISPOSITION:Form-Data ;NAME=file; FileName=\"a\\\"b\\\\c.gz\"\r\n\r\nx\r\n--b0und--",
       {"file"}, "a\"b\\c.gz", "x"},
      {"a backslash before an ordinary character stays",
       "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\x.gz\"\r\n\r\nx\r\n--b0und--",
       {"file"}, "C:\\dir\\x.gz", "x"},
      {"not form data", "--b0und\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n--b0und--", {""}, "",
       ""},
      {"an empty file", "--b0und\r\n" + std::string(kFileHead) + "\r\n\r\n\r\n--b0und--", {"file"}, "dir/p.gz", ""},
  };
  for (const auto& c : cases) {
    // None of the small pieces can hold a whole 9-byte delimiter, so the ones between parts always
    // arrive split.
    for (size_t piece : {c.body.size(), size_t{1}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece);
      Outcome got = Read(c.body, piece);
      EXPECT_EQ(got.status, Status::kDone) << got.error;
      EXPECT_EQ(got.names, c.names);
      // An assertion that ends the test, because back() on an empty vector is undefined.
      ASSERT_FALSE(got.filenames.empty());
      EXPECT_EQ(got.filenames.back(), c.filename);
      EXPECT_EQ(got.data, c.data);
    }
  }
  // The spaces on both sides of the value are trimmed, and an empty part still reports its type.
  Outcome typed = Read("--b0und\r\n" + std::string(kFileHead) + "\r\nContent-Type:  text/x \r\n\r\n\r\n--b0und--", 5);
  EXPECT_EQ(typed.types, std::vector<std::string>{"text/x"});
}

TEST(MultipartReaderTest, MalformedFormsAndLimitsAreRefused) {
  // Small enough that each limit can be met exactly by one case and passed by the next.
  const MultipartLimits small{.max_line = 64, .max_head = 100, .max_parts = 3, .max_other = 300};
  // Makes a line of exactly `size` bytes. The start takes 55 and the closing quote 1, so 64 gives
  // a file name of 8 letters; a size below 56 would wrap around.
  auto head_line = [](size_t size) {
    const std::string start = "Content-Disposition: form-data; name=\"file\"; filename=\"";
    return start + std::string(size - start.size() - 1, 'n') + "\"";
  };
  // With an empty head the first blank line already ends the head, so the part's data is "\r\nx".
  // The final CRLF becomes the start of the next delimiter.
  auto part = [](const std::string& head) { return "--b0und\r\n" + head + "\r\n\r\nx\r\n"; };
  struct Case {
    const char* what;
    std::string body;
    Status status;
    // The longest head is 64 + 2 + 7 + 27 = 100 bytes, and one more letter is refused. In the case
    // with too much besides the file, 290 bytes of preamble and a 9-byte delimiter make 299, and
    // the CRLF after it makes 301, over the 300 allowed before any head is read.
    std::string error;
  } cases[] = {
      {"no closing delimiter", part(head_line(64)), Status::kMore, ""},
      {"nothing but a preamble", "just text", Status::kMore, ""},
      {"the longest head line", part(head_line(64)) + "--b0und--", Status::kDone, ""},
      {"a head line too long", part(head_line(65)) + "--b0und--", Status::kFailed, kHeadTooLarge},
      {"the longest head", part(head_line(64) + "\r\nX-Pad: " + std::string(100 - 64 - 2 - 7, 'p')) + "--b0und--",
       Status::kDone, ""},
      {"a head too long", part(head_line(64) + "\r\nX-Pad: " + std::string(100 - 64 - 2 - 7 + 1, 'p')) + "--b0und--",
       Status::kFailed, kHeadTooLarge},
      {"a head that never ends", "--b0und\r\n" + std::string(200, 'h'), Status::kFailed, kHeadTooLarge},
      {"the most parts", part("") + part("") + part(head_line(60)) + "--b0und--", Status::kDone, ""},
      {"too many parts", part("") + part("") + part("") + part(head_line(60)) + "--b0und--", Status::kFailed,
       kTooManyParts},
      {"too much besides the file", std::string(290, 'p') + "\r\n" + part(head_line(60)) + "--b0und--",
       Status::kFailed, kFormTooLarge},
      {"a line without a colon", part("Content-Disposition form-data") + "--b0und--", Status::kFailed,
       kMalformedForm},
      {"a folded line", part(head_line(60) + "\r\n continued") + "--b0und--", Status::kFailed, kMalformedForm},
      {"an unterminated quote", part("Content-Disposition: form-data; name=\"file") + "--b0und--", Status::kFailed,
       kMalformedForm},
      {"text after a delimiter", "--b0undary\r\n\r\nx\r\n--b0und--", Status::kFailed, kMalformedForm},
      {"a bare LF after a delimiter", "--b0und\n\r\nx\r\n--b0und--", Status::kFailed, kMalformedForm},
      {"padding without end", "--b0und" + std::string(100, ' '), Status::kFailed, kMalformedForm},
  };
  for (const auto& c : cases) {
    // The error text must match too, so a form has to break the same rule however it is cut.
    for (size_t piece : {c.body.size(), size_t{1}, size_t{13}}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece);
      Outcome got = Read(c.body, piece, small);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(MultipartReaderTest, BytesBesidesTheFileAreCountedExactly) {
  // Everything that is not the file's data counts: a form with exactly the
  // limit of it is read, one byte more is refused.
  const std::string rest = "--b0und\r\n" + std::string(kFileHead) + "\r\n\r\nDATA\r\n--b0und--\r\n";
  // The 4 bytes are DATA, the only ones here that do not count.
  const uint64_t others = rest.size() - 4;
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(extra);
    const std::string body = std::string(100 + extra, 'p') + "\r\n" + rest;
    // Allows 100 bytes of preamble, the CRLF after them and the rest. The CRLF the reader puts in
    // front by itself must not show up in this sum.
    Outcome got = Read(body, 9, MultipartLimits{.max_other = 100 + 2 + others});
    // The extra byte is only noticed at the form's last one, in the epilogue, so the limit still
    // works after the closing delimiter.
    EXPECT_EQ(got.status, extra == 0 ? Status::kDone : Status::kFailed);
    if (extra == 0) {
      EXPECT_EQ(got.data, "DATA");
    }
  }
}

TEST(MultipartReaderTest, TheCallerStopsAtAHeadOrInTheData) {
  const std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"halt\"\r\n\r\nx\r\n--b0und--";
  EXPECT_EQ(Read(body, 4, {}, "halt").status, Status::kStopped);
  // Pieces of 2 matter here: each call then hands over at most 2 bytes, so the one that completes
  // STOP can bring no more than the "d". Fed whole, the data would come in one call with "def" in
  // it.
  Outcome got = Read("--b0und\r\n" + std::string(kFileHead) + "\r\n\r\nabcSTOPdef\r\n--b0und--", 2);
  EXPECT_EQ(got.status, Status::kStopped);
  EXPECT_EQ(got.data.find("def"), std::string::npos);
}

TEST(MultipartBoundaryTest, TheBoundaryParameter) {
  // 70 characters pass and 71 do not. An empty bare value and an open quote fail in the parameter
  // parser, while an empty quoted value, a final space and a CR parse but are not a valid
  // boundary.
  struct Case {
    std::string content_type;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x-1", "x-1"},
      {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends with \"", std::nullopt},
      {"multipart/form-data; boundary=\"a\rb\"", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(MultipartBoundary(c.content_type), c.want);
  }
}

// The reader's work does not grow the stack with its input: the longest
// part head it accepts is read on a thread with a small stack.
TEST(MultipartReaderTest, TheLongestHeadIsReadOnASmallStack) {
  // Carries the result out of the thread: pthread_create takes a plain function pointer, so the
  // lambda can capture nothing and gets this through its argument.
  struct Job {
    Outcome got;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  const MultipartLimits limits;
                  const std::string start = "Content-Disposition: form-data; name=\"file\"; filename=\"";
                  // Exactly max_line bytes: 55 of start, 8136 letters and the quote make 8192.
                  const std::string line = start + std::string(limits.max_line - start.size() - 1, 'n') + "\"";
                  const std::string type = "Content-Type: ";
                  // Fills the head up to max_head: 8192 + 2 + 14 + 8176 = 16384. The second line
                  // is then 8190 bytes, still within max_line.
                  const std::string head =
                      line + "\r\n" + type + std::string(limits.max_head - line.size() - 2 - type.size(), 't');
                  // The piece is larger than the body, so the whole form arrives in a single Feed.
                  static_cast<Job*>(arg)->got = Read("--b0und\r\n" + head + "\r\n\r\nx\r\n--b0und--", 1 << 20);
                  return nullptr;
                },
                &job),
            0);
  // The thread writes to job on this test's stack, so it must have ended before job is read or
  // goes out of scope.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.got.status, Status::kDone) << job.got.error;
  ASSERT_EQ(job.got.filenames.size(), 1u);
  // "dir/" stands at offset 55, right where the long name begins, so this is 8192 - 55 - 1 = 8136,
  // the last 1 being the closing quote.
  EXPECT_EQ(job.got.filenames[0].size(), MultipartLimits{}.max_line - std::string_view(kFileHead).find("dir/") - 1);
  EXPECT_EQ(job.got.data, "x");
}

}  // namespace
}  // namespace dl
