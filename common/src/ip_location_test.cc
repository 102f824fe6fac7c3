/*
 * Exercises IpLocation against small database files that IpDbBuilder assembles in memory and the
 * fixture writes to a temporary directory. A typical test builds the bytes, writes them, loads the
 * path with init() or reload(), then checks both the return code and the output of query(). The
 * overload with two strings hands back the stored GB2312 text, while the one taking a Location
 * gives fourteen UTF-8 fields. Further tests break chosen bytes of a good file, or reload while
 * other threads look addresses up. The helpers for conversion, splitting and little-endian reads
 * are checked without a file.
 */
#include "common/src/ip_location.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/src/ip_location_testing.h"

namespace cdn_common {
namespace {

namespace fs = std::filesystem;
using testing::IpDbBuilder;
using testing::toGb2312;
using MainForm = IpDbBuilder::MainForm;
using SecondForm = IpDbBuilder::SecondForm;

// The main text supplies fields 0 to 6 and the second text fields 7 to 13, so latitude 22.54 ends
// up at index 12 and longitude 114.06 at index 13.
const std::string kMainCn = "亚洲|中国|0|CN|0|广东|深圳";
const std::string kSecondCn = "电信|0|0|0|0|22.54|114.06";

class IpLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time from overwriting or
    // deleting each other's files, since several tests reuse names such as ip.dat.
    dir_ = fs::temp_directory_path() /
           ("ip_location_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Runs after the test body has returned, also when an ASSERT ended it early, so the body's local
  // IpLocation objects are already destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, ready for init() or reload(). An existing file of that name is
  // truncated and replaced.
  std::string write(const std::string& name, const std::string& bytes) {
    return IpDbBuilder::writeFile(dir_.string(), name, bytes);
  }

  // Three ranges with a gap between the second and third.
  std::string threeRanges() {
    IpDbBuilder b;
    b.add({IpDbBuilder::ip(1, 0, 0, 0), IpDbBuilder::ip(1, 0, 0, 255), toGb2312("大洋洲|澳大利亚|0|AU|0|0|0"),
           toGb2312("0|0|0|0|0|0|0")});
    b.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 255, 255, 255), toGb2312(kMainCn),
           toGb2312(kSecondCn)});
    b.add({IpDbBuilder::ip(20, 0, 0, 0), IpDbBuilder::ip(20, 0, 255, 255), toGb2312("北美洲|美国|0|US|0|0|0"),
           toGb2312("0|0|0|0|0|0|0")});
    return b.build();
  }

  fs::path dir_;
};

TEST_F(IpLocationTest, NothingLoaded) {
  IpLocation db;
  EXPECT_FALSE(db.initialized());
  std::string main, second;
  EXPECT_EQ(db.query(main, second, "10.0.0.1"), IpLocation::kNotLoaded);
  EXPECT_EQ(db.query(main, second, ""), IpLocation::kEmptyAddress);  // even when nothing is loaded
  Location loc;
  EXPECT_EQ(db.query(loc, "10.0.0.1"), IpLocation::kNotLoaded);
  // After the failure loc holds fourteen empty strings, so indexing it with the Location constants
  // stays within bounds.
  EXPECT_EQ(loc.fields, std::vector<std::string>(14));
}

// init() returns either one of IpLocation's own codes or a plain errno value from a failed system
// call, so callers must expect both kinds.
TEST_F(IpLocationTest, InitErrors) {
  IpLocation db;
  EXPECT_EQ(db.init(""), IpLocation::kEmptyPath);
  EXPECT_EQ(db.init((dir_ / "missing.dat").string()), ENOENT);
  EXPECT_EQ(db.init(write("empty.dat", "")), EINVAL);  // mmap of nothing
  EXPECT_FALSE(db.initialized());
}

TEST_F(IpLocationTest, FullLookupGivesUtf8Fields) {
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", threeRanges())), IpLocation::kOk);
  EXPECT_TRUE(db.initialized());
  Location loc;
  ASSERT_EQ(db.query(loc, "10.20.30.40"), IpLocation::kOk);
  ASSERT_EQ(loc.fields.size(), 14u);
  EXPECT_EQ(loc.fields[Location::kContinent], "亚洲");
  EXPECT_EQ(loc.fields[Location::kCountry], "中国");
  EXPECT_EQ(loc.fields[Location::kCountryCode], "CN");
  EXPECT_EQ(loc.fields[Location::kProvince], "广东");
  EXPECT_EQ(loc.fields[Location::kCity], "深圳");
  EXPECT_EQ(loc.fields[Location::kLatitude], "22.54");
  EXPECT_EQ(loc.fields[Location::kLongitude], "114.06");

  // Range bounds are inclusive.
  EXPECT_EQ(db.query(loc, "1.0.0.0"), IpLocation::kOk);
  EXPECT_EQ(loc.fields[Location::kCountry], "澳大利亚");
  EXPECT_EQ(db.query(loc, "20.0.255.255"), IpLocation::kOk);
  EXPECT_EQ(loc.fields[Location::kCountry], "美国");
}

