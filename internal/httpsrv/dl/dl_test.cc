/*
 * Exercises the upload store from the inside out: first the cache, the byte reader and the pattern
 * matcher as plain objects, then the same store behind a real HTTP server on a loopback port. The
 * fixture is itself the router, so the handlers the store registers are mounted on that server and
 * each request passes through socket, form reader and store before a test looks at the reply, the
 * store and the captured log. Time in the cache and route tests is a fake clock that moves only
 * when a test advances it, while waiting for sockets and threads uses real time. Routes have to be
 * registered before the server starts, and the server has to stop before the objects its handlers
 * use are destroyed.
 */
#include "internal/httpsrv/dl/dl.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "internal/httpsrv/dl/cache.h"
#include "tests/support/forwarding_fs.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dl {
namespace {

using namespace std::chrono_literals;

TEST(CacheTest, TotalCostEvictsTheOldestFirst) {
  xsync::FakeClock clock;
  Cache<std::string> c(10, clock);
  EXPECT_TRUE(c.Set("a", "A", 4, 0s));
  EXPECT_TRUE(c.Set("b", "B", 4, 0s));
  EXPECT_TRUE(c.Set("c", "C", 2, 0s));  // exactly the limit
  EXPECT_EQ(c.Cost(), 10u);
  // Cost 5 needs room in a store that holds 10. Dropping a leaves 6, and 6 + 5 = 11 is still over
  // the limit, so b goes as well: 2 + 5 = 7. c stays because eviction stops as soon as the new
  // entry fits.
  EXPECT_TRUE(c.Set("d", "D", 5, 0s));  // a and b go, oldest first
  EXPECT_FALSE(c.Get("a"));
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Get("c"), "C");
  EXPECT_EQ(c.Get("d"), "D");
  EXPECT_EQ(c.Cost(), 7u);
  // Larger than the whole store: refused, and nothing is evicted for it.
  EXPECT_FALSE(c.Set("huge", "H", 11, 0s));
  EXPECT_FALSE(c.Get("huge"));
  EXPECT_EQ(c.Cost(), 7u);
  // Replacing a key does not count it twice.
  EXPECT_TRUE(c.Set("d", "D2", 8, 0s));
  // The old d gives back its 5 before the new 8 is counted: 7 - 5 + 8 = 10, which just fits.
  // Counted on top of the old one it would come to 15 and push c out.
  EXPECT_EQ(c.Get("c"), "C");
  EXPECT_EQ(c.Cost(), 10u);
}

TEST(CacheTest, EntriesExpireOnTheClockAndExpiredOnesMakeRoomFirst) {
  xsync::FakeClock clock;
  Cache<std::string> c(10, clock);
  ASSERT_TRUE(c.Set("old", "O", 5, 300s));
  clock.Advance(100s);
  // Due at 400 s on the fake clock, since the time to live runs from the entry's own addition.
  // With old it fills the limit of 10, so the next entry gets in only because it costs 0.
  ASSERT_TRUE(c.Set("young", "Y", 5, 300s));
  ASSERT_TRUE(c.Set("forever", "F", 0, 0s));
  // The clock now stands at 299 s, the last second in which old is still readable. The next step
  // reaches 300 s exactly, and an entry is gone at its expiry time, not just after it.
  clock.Advance(199s);
  EXPECT_EQ(c.Get("old"), "O");
  clock.Advance(1s);  // 300 s after its addition
  EXPECT_FALSE(c.Get("old"));
  EXPECT_FALSE(c.Take("old"));
  EXPECT_EQ(c.Get("young"), "Y");
  clock.Advance(1000s);
  EXPECT_FALSE(c.Get("young"));
  EXPECT_EQ(c.Get("forever"), "F");
}

// Entries that expired are freed when anything is added, not only when
// their own key is looked up or the store is full.
TEST(CacheTest, ExpiredEntriesAreFreedOnEveryAddition) {
  xsync::FakeClock clock;
  Cache<std::string> c(1000, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.Set("e" + std::to_string(i), "E", 10, 300s));
  ASSERT_TRUE(c.Set("forever", "F", 1, 0s));
  clock.Advance(300s);
  // The ten expired entries cost 100 of 1000, so lack of room cannot be what removes them. The
  // cost of 3 below is forever's 1 plus new's 2, read before any lookup could have dropped an
  // expired key.
  ASSERT_TRUE(c.Set("new", "N", 2, 300s));
  EXPECT_EQ(c.Cost(), 3u);
  EXPECT_EQ(c.Get("forever"), "F");
}

TEST(CacheTest, EachEntryCostsItsOverheadBesidesItsValue) {
  xsync::FakeClock clock;
  // The third argument is the overhead added to the cost of each entry. Ten empty values therefore
  // fill the store: 10 * (0 + 100) = 1000.
  Cache<std::string> c(1000, clock, 100);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.Set("k" + std::to_string(i), "", 0, 0s));
  EXPECT_EQ(c.Cost(), 1000u);
  ASSERT_TRUE(c.Set("one more", "", 0, 0s));  // the oldest goes
  EXPECT_FALSE(c.Get("k0"));
  EXPECT_EQ(c.Size(), 10u);
  // 901 + 100 = 1001 is over the whole limit, so the entry is refused. With 900 the sum is exactly
  // 1000: accepted, but only after all ten others have left, hence the size of 1.
  EXPECT_FALSE(c.Set("too big with its overhead", "", 901, 0s));
  EXPECT_TRUE(c.Set("just fits", "", 900, 0s));
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Cost(), 1000u);
}

