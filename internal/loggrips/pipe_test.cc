#include "internal/loggrips/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/loggrips/batcher.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xsync/chan.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace loggrips {
namespace {

using namespace std::chrono_literals;

// A reader of one FIFO on its own task; the lines it hands over queue up.
class ReaderUnderTest {
 public:
  ReaderUnderTest(xsync::Clock& clock, std::string path, logkit::Logger logger = logkit::Logger(),
                  PipeOptions options = {})
      : lines_(1 << 20) {
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, path, logger, options] {
      ReadNamedPipe(ctx, path, [this](std::string line) { return lines_.TrySend(std::move(line)); }, logger, options);
      done_.Set();
    });
  }
  ~ReaderUnderTest() {
    cancel_();
    thread_.join();
  }
  // The next line, or "<none>" after ten seconds.
  std::string Next() {
    auto line = lines_.Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + 10s);
    return line ? *line : "<none>";
  }
  // Stops the reader; true when it ended within ten seconds.
  bool StopPromptly() {
    cancel_();
    return xsync::Select(xsync::SystemClock(), {&done_}, std::chrono::steady_clock::now() + 10s) == 0;
  }
  size_t Queued() const { return lines_.Size(); }

 private:
  xsync::Chan<std::string> lines_;
  xsync::CancelFunc cancel_;
  xsync::Event done_;
  std::thread thread_;
};

std::string MakeFifo(const testsupport::TempDir& dir, const std::string& name = "p.pipe") {
  std::string path = (dir / name).string();
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// A blocking writer, as the proxy and the plug-ins open their pipes.
class Writer {
 public:
  explicit Writer(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY)) {}
  ~Writer() { Close(); }
  void Write(std::string_view s) { ASSERT_EQ(xfs::WriteAll(fd_, s), 0); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

TEST(PipeReaderTest, ReaderFirstThenWriter) {
  testsupport::TempDir dir("pipe");
  std::string path = MakeFifo(dir);
  ReaderUnderTest reader(xsync::SystemClock(), path);
  Writer w(path);  // returns once the reader has the pipe open
  ASSERT_TRUE(w.ok());
  w.Write("first line\n  \tsecond  \r\n\n");
  EXPECT_EQ(reader.Next(), "first line");
  EXPECT_EQ(reader.Next(), "second");
  EXPECT_EQ(reader.Next(), "");  // an empty line is handed on; its parser refuses it
}

TEST(PipeReaderTest, WriterFirstThenReader) {
  testsupport::TempDir dir("pipe");
  std::string path = MakeFifo(dir);
  std::thread writer([&] {
    Writer w(path);
    w.Write("from a writer that waited\n");
  });
  ReaderUnderTest reader(xsync::SystemClock(), path);
  EXPECT_EQ(reader.Next(), "from a writer that waited");
  writer.join();
}

TEST(PipeReaderTest, SixthReadErrorReopensAndUnfinishedLinesAreDropped) {
  testsupport::TempDir dir("pipe");
  std::string path = MakeFifo(dir);
  xsync::FakeClock clock;
  auto obs = logkit::NewObserver();
  ReaderUnderTest reader(clock, path, obs.logger);
  auto errors = [&] { return obs.logs->FilterMessage("从pipe中读取数据失败").size(); };
  {
    Writer w(path);
    w.Write("one\nunfinished");
  }
  EXPECT_EQ(reader.Next(), "one");
  // Five errors keep the open (the sixth follows at once); the sixth reopens.
  for (size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return errors() == n; })) << n;
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(2s);
  }
  // Reopened: a fresh open waits for the next writer instead of failing.
  Writer again(path);
  again.Write("two\n");
  EXPECT_EQ(reader.Next(), "two");
  EXPECT_EQ(errors(), 6u);
  auto e = obs.logs->FilterMessage("从pipe中读取数据失败");
  ASSERT_NE(e[0].entry.Find("path"), nullptr);
  EXPECT_EQ(e[0].entry.Find("path")->Text(), path);
}