TEST_F(IpLocationTest, AddressInNoRangeIsNotFound) {
  // Not the first entry's location: that would report Australia for anything unknown.
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", threeRanges())), IpLocation::kOk);
  for (const char* addr : {"0.0.0.1", "5.5.5.5", "15.0.0.0", "20.1.0.0", "255.255.255.255", "::1", "nonsense"}) {
    Location loc;
    EXPECT_EQ(db.query(loc, addr), IpLocation::kNotFound) << addr;
    EXPECT_EQ(loc.fields, std::vector<std::string>(14)) << addr;
  }
}

TEST_F(IpLocationTest, Ipv6IsLookedUpAsAllOnes) {
  IpDbBuilder b;
  b.add({IpDbBuilder::ip(255, 0, 0, 0), IpDbBuilder::ip(255, 255, 255, 255), toGb2312("保留|保留|0|0|0|0|0"),
         toGb2312("0|0|0|0|0|0|0")});
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", b.build())), IpLocation::kOk);
  Location loc;
  ASSERT_EQ(db.query(loc, "2001:db8::1"), IpLocation::kOk);
  EXPECT_EQ(loc.fields[Location::kCountry], "保留");
}

// Ten pairs that between them use all four main forms and all three second forms. The texts stay
// the same apart from the country's number, so a difference in the result points to the form or to
// the wrong range.
TEST_F(IpLocationTest, EveryRecordForm) {
  struct {
    MainForm main;
    SecondForm second;
  } forms[] = {
      {MainForm::kInline, SecondForm::kInline},         {MainForm::kInline, SecondForm::kPointer01},
      {MainForm::kInline, SecondForm::kPointer02},      {MainForm::kPointer01, SecondForm::kInline},
      {MainForm::kPointer01, SecondForm::kPointer02},   {MainForm::kPointer01Sub02, SecondForm::kInline},
      {MainForm::kPointer01Sub02, SecondForm::kPointer01}, {MainForm::kPointer02, SecondForm::kInline},
      {MainForm::kPointer02, SecondForm::kPointer01},   {MainForm::kPointer02, SecondForm::kPointer02},
  };
  IpDbBuilder b;
  for (size_t i = 0; i < std::size(forms); ++i) {
    const int a = static_cast<int>(i) + 1;
    b.add({IpDbBuilder::ip(a, 0, 0, 0), IpDbBuilder::ip(a, 0, 0, 255),
           toGb2312("洲|国" + std::to_string(i) + "|0|C|0|省|市"), toGb2312("isp|0|0|0|0|1.5|2.5"),
           forms[i].main, forms[i].second});
  }
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", b.build())), IpLocation::kOk);
  for (size_t i = 0; i < std::size(forms); ++i) {
    const std::string addr = std::to_string(i + 1) + ".0.0.7";
    std::string main, second;
    ASSERT_EQ(db.query(main, second, addr), IpLocation::kOk) << i;
    // This overload returns the stored bytes unconverted, hence the comparison with GB2312 text.
    // The Location overload below is compared with UTF-8.
    EXPECT_EQ(main, toGb2312("洲|国" + std::to_string(i) + "|0|C|0|省|市")) << i;
    EXPECT_EQ(second, toGb2312("isp|0|0|0|0|1.5|2.5")) << i;
    Location loc;
    ASSERT_EQ(db.query(loc, addr), IpLocation::kOk) << i;
    EXPECT_EQ(loc.fields[Location::kCountry], "国" + std::to_string(i));
    EXPECT_EQ(loc.fields[Location::kLongitude], "2.5");
  }
}