TEST(CacheTest, SweepDropsExpiredEntriesWithoutALookup) {
  xsync::FakeClock clock;
  Cache<std::string> c(1000, clock, 1);
  EXPECT_EQ(c.NextExpiry(), std::nullopt);
  ASSERT_TRUE(c.Set("forever", "F", 1, 0s));
  EXPECT_EQ(c.NextExpiry(), std::nullopt);
  const auto start = clock.Now();
  ASSERT_TRUE(c.Set("late", "L", 9, 200s));
  // Added after late but due before it. NextExpiry has to go by the expiry time and not by the
  // order of addition, which is the order that eviction uses.
  ASSERT_TRUE(c.Set("soon", "S", 4, 100s));
  EXPECT_EQ(c.NextExpiry(), start + 100s);
  EXPECT_EQ(c.Sweep(), 0u);
  clock.Advance(100s);
  // Sweep returns the cost it freed, overhead included: 4 + 1 for soon. The entry goes at exactly
  // its expiry time, and late, due at 200 s, becomes the next one.
  EXPECT_EQ(c.Sweep(), 5u);
  EXPECT_EQ(c.NextExpiry(), start + 200s);
  // Taken before it expires, an entry leaves the index too.
  EXPECT_EQ(c.Take("late"), "L");
  EXPECT_EQ(c.NextExpiry(), std::nullopt);
  clock.Advance(1000s);
  // The clock is far past late's 200 s, but Take has already removed it from the expiry order, so
  // there is nothing to free. What remains is forever with 1 + 1 = 2.
  EXPECT_EQ(c.Sweep(), 0u);
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Cost(), 2u);
}

TEST(CacheTest, TakeHandsAnEntryOverOnceEvenToConcurrentTakers) {
  xsync::FakeClock clock;
  Cache<int> c(1000, clock);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(c.Set("k", round, 1, 0s));
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    // Four threads race for one key, and has_value adds 1 to the counter for the thread that got
    // the entry. A lookup followed by a separate removal could let two of them win. The lambdas
    // hold got by reference, so the threads are joined before it is read or leaves scope.
    for (int i = 0; i < 4; ++i) takers.emplace_back([&] { got += c.Take("k").has_value(); });
    for (auto& t : takers) t.join();
    EXPECT_EQ(got, 1);
  }
  EXPECT_EQ(c.Cost(), 0u);
}