TEST(PipeReaderTest, StopsPromptlyWhereverItWaits) {
  testsupport::TempDir dir("pipe");
  xsync::FakeClock clock;
  {  // no pipe yet: between two opens
    auto obs = logkit::NewObserver();
    ReaderUnderTest reader(clock, (dir / "missing.pipe").string(), obs.logger);
    ASSERT_TRUE(testsupport::WaitFor([&] { return obs.logs->FilterMessage("打开管道文件失败").size() == 1; }));
    EXPECT_TRUE(reader.StopPromptly());
  }
  std::string path = MakeFifo(dir);
  {  // open, no writer yet
    ReaderUnderTest reader(clock, path);
    EXPECT_TRUE(reader.StopPromptly());
  }
  {  // a writer that sends nothing: waiting in the read
    ReaderUnderTest reader(clock, path);
    Writer w(path);
    w.Write("x\n");
    EXPECT_EQ(reader.Next(), "x");
    EXPECT_TRUE(reader.StopPromptly());
  }
}

TEST(PipeReaderTest, MissingPipeIsRetriedUntilItExists) {
  testsupport::TempDir dir("pipe");
  xsync::FakeClock clock;
  auto obs = logkit::NewObserver();
  std::string path = (dir / "late.pipe").string();
  ReaderUnderTest reader(clock, path, obs.logger);
  ASSERT_TRUE(testsupport::WaitFor([&] { return obs.logs->FilterMessage("打开管道文件失败").size() == 1; }));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(2s);
  Writer w(path);
  w.Write("late\n");
  EXPECT_EQ(reader.Next(), "late");
  EXPECT_EQ(obs.logs->FilterMessage("打开管道文件失败").size(), 1u);
}

TEST(PipeReaderTest, OverlongLineIsDroppedAndReadingGoesOn) {
  testsupport::TempDir dir("pipe");
  std::string path = MakeFifo(dir);
  auto obs = logkit::NewObserver();
  PipeOptions options;
  options.max_line = 100;
  ReaderUnderTest reader(xsync::SystemClock(), path, obs.logger, options);
  Writer w(path);
  w.Write(std::string(5000, 'a') + "\nshort\n" + std::string(100, 'b') + "\n");
  EXPECT_EQ(reader.Next(), "short");
  EXPECT_EQ(reader.Next(), std::string(100, 'b'));
  EXPECT_EQ(obs.logs->FilterLevel(logkit::Level::kWarn).size(), 1u);
}

TEST(BatcherTest, FullBatchesTicksQuietSpellsAndTheEnd) {
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  xsync::Chan<int> in(1);
  xsync::Chan<std::vector<int>> out(100);
  std::jthread task([&, ctx = ctx] {
    RunBatcher<int>(ctx, in, 3, 5s, [&](std::vector<int> b) { out.TrySend(std::move(b)); });
  });
  struct CancelFirst {  // destroyed before the task joins
    xsync::CancelFunc cancel;
    ~CancelFirst() { cancel(); }
  } cancel_first{cancel};
  auto next_batch = [&] { return out.Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + 10s); };
  // Waits until the batcher holds everything sent and waits for its tick.
  auto settle = [&] {
    ASSERT_TRUE(testsupport::WaitFor([&] { return in.Size() == 0; }));
    ASSERT_TRUE(clock.AwaitPending(1));
  };
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(in.Send(i, ctx));
  EXPECT_EQ(next_batch(), (std::vector<int>{1, 2, 3}));
  settle();
  // A quiet spell: the held record leaves at the tick without a new record.
  clock.Advance(5s);
  EXPECT_EQ(next_batch(), (std::vector<int>{4}));
  settle();
  clock.Advance(5s);  // nothing held: nothing handed on
  settle();
  ASSERT_TRUE(in.Send(5, ctx));
  settle();
  cancel();
  EXPECT_EQ(next_batch(), (std::vector<int>{5}));  // the end hands on what is held
  task.join();
  EXPECT_EQ(out.Size(), 0u);
}

}  // namespace
}  // namespace loggrips