// Seven main fields plus six second fields make 13. A record short of the 14 is rejected as a
// whole and leaves no partly filled Location.
TEST_F(IpLocationTest, ThirteenFieldsIsNoRecord) {
  IpDbBuilder b;
  b.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 0, 0, 255), toGb2312("亚洲|中国|0|CN|0|广东|深圳"),
         toGb2312("0|0|0|0|0|1")});
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", b.build())), IpLocation::kOk);
  Location loc;
  EXPECT_EQ(db.query(loc, "10.0.0.1"), IpLocation::kNoRecord);
  EXPECT_EQ(loc.fields, std::vector<std::string>(14));
}

TEST_F(IpLocationTest, EmptyMainTextIsNoRecord) {
  IpDbBuilder b;
  b.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 0, 0, 255), "", "x"});
  // The same empty main text, but reached through a 0x01 pointer, so that both ways of reading it
  // are held to the same rule.
  b.add({IpDbBuilder::ip(11, 0, 0, 0), IpDbBuilder::ip(11, 0, 0, 255), "", "x", MainForm::kPointer01});
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", b.build())), IpLocation::kOk);
  // Preset values show whether a failed query writes to its outputs.
  std::string main = "keep", second = "keep";
  EXPECT_EQ(db.query(main, second, "10.0.0.1"), IpLocation::kNoRecord);
  EXPECT_EQ(db.query(main, second, "11.0.0.1"), IpLocation::kNoRecord);
  EXPECT_EQ(main, "keep");
}

TEST_F(IpLocationTest, EmptySecondTextLeavesOutputAndAddsOneEmptyField) {
  IpDbBuilder b;
  b.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 0, 0, 255),
         toGb2312("a|b|c|d|e|f|g|h|i|j|k|l|m"), ""});
  IpLocation db;
  ASSERT_EQ(db.init(write("ip.dat", b.build())), IpLocation::kOk);
  std::string main, second = "keep";
  // An empty second text is no error, unlike an empty main text. The caller's string is left as it
  // was, so callers that reuse a string must clear it themselves.
  ASSERT_EQ(db.query(main, second, "10.0.0.1"), IpLocation::kOk);
  EXPECT_EQ(second, "keep");
  Location loc;
  ASSERT_EQ(db.query(loc, "10.0.0.1"), IpLocation::kOk);  // 13 + one empty field
  EXPECT_EQ(loc.fields[13], "");
}

TEST_F(IpLocationTest, InitKeepsALoadedFileUntilDestroy) {
  IpDbBuilder other;
  other.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 255, 255, 255), toGb2312("欧洲|德国|0|DE|0|0|0"),
             toGb2312("0|0|0|0|0|0|0")});
  IpLocation db;
  ASSERT_EQ(db.init(write("a.dat", threeRanges())), IpLocation::kOk);
  // Returns kOk although b.dat is not loaded: once a file is in place, init() does not look at the
  // new path, so even the missing file on the next line succeeds.
  EXPECT_EQ(db.init(write("b.dat", other.build())), IpLocation::kOk);
  EXPECT_EQ(db.init((dir_ / "missing").string()), IpLocation::kOk);
  Location loc;
  ASSERT_EQ(db.query(loc, "10.0.0.1"), IpLocation::kOk);
  EXPECT_EQ(loc.fields[Location::kCountry], "中国");

  db.destroy();
  EXPECT_FALSE(db.initialized());
  EXPECT_EQ(db.query(loc, "10.0.0.1"), IpLocation::kNotLoaded);
  // b.dat has been on disk since the ignored init() above; only after destroy() does its path take
  // effect.
  ASSERT_EQ(db.init((dir_ / "b.dat").string()), IpLocation::kOk);
  ASSERT_EQ(db.query(loc, "10.0.0.1"), IpLocation::kOk);
  EXPECT_EQ(loc.fields[Location::kCountry], "德国");
}

// Unlike init(), reload() replaces a loaded file. When the new one cannot be opened the old one is
// gone too, so a caller must not count on the previous data after an error.
TEST_F(IpLocationTest, ReloadSwapsOrUnloads) {
  IpLocation db;
  ASSERT_EQ(db.reload(write("a.dat", threeRanges())), IpLocation::kOk);
  EXPECT_TRUE(db.initialized());
  EXPECT_EQ(db.reload((dir_ / "missing").string()), ENOENT);
  EXPECT_FALSE(db.initialized());  // as destroy() then init() would leave it
  EXPECT_EQ(db.reload(""), IpLocation::kEmptyPath);
}