TEST(FileServerTest, AddGetTakeAndTheURL) {
  xsync::FakeClock clock;
  MemoryFileServer s(logkit::Logger(), "file", "/tmp", Limits{.clock = &clock});
  EXPECT_EQ(s.AddFile("id1", "pkg.tar.gz", "data", 300s, ""), "file/id1/pkg.tar.gz");
  EXPECT_EQ(s.GetFile("id1")->Data, "data");  // stays
  auto taken = s.TakeFile("id1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Name, "pkg.tar.gz");
  // The name's 10 bytes plus 4 of data; the content type is empty and adds nothing. The store's
  // overhead per entry is not part of Len.
  EXPECT_EQ(taken->Len(), 14u);
  EXPECT_FALSE(s.TakeFile("id1"));  // once only
  s.AddFile("id2", "p", "x", 300s, "");
  clock.Advance(301s);
  EXPECT_FALSE(s.TakeFile("id2"));
}

// No request is needed to free an upload: it goes when its time is up.
TEST(FileServerTest, ExpiredUploadsAreFreedWhenTheirTimeIsUp) {
  xsync::FakeClock clock;
  MemoryFileServer s(logkit::Logger(), "file", "/tmp", Limits{.clock = &clock});
  s.AddFile("kept", "k", "forever", 0s, "");
  s.AddFile("a", "a", std::string(1000, 'a'), 300s, "");
  s.AddFile("b", "b", "", 300s, "");
  // Sets c apart from a and b: it is due at 400 s, they are due at 300 s. One sweep must not end
  // the series, since another has to follow for c.
  clock.Advance(100s);
  s.AddFile("c", "c", "", 300s, "");
  clock.Advance(199s);
  EXPECT_EQ(s.Held().entries, 4u);
  clock.Advance(1s);  // 300 s after a and b
  // Only the clock has moved since the last check: no file was added, taken or looked up. What is
  // left is kept and c.
  EXPECT_EQ(s.Held().entries, 2u);
  clock.Advance(100s);
  EXPECT_EQ(s.Held().entries, 1u);
  // One byte of name, seven of data and the default overhead. The 1000 bytes of a are no longer
  // counted, so freeing an entry also lowers the cost.
  EXPECT_EQ(s.Held().cost, 1 + 7 + Limits{}.entry_overhead);
  EXPECT_EQ(s.GetFile("kept")->Data, "forever");
}

// Empty uploads cost their overhead: a flood of them stays within the
// store's limit, the newest kept.
TEST(FileServerTest, AFloodOfEmptyUploadsStaysWithinTheLimit) {
  xsync::FakeClock clock;
  // Room for 64 KiB / 1 KiB = 64 entries whose File::Len is 0. Of the ids added below, id9936 to
  // id9999 survive. Designated initializers have to follow the order in which Limits declares its
  // fields.
  const Limits limits{.max_cost = 64 * 1024, .entry_overhead = 1024, .clock = &clock};
  MemoryFileServer s(logkit::Logger(), "file", "/tmp", limits);
  for (int i = 0; i < 10000; ++i) s.AddFile("id" + std::to_string(i), "", "", 300s, "");
  EXPECT_EQ(s.Held().entries, 64u);
  EXPECT_EQ(s.Held().cost, 64u * 1024);
  EXPECT_TRUE(s.GetFile("id9999"));
  EXPECT_FALSE(s.GetFile("id0"));
  clock.Advance(300s);
  EXPECT_EQ(s.Held().entries, 0u);
  EXPECT_EQ(s.Held().cost, 0u);
}

TEST(FileServerTest, IdsAreVersionFourUUIDs) {
  // The third group must begin with the version digit 4. The fourth must begin with 8, 9, a or b,
  // which are the hex digits whose two top bits are 10, the variant that random UUIDs carry.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    // A repeated id would leave the set smaller than 100. Ids are the keys of the store, so two
    // uploads with the same id would get in each other's way.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(BytesReaderTest, ReadsAndSeeksWithinTheBytes) {
  BytesReader r("0123456789");
  char buf[4];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "0123");
  // The rows run in order on one reader, so whence 1 counts from where the last accepted seek
  // ended: 2 after the first read of 4 bytes gives 6, and -5 after the row that went to 5 gives 0.
  // Position 10, just past the last byte, is allowed and 11 is not. 10 - INT64_MIN does not fit in
  // an int64_t, so the range has to be checked without computing it. The last row's whence is not
  // a known one and is refused.
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;  // -1: refused
  } cases[] = {
      {2, 1, 6},  {0, 0, 0},   {10, 0, 10}, {11, 0, -1}, {-1, 0, -1}, {3, 2, 7},
      {0, 2, 10}, {10, 2, 0},  {11, 2, -1}, {-1, 2, -1}, {5, 0, 5},   {-6, 1, -1},
      {-5, 1, 0}, {INT64_MAX, 1, -1}, {INT64_MIN, 2, -1}, {1, 7, -1},
  };
  // The position the reader should have, starting after the four bytes just read. It moves only
  // with an accepted seek, and Seek(0, 1) at the end of each round asks the reader for its own
  // without changing it.
  int64_t pos = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.whence);
    auto got = r.Seek(c.offset, c.whence);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "unexpected EOF");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
      pos = c.want;
    }
    // A refused seek leaves the position where it was.
    EXPECT_EQ(*r.Seek(0, 1), pos);
  }
  ASSERT_EQ(*r.Seek(7, 0), 7);
  EXPECT_FALSE(r.Seek(-2, 0).ok());
  // The buffer takes 4 bytes but only 3 remain after position 7, so the read is short and still
  // succeeds. The end is reported by the next read, not together with the last bytes.
  n = r.Read(buf, sizeof buf);  // from the old position
  EXPECT_EQ(std::string(buf, *n), "789");
  auto end = r.Read(buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(IsEOF(end.error()));
  // A refused seek also fails with an EOF text, "unexpected EOF". IsEOF must not take it for the
  // end of the data, or a caller would treat a bad range as a finished read.
  EXPECT_FALSE(IsEOF(r.Seek(-1, 0).error()));
}

TEST(MatchPatternTest, ParametersTakeOneSegmentOrTheRest) {
  struct Case {
    const char* pattern;
    const char* path;
    // An empty optional means no match, while an empty map means a match without parameters, as
    // for "/tmp/upload". Comparing the optionals keeps the two apart. A trailing slash counts as a
    // further, empty segment: ":filename" does not accept it, but "*filename" does and takes "/".
    std::optional<Params> want;
  } cases[] = {
      {"/file/:id/:filename", "/file/abc/pkg.tar.gz", Params{{"id", "abc"}, {"filename", "pkg.tar.gz"}}},
      {"/file/:id/:filename", "/file/abc/", std::nullopt},
      {"/file/:id/:filename", "/file//x", std::nullopt},
      {"/file/:id/:filename", "/file/abc/x/y", std::nullopt},
      {"/file/:id/:filename", "/files/abc/x", std::nullopt},
      {"/file/:id/:filename", "/file/abc", std::nullopt},
      {"/view/*filename", "/view/a/b.png", Params{{"filename", "/a/b.png"}}},
      {"/view/*filename", "/view/", Params{{"filename", "/"}}},
      {"/view/*filename", "/view", std::nullopt},
      {"/view/*filename", "/viewer/a", std::nullopt},
      {"/*filename", "/x", Params{{"filename", "/x"}}},
      {"/tmp/upload", "/tmp/upload", Params{}},
      {"/tmp/upload", "/tmp/upload/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    EXPECT_EQ(MatchPattern(c.pattern, c.path), c.want);
  }
}

// The system's file system; a write or a removal can be made to fail.
class FailingFs final : public testsupport::ForwardingFs {
 public:
  // Atomic because the test's thread sets the flags while a server thread reads them in the middle
  // of a request.
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_remove{false};

  xerrors::Result<std::unique_ptr<xfs::File>> OpenFile(const std::string& p, int flags, uint32_t mode) override {
    // Opening is passed on to the real file system even when writes are set to fail. The file then
    // exists on disk by the time the write fails, so there is something for the upload handler to
    // remove.
    auto f = fs_.OpenFile(p, flags, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<xfs::File>(new Wrapped(this, std::move(*f)));
  }
  xerrors::Error Remove(const std::string& p) override {
    if (fail_remove) return xfs::PathError("remove", p, EACCES);
    return fs_.Remove(p);
  }

 private:
  // Looks at the flag on each write through a pointer back to its file system, so the flag also
  // affects files that are already open. The file system has to outlive the files it hands out.
  class Wrapped final : public testsupport::ForwardingFile {
   public:
    Wrapped(FailingFs* fs, std::unique_ptr<xfs::File> f) : ForwardingFile(std::move(f)), fs_(fs) {}
    xerrors::Error Write(std::string_view data) override {
      if (fs_->fail_write) return xerrors::Error::Plain("write: no space left on device");
      return f_->Write(data);
    }

   private:
    FailingFs* fs_;
  };
};

// Serves `svr` on a loopback port until destroyed.
class Running {
 public:
  // The members are initialized in the order of their declaration: the port is bound before the
  // thread starts to serve it, so port() is valid as soon as the constructor returns. Declaring
  // thread_ ahead of port_ would start listening on an unbound socket.
  explicit Running(httplib::Server& svr)
      : svr_(svr), port_(svr.bind_to_any_port("127.0.0.1")), thread_([&svr] { svr.listen_after_bind(); }) {
    // A stop() before the accept loop has started would be lost.
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~Running() {
    // stop() makes listen_after_bind return, which is what lets the join end. The server is only
    // borrowed and has to outlive this object.
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server& svr_;
  const int port_;
  std::thread thread_;
};

// The store's routes on a loopback server, mounted the way the agent's
// upload router does: upload handlers read the body as it arrives, pattern
// routes are matched with MatchPattern.
class UploadRouteTest : public ::testing::Test, public Router {
 protected:
  static constexpr uint64_t kLimit = 64 * 1024;
  // One and a half times the file limit: a single upload always fits, but two large ones at once
  // do not, for example 60 KiB + 40 KiB = 100 KiB.
  static constexpr uint64_t kReceiving = 96 * 1024;
  // What a form may hold besides the file's bytes.
  static constexpr uint64_t kFormOverhead = uint64_t{1} << 20;

  void SetUp() override {
    store_ = std::make_unique<MemoryFileServer>(
        obs_.logger,
        Paths{.prefix = "file",
              .uploadStorePath = (dir_ / "store").string(),
              .uploadTmpFilePrefix = "/tmp",
              .uploadFilePrefix = "/disk",
              .viewUploadFilePrefix = "/view"},
        Limits{.max_upload = kLimit, .max_receiving = kReceiving, .clock = &clock_, .fs = &fs_});
    // The store does not create its folder. Without this step each disk upload would end in the
    // "未知错误" answer that DiskUploadTest checks.
    std::filesystem::create_directory(dir_ / "store");
    // Registration fills patterns_, which the server's threads later read without a lock. The list
    // has to be complete before the server starts at the end of SetUp.
    store_->RegUploadTmpFileForRouter(*this);
    store_->RegViewTmpFileForRouter(*this);
    store_->RegUploadFileForRouter(*this);
    // One catch-all GET handler stands in for the router. It tries the patterns in the order they
    // were registered, and the first match gets the request with its parameters. A path that fits
    // none gets a bare 404 without the store's "404 page not found" text.
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      for (const auto& [pattern, fn] : patterns_) {
        if (auto params = MatchPattern(pattern, req.path)) return fn(req, res, *params);
      }
      res.status = 404;
    });
    port_ = running_.emplace(svr_).port();
  }
  // Stops the server and joins its thread while the store, the routes, the clock and the file
  // system that handlers use all still exist.
  void TearDown() override { running_.reset(); }

  void Handle(std::string_view, std::string, RouteFn) override { FAIL() << "the store has no plain routes"; }
  void HandleReader(std::string_view method, std::string path, ReaderRouteFn fn) override {
    ASSERT_EQ(method, "POST");
    // This form of Post hands the handler a reader instead of a finished body. With the plain form
    // the library would collect the whole body first, and the limits that apply while an upload
    // arrives could not be tested.
    svr_.Post(path, [fn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      fn(req, res, reader);
    });
  }
  void HandleParams(std::string_view method, std::string pattern, ParamRouteFn fn) override {
    ASSERT_EQ(method, "GET");
    patterns_.emplace_back(std::move(pattern), std::move(fn));
  }

  httplib::Result Upload(const std::string& filename, const std::string& content, const std::string& field = "file",
                         const std::string& path = "/tmp/upload") {
    httplib::Client cli("127.0.0.1", port_);
    // A plain form value comes before the file, so each upload made here also checks that the
    // store skips parts other than the one it wants. The result is false when the exchange itself
    // failed, so callers check it before they look at the status.
    httplib::MultipartFormDataItems items = {{"note", "a form value", "", ""},
                                             {field, content, filename, "application/gzip"}};
    return cli.Post(path, items);
  }
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return httplib::Client("127.0.0.1", port_).Get(path, headers);
  }
  // The names in the disk variant's folder.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "store")) names.push_back(e.path().filename());
    return names;
  }

  testsupport::TempDir dir_{"dl"};
  logkit::Observer obs_ = logkit::NewObserver();
  // The store is given plain pointers to this file system and to the clock below. Both are
  // declared ahead of store_, so they are built before it and destroyed after it.
  FailingFs fs_;
  xsync::FakeClock clock_;
  std::unique_ptr<MemoryFileServer> store_;
  std::vector<std::pair<std::string, ParamRouteFn>> patterns_;
  httplib::Server svr_;
  // Declared after svr_ because its destructor calls stop() on that server, and members are
  // destroyed in reverse order.
  std::optional<Running> running_;
  int port_ = 0;
};