TEST_F(IpLocationTest, MalformedFilesAreRefusedOrGiveCorrupt) {
  const std::string good = threeRanges();
  // Returns a copy of the good file with one 32-bit value overwritten, so each case has a single
  // fault and `good` stays intact.
  auto with32 = [&](size_t at, uint32_t v) {
    std::string d = good;
    IpDbBuilder::set32(d, at, v);
    return d;
  };
  // The header is two 32-bit offsets, to the first and to the last index entry. Entries take 7
  // bytes, a 4-byte address and a 3-byte record offset, so with three ranges last is first + 14.
  const uint32_t first = IpLocation::getLong4(reinterpret_cast<const unsigned char*>(good.data()));
  const uint32_t last = IpLocation::getLong4(reinterpret_cast<const unsigned char*>(good.data()) + 4);

  // These faults show in the header and file size alone, so init() can refuse them. For example,
  // last - 1 leaves a distance of 13, which is no multiple of 7, and dropping one byte leaves the
  // last entry 6 bytes long.
  struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"short header", good.substr(0, 6)},
      {"last past end", with32(4, static_cast<uint32_t>(good.size()))},
      {"first past last", with32(0, last + 7)},
      {"index not whole entries", with32(4, last - 1)},
      {"index into header", with32(0, 1)},
      {"index cut short", good.substr(0, good.size() - 1)},
  };
  for (auto& c : refused) {
    IpLocation db;
    EXPECT_EQ(db.init(write("bad.dat", c.bytes)), IpLocation::kCorrupt) << c.name;
    EXPECT_FALSE(db.initialized()) << c.name;
  }

  // A record offset beyond the file.
  std::string bad_record = good;
  // Skips entry 0 (7 bytes) and the address of entry 1 (4 bytes) to reach its record offset. The
  // bytes ff ff 7f read as 0x7fffff, far beyond this small file. init() does not follow record
  // offsets, so the fault appears at lookup.
  const size_t entry1 = first + 7 + 4;
  bad_record[entry1] = '\xff';
  bad_record[entry1 + 1] = '\xff';
  bad_record[entry1 + 2] = '\x7f';
  IpLocation db;
  ASSERT_EQ(db.init(write("bad_record.dat", bad_record)), IpLocation::kOk);
  std::string main, second;
  EXPECT_EQ(db.query(main, second, "10.0.0.1"), IpLocation::kCorrupt);
  EXPECT_EQ(db.query(main, second, "1.0.0.1"), IpLocation::kOk);  // the rest of the file still answers

  // A text pointer beyond the file, and a text without its terminating zero.
  IpDbBuilder b;
  b.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 0, 0, 255), "m", "s", MainForm::kPointer02});
  std::string pointer = b.build();
  // Layout: header, text "m", record (u32 last, 0x02, u24 -> "m", "s"); aim the pointer past the end.
  const size_t rec = 8 + 2;
  // Guards the hand-computed position: "m" and its zero fill bytes 8 and 9, the record starts at
  // 10, and its 0x02 follows the 4-byte last address. The patched pointer then reads 0x00ffff.
  ASSERT_EQ(pointer[rec + 4], '\x02');
  pointer[rec + 5] = '\xff';
  pointer[rec + 6] = '\xff';
  pointer[rec + 7] = '\x00';
  IpLocation db2;
  ASSERT_EQ(db2.init(write("pointer.dat", pointer)), IpLocation::kOk);
  EXPECT_EQ(db2.query(main, second, "10.0.0.1"), IpLocation::kCorrupt);
}

TEST_F(IpLocationTest, UnterminatedTextAtTheEndIsCorrupt) {
  // Hand-made: header, one entry, record whose inline text runs to the end.
  std::string d(8, '\0');
  // Both offsets are 8, so the index is one entry at bytes 8 to 14, and its record follows
  // directly at 15.
  IpDbBuilder::set32(d, 0, 8);
  IpDbBuilder::set32(d, 4, 8);
  IpDbBuilder::put32(d, IpDbBuilder::ip(10, 0, 0, 0));
  IpDbBuilder::put24(d, 15);
  IpDbBuilder::put32(d, IpDbBuilder::ip(10, 0, 0, 255));
  d += "abc";  // no zero
  IpLocation db;
  ASSERT_EQ(db.init(write("unterminated.dat", d)), IpLocation::kOk);
  std::string main, second;
  EXPECT_EQ(db.query(main, second, "10.0.0.1"), IpLocation::kCorrupt);
}