TEST_F(UploadRouteTest, TheLimitIsAcceptedAndOneByteMoreRefused) {
  auto ok = Upload("dir/pkg.tar.gz", std::string(kLimit, 'a'));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The raw string needs a delimiter of its own: the pattern contains a parenthesis followed by a
  // quote, which would end a plain one early. The two groups catch the id and the id inside the
  // URL, which must be equal. The folder in "dir/pkg.tar.gz" is gone from the URL and from the
  // stored name.
  const std::regex reply(R"re(\{"id":"([0-9a-f-]{36})","url":"file/([0-9a-f-]{36})/pkg\.tar\.gz"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ok->body, m, reply)) << ok->body;
  EXPECT_EQ(m[1], m[2]);
  auto file = store_->TakeFile(m[1]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Name, "pkg.tar.gz");
  EXPECT_EQ(file->Data.size(), kLimit);

  auto over = Upload("pkg.tar.gz", std::string(kLimit + 1, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "上传文件超出大小限制");
  EXPECT_EQ(over->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

// An upload whose declared length cannot hold an acceptable form is refused
// from its head alone: the client sends no body and still gets the answer.
TEST_F(UploadRouteTest, AnUploadDeclaredOverTheLimitIsRefusedBeforeItsBody) {
  // The first length is the smallest one refused: 65536 + 1048576 + 1 = 1114113. The second lies
  // far above it.
  for (uint64_t declared : {kLimit + kFormOverhead + 1, uint64_t{700} << 20}) {
    SCOPED_TRACE(declared);
    testsupport::Raw raw(static_cast<uint16_t>(port_));
    // Only the head is sent. A server that waited for the declared body would never answer, so a
    // reply at all shows that the decision came from Content-Length.
    ASSERT_TRUE(raw.Send(testsupport::Head("POST", "/tmp/upload",
                                           {"Content-Type: multipart/form-data; boundary=XyZ", "Connection: close",
                                            "Content-Length: " + std::to_string(declared)})));
    bool closed = false;
    const std::string reply = raw.ReadToEnd(60000, &closed);
    EXPECT_EQ(testsupport::StatusLine(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(testsupport::BodyOf(reply), "上传文件超出大小限制");
    EXPECT_TRUE(closed);
  }
  auto logged = obs_.logs->FilterMessage("上次临时文件错误");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].json.find("beyond limit"), std::string::npos) << logged[0].json;
}

// A form may hold its file's limit plus the form's own budget of other
// bytes: exactly that is stored, whether its length is declared or not; a
// byte more is an upload too large.
TEST_F(UploadRouteTest, TheFileLimitPlusTheFormsBudgetIsAccepted) {
  auto body_of = [](uint64_t size) {
    const std::string rest = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.gz\"\r\n\r\n" +
                             std::string(kLimit, 'f') + "\r\n--XyZ--\r\n";
    // Pads the form to an exact size with bytes ahead of the first boundary, which belong to no
    // part and so count against the form's own budget. The 2 is the line break between padding and
    // boundary. The file keeps exactly kLimit bytes, so only the other bytes decide the outcome.
    // size has to exceed the rest by at least 2, or the unsigned subtraction wraps.
    return std::string(size - rest.size() - 2, 'p') + "\r\n" + rest;
  };
  auto chunked = [](const std::string& body) {
    std::string out;
    // Chunked encoding: the length in hex, a line break, the bytes, another line break, and a
    // chunk of length 0 at the end. A full piece of 4096 bytes is announced as "1000".
    for (size_t at = 0; at < body.size(); at += 4096) {
      const std::string piece = body.substr(at, 4096);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    uint64_t size;
    bool declared;
    std::string status;
    std::string body;  // empty: stored
  } cases[] = {
      {"declared, at the limit", kLimit + kFormOverhead, true, "HTTP/1.1 200 OK", ""},
      {"declared, a byte over", kLimit + kFormOverhead + 1, true, "HTTP/1.1 400 Bad Request",
       "上传文件超出大小限制"},
      {"chunked, at the limit", kLimit + kFormOverhead, false, "HTTP/1.1 200 OK", ""},
      {"chunked, a byte over", kLimit + kFormOverhead + 1, false, "HTTP/1.1 400 Bad Request",
       "上传文件超出大小限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = body_of(c.size);
    ASSERT_EQ(body.size(), c.size);
    std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=XyZ", "Connection: close"};
    // A chunked request declares no total, so the server cannot refuse it from the head and has to
    // notice the extra byte while it reads. Both ways must end in the same answer.
    headers.push_back(c.declared ? "Content-Length: " + std::to_string(body.size()) : "Transfer-Encoding: chunked");
    testsupport::Raw raw(static_cast<uint16_t>(port_));
    ASSERT_TRUE(raw.Send(testsupport::Head("POST", "/tmp/upload", headers) + (c.declared ? body : chunked(body))));
    bool closed = false;
    const std::string reply = raw.ReadToEnd(60000, &closed);
    EXPECT_EQ(testsupport::StatusLine(reply), c.status);
    if (c.body.empty()) {
      const std::string answer = testsupport::BodyOf(reply);
      // The id starts after the 6 characters of "id":" and is 36 long. If the answer has another
      // shape, the lookup below fails and prints it.
      const std::string id = answer.substr(answer.find("\"id\":\"") + 6, 36);
      auto file = store_->TakeFile(id);
      ASSERT_TRUE(file) << answer;
      EXPECT_EQ(file->Data, std::string(kLimit, 'f'));
    } else {
      EXPECT_EQ(testsupport::BodyOf(reply), c.body);
    }
  }
}

// A client that sends the first part of an upload and then waits.
class SlowUpload {
 public:
  SlowUpload(int port, const std::string& data) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow\"\r\n\r\n";
    tail_ = "\r\n--XyZ--\r\n";
    // Content-Length also counts the tail that is not sent yet. The server therefore keeps the
    // request open, and its received bytes stay counted, until Finish delivers the closing
    // boundary.
    const std::string request = "POST /tmp/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                std::to_string(head.size() + data.size() + tail_.size()) + "\r\n\r\n" + head + data;
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~SlowUpload() { ::close(fd_); }
  // Sends the rest; the status line of the answer.
  std::string Finish() {
    ::send(fd_, tail_.data(), tail_.size(), 0);
    char buf[64] = {};
    // Waits until the buffer is full or the server closes the connection, which it does because
    // the request asked for "Connection: close". The status line fits easily into 63 bytes. A
    // failed receive gives an empty string, which then fails the caller's comparison.
    ssize_t n = ::recv(fd_, buf, sizeof buf - 1, MSG_WAITALL);
    std::string text(buf, n > 0 ? n : 0);
    return text.substr(0, text.find("\r\n"));
  }

 private:
  int fd_ = -1;
  std::string tail_;
};

TEST_F(UploadRouteTest, UploadsArrivingTogetherShareOneBudget) {
  SlowUpload slow(port_, std::string(60 * 1024, 's'));
  // The bytes arrive on another thread in real time, so the wait uses the steady clock; the
  // store's fake clock would stand still. The deadline turns a stuck upload into a failed check
  // instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (store_->Receiving() < 50 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(store_->Receiving(), 50u * 1024);
  // 40 KiB would pass 96 KiB with what is still arriving.
  auto refused = Upload("b", std::string(40 * 1024, 'b'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "上传文件超出大小限制");
  // The refusal hits only the newcomer: the upload that already held its share still completes.
  // Its bytes must be given back by the time its answer arrives, as the next check reads the
  // counter at once. The same 40 KiB are then accepted.
  EXPECT_EQ(slow.Finish(), "HTTP/1.1 200 OK");
  EXPECT_EQ(store_->Receiving(), 0u);
  auto later = Upload("b", std::string(40 * 1024, 'b'));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST_F(UploadRouteTest, RequestsWithoutAFileAreRefused) {
  struct Case {
    const char* what;
    // A function for each case, because some requests need a body or content type that Upload
    // cannot produce. All of them are the client's mistake and get 400 with a text that names the
    // cause.
    std::function<httplib::Result()> send;
    std::string body;
  } cases[] = {
      {"empty file name", [&] { return Upload("", "data"); }, "缺少文件名"},
      {"no file part", [&] { return Upload("x", "data", "other"); }, "http: no such file"},
      {"not multipart",
       [&] { return httplib::Client("127.0.0.1", port_).Post("/tmp/upload", "{}", "application/json"); },
       "request Content-Type isn't multipart/form-data"},
      {"no boundary",
       [&] {
         return httplib::Client("127.0.0.1", port_).Post("/tmp/upload", "--XyZ--", "multipart/form-data");
       },
       "multipart: malformed form data"},
      {"a part head too large",
       [&] {
         // The file name alone is as long as a whole header line may be, so the line with its
         // other text is certain to pass the limit.
         const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                  std::string(MultipartLimits{}.max_line, 'n') + "\"\r\n\r\nx\r\n--XyZ--";
         return httplib::Client("127.0.0.1", port_).Post("/tmp/upload", body, "multipart/form-data; boundary=XyZ");
       },
       "multipart: part header too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(UploadRouteTest, AnUploadThatBreaksOffIsAnswered500AndNotKept) {
  // The file part begins, then the body ends without the closing boundary.
  httplib::Client cli("127.0.0.1", port_);
  // The request itself is complete, with a Content-Length that fits this short body. Only the form
  // inside it lacks its closing boundary, so the form reader has to notice, not the HTTP layer.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.gz\"\r\n\r\npartial";
  auto r = cli.Post("/tmp/upload", body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "读取上传文件数据失败: unexpected EOF");
  auto logged = obs_.logs->FilterMessage("上次临时文件错误");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, logkit::Level::kInfo);
  EXPECT_EQ(store_->Receiving(), 0u);
}

TEST_F(UploadRouteTest, AStoredFileIsViewedWithRangesAndConditions) {
  store_->AddFile("id1", "pkg.tar.gz", "0123456789", 0s, "");
  store_->AddFile("id2", "notes", "hello", 0s, "text/x-own");
  // Both ends of a range are inclusive, so 2-4 of "0123456789" is "234", and a suffix of 3 starts
  // at 10 - 3 = 7. An end past the size is cut to 9, but a start at 10 has nothing to give and
  // gets 416. "0-9,0-9" asks for 20 bytes of a 10-byte file, so the ranges are ignored and the
  // whole file is sent. With an empty content type the stored name decides, not the one in the
  // path.
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;
    std::string content_type;
    std::string content_range;
  } cases[] = {
      {"whole", "/file/id1/pkg.tar.gz", {}, 200, "0123456789", "application/gzip", ""},
      {"the name in the path is ignored", "/file/id1/other.txt", {}, 200, "0123456789", "application/gzip", ""},
      {"own content type", "/file/id2/x.png", {}, 200, "hello", "text/x-own", ""},
      {"one range", "/file/id1/p", {{"Range", "bytes=2-4"}}, 206, "234", "application/gzip", "bytes 2-4/10"},
      {"open range", "/file/id1/p", {{"Range", "bytes=7-"}}, 206, "789", "application/gzip", "bytes 7-9/10"},
      {"suffix", "/file/id1/p", {{"Range", "bytes=-3"}}, 206, "789", "application/gzip", "bytes 7-9/10"},
      {"end past the size", "/file/id1/p", {{"Range", "bytes=8-100"}}, 206, "89", "application/gzip", "bytes 8-9/10"},
      {"start past the size", "/file/id1/p", {{"Range", "bytes=10-"}}, 416, "", "", "bytes */10"},
      {"more than the body", "/file/id1/p", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", "application/gzip", ""},
      {"matching tag", "/file/id1/p", {{"If-None-Match", "\"no-modify\""}}, 304, "", "", ""},
      {"weak matching tag", "/file/id1/p", {{"If-None-Match", "\"a\", W/\"no-modify\""}}, 304, "", "", ""},
      {"other tag", "/file/id1/p", {{"If-None-Match", "\"other\""}}, 200, "0123456789", "application/gzip", ""},
      {"If-Match fails", "/file/id1/p", {{"If-Match", "\"other\""}}, 412, "", "", ""},
      {"If-Range of this version", "/file/id1/p", {{"Range", "bytes=0-0"}, {"If-Range", "\"no-modify\""}}, 206, "0",
       "application/gzip", "bytes 0-0/10"},
      {"If-Range of another version", "/file/id1/p", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200,
       "0123456789", "application/gzip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Get(c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->get_header_value("Etag"), "\"no-modify\"");
    if (!c.content_type.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type);
    }
    // An empty expectation is checked here too: the header must then be absent. An empty content
    // type in a row, by contrast, means that it is not compared.
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range);
  }

  // Two ranges of 2 bytes each stay below the file's 10, so both are sent, each as a part with its
  // own Content-Range. The boundary is not fixed, so it is read from the Content-Type header
  // before the expected body is built.
  auto multi = Get("/file/id1/p", {{"Range", "bytes=0-1,5-6"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  const std::string type = multi->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi->body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/gzip\r\n\r\n01\r\n--" +
                             b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: application/gzip\r\n\r\n56\r\n--" +
                             b + "--\r\n");

  auto missing = Get("/file/nope/pkg.tar.gz");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  // Viewing leaves the entry in the store.
  EXPECT_TRUE(store_->TakeFile("id1"));
}

TEST(ViewTmpFileTest, TheViewOnAServerOfItsOwnSitsUnderThePrefix) {
  MemoryFileServer store(logkit::Logger(), "file", "/tmp");
  store.AddFile("abc", "a.txt", "text", 0s, "");
  httplib::Server svr;
  store.RegViewTmpFile(svr);
  Running running(svr);
  httplib::Client cli("127.0.0.1", running.port());
  auto ok = cli.Get("/file/abc/a.txt", {{"Range", "bytes=1-2"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 206);
  EXPECT_EQ(ok->body, "ex");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto gone = cli.Get("/file/zzz/a.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "404 page not found");
  // "/filex" begins with the text "/file" but is another segment; the prefix must match as a whole
  // segment.
  auto elsewhere = cli.Get("/filex/abc/a.txt");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
}

TEST_F(UploadRouteTest, ADiskUploadGetsANewNameAndIsViewedFromTheFolder) {
  // The extension is what follows the last dot of the last path element, dot included: ".gz" for
  // "dir/pkg.tar.gz". The dot in "a.b/noext" belongs to the folder and gives none. Nothing else of
  // the client's name reaches the disk.
  struct Case {
    const char* filename;
    const char* extension;
  } cases[] = {{"dir/pkg.tar.gz", ".gz"}, {"README", ""}, {"a.b/noext", ""}, {"../../x.sh", ".sh"}};
  const std::regex reply(R"re(\{"url":"/view/([0-9a-f-]{36})(.*)"\})re");
  // The process's mask can be read only by setting it, so it is set to 0 and put back at once. The
  // system clears its bits from the 0644 the store asks for: a mask of 077 would leave 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto r = Upload(c.filename, "disk content", "file", "/disk/upload");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r->body, m, reply)) << r->body;
    EXPECT_EQ(m[2], c.extension);
    const std::string stored = m[1].str() + m[2].str();
    EXPECT_EQ(testsupport::ReadText(dir_ / "store" / stored), "disk content");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "store" / stored).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
    auto view = Get("/view/" + stored, {{"Range", "bytes=5-11"}});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 206);
    EXPECT_EQ(view->body, "content");
    EXPECT_FALSE(view->get_header_value("Last-Modified").empty());
  }
  EXPECT_EQ(Stored().size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "store") == false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.sh"));
}

TEST_F(UploadRouteTest, TheStaticViewServesOnlyRegularFilesInsideTheFolder) {
  testsupport::WriteText(dir_ / "secret.txt", "outside");
  testsupport::WriteText(dir_ / "store" / "in.txt", "inside");
  std::filesystem::create_directory(dir_ / "store" / "sub");
  testsupport::WriteText(dir_ / "store" / "sub" / "deep.txt", "deep");
  // Two ways out of the folder by symbolic link: a link to a file outside, and a link to the
  // parent folder through which "up/secret.txt" would be reached. Both names lie inside the folder
  // as text, so checking the path alone would let them through.
  std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "store" / "link.txt");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "store" / "up");
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/view/in.txt", 200, "inside"},
      {"/view/sub/deep.txt", 200, "deep"},
      {"/view/sub/../in.txt", 200, "inside"},
      {"/view/../secret.txt", 404, "404 page not found"},
      {"/view/%2e%2e/secret.txt", 404, "404 page not found"},
      {"/view/link.txt", 404, "404 page not found"},
      {"/view/up/secret.txt", 404, "404 page not found"},
      {"/view/sub", 404, "404 page not found"},
      {"/view/", 404, "404 page not found"},
      {"/view/missing", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // A conditional request by the modification time.
  auto first = Get("/view/in.txt");
  ASSERT_TRUE(first);
  // HTTP dates carry whole seconds, while a file's time may be finer. Sending the server's own
  // Last-Modified back must still count as unchanged.
  auto again = Get("/view/in.txt", {{"If-Modified-Since", first->get_header_value("Last-Modified")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

TEST_F(UploadRouteTest, AFailedDiskUploadLeavesNoFile) {
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
    int status;
    std::string body;
    const char* log;
  } cases[] = {
      {"write fails",
       [&] {
         fs_.fail_write = true;
         return Upload("a.bin", "data", "file", "/disk/upload");
       },
       500, "读取上传的文件失败", "读取上传的文件失败"},
      {"body breaks off",
       [&] {
         const std::string body =
             "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.gz\"\r\n\r\npartial";
         return httplib::Client("127.0.0.1", port_).Post("/disk/upload", body, "multipart/form-data; boundary=XyZ");
       },
       500, "读取上传的文件失败", "读取上传的文件失败"},
      {"too big", [&] { return Upload("a.bin", std::string(kLimit + 1, 'x'), "file", "/disk/upload"); }, 400,
       "上传文件超出大小限制", "获取上传文件失败"},
      {"no name", [&] { return Upload("", "data", "file", "/disk/upload"); }, 400, "缺少文件名", "获取上传文件失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the captured log, so the count of one below covers only the current case and not the
    // messages of earlier ones.
    obs_.logs->TakeAll();
    auto r = c.send();
    // Cleared after each request because the first case sets it; left on, it would make later disk
    // writes fail for the wrong reason.
    fs_.fail_write = false;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto logged = obs_.logs->FilterMessage(c.log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, logkit::Level::kInfo);
    EXPECT_TRUE(Stored().empty());
  }

  // A removal that fails is logged with the path.
  obs_.logs->TakeAll();
  fs_.fail_write = true;
  // The write fails after the file was created, and then the clean-up fails too, so one file stays
  // behind. Its name is random and is read back from the folder to check that the log tells which
  // file is left.
  fs_.fail_remove = true;
  auto r = Upload("a.bin", "data", "file", "/disk/upload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto removal = obs_.logs->FilterMessage("删除文件失败");
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(removal[0].entry.level, logkit::Level::kError);
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_NE(removal[0].json.find(Stored()[0]), std::string::npos) << removal[0].json;
}

TEST(DiskUploadTest, AFolderThatCannotTakeTheFileIsAnUnknownError) {
  testsupport::TempDir dir("dl");
  auto obs = logkit::NewObserver();
  MemoryFileServer store(obs.logger, Paths{.uploadStorePath = (dir / "missing").string(), .uploadFilePrefix = "/d"});
  httplib::Server svr;
  // A router that mounts only the upload route. The view route the store registers along with it
  // is dropped, as this test sends no GET.
  struct Mount final : Router {
    httplib::Server& svr;
    explicit Mount(httplib::Server& s) : svr(s) {}
    void Handle(std::string_view, std::string, RouteFn) override {}
    void HandleParams(std::string_view, std::string, ParamRouteFn) override {}
    void HandleReader(std::string_view, std::string path, ReaderRouteFn fn) override {
      svr.Post(path, [fn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        fn(req, res, reader);
      });
    }
  } mount(svr);
  store.RegUploadFileForRouter(mount);
  // Called on the spot so that the server runs only for this one request. It is stopped and joined
  // before the log is examined, and the reply is carried out of the scope.
  auto r = [&] {
    Running running(svr);
    return httplib::Client("127.0.0.1", running.port()).Post("/d/upload", {{"file", "data", "x.bin", ""}});
  }();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The client gets only a general text, while the log records at error level that the file could
  // not be created. A missing folder is the server's problem, unlike a body that breaks off, which
  // is logged at info level.
  EXPECT_EQ(r->body, "未知错误");
  auto logged = obs.logs->FilterMessage("创建文件失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, logkit::Level::kError);
}

}  // namespace
}  // namespace dl