// Four threads query while this one swaps the file. An unmapped page under a lookup would crash
// the test, and mixed-up data would be counted in `bad`.
TEST_F(IpLocationTest, ReloadNeverPullsTheMappingFromUnderALookup) {
  IpDbBuilder other;
  other.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 255, 255, 255), toGb2312("欧洲|德国|0|DE|0|0|0"),
             toGb2312("0|0|0|0|0|0|0")});
  const std::string a = write("a.dat", threeRanges());
  const std::string b = write("b.dat", other.build());
  IpLocation db;
  ASSERT_EQ(db.init(a), IpLocation::kOk);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Location loc;
        const int rc = db.query(loc, "10.1.1.1");
        const std::string& country = loc.fields[Location::kCountry];
        // A successful lookup must name one of the two countries. The one failure allowed is
        // kNotLoaded, which readers can meet between destroy() and init().
        if (rc == IpLocation::kOk ? (country != "中国" && country != "德国") : rc != IpLocation::kNotLoaded) {
          bad.fetch_add(1);
        }
        lookups.fetch_add(1);
      }
    });
  }
  // Even turns load b and odd turns a. Every tenth turn also goes through destroy() and init(),
  // and the last turn, 199, leaves a loaded.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(db.reload(i % 2 == 0 ? b : a), IpLocation::kOk);
    if (i % 10 == 0) {
      db.destroy();
      ASSERT_EQ(db.init(a), IpLocation::kOk);
    }
  }
  // Let the readers see the last file at least once before stopping them.
  const int seen = lookups.load();
  while (lookups.load() < seen + 100) std::this_thread::yield();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(IpLocationConvertTest, Gb2312ToUtf8) {
  std::string out;
  EXPECT_EQ(IpLocation::gb2312ToUtf8(out, toGb2312("中国")), 0);
  EXPECT_EQ(out, "中国");
  // Stops quietly at the first invalid sequence.
  EXPECT_EQ(IpLocation::gb2312ToUtf8(out, toGb2312("中") + "\xff\xff" + toGb2312("国")), 0);
  EXPECT_EQ(out, "中");
  // At most 255 bytes of output: 85 three-byte characters, never half of one.
  std::string many;
  // 100 characters would need 300 bytes of UTF-8, so the output limit is reached.
  for (int i = 0; i < 100; ++i) many += toGb2312("中");
  EXPECT_EQ(IpLocation::gb2312ToUtf8(out, many), 0);
  EXPECT_EQ(out.size(), 255u);
  EXPECT_EQ(out.substr(0, 3), "中");

  char buf[16];
  EXPECT_EQ(IpLocation::convert("no-such-charset", "utf-8", "x", 1, buf, sizeof buf), 1);
  const std::string gb = toGb2312("国");
  EXPECT_EQ(IpLocation::convert("gb2312", "utf-8", gb.data(), gb.size(), buf, sizeof buf), 0);
  // The comparison needs a zero-terminated string, so convert() has to end its output within buf.
  EXPECT_STREQ(buf, "国");
}

// n separators give n + 1 fields, so "a|b|" yields a trailing empty field and "" yields one empty
// field. Each character of seps separates on its own.
TEST(IpLocationSplitTest, Fields) {
  struct {
    std::string text;
    std::string seps;
    std::vector<std::string> want;
  } cases[] = {
      {"a|b|", "|", {"a", "b", ""}},
      {"", "|", {""}},
      {"a|b;c", "|;", {"a", "b", "c"}},
      {"||", "|", {"", "", ""}},
      {"abc", "|", {"abc"}},
  };
  for (const auto& c : cases) {
    // The preset element shows that split() appends and does not clear its output.
    std::vector<std::string> out{"kept"};
    split(out, c.text, c.seps);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.text;
  }
}

TEST(IpLocationReadersTest, LittleEndian) {
  const unsigned char bytes[] = {0x04, 0x03, 0x02, 0x01};
  // The lowest byte comes first: 04 03 02 01 reads as 0x01020304. getLong3 takes three bytes and
  // leaves the fourth out.
  EXPECT_EQ(IpLocation::getLong4(bytes), 0x01020304u);
  EXPECT_EQ(IpLocation::getLong3(bytes), 0x020304u);
}

TEST(IpLocationInstanceTest, OnePerProcess) {
  EXPECT_EQ(&IpLocation::getInstance(), &IpLocation::getInstance());
}

}  // namespace
}  // namespace cdn_common
