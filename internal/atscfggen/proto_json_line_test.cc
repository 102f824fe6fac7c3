// ProtoJsonLine against protobuf's own JSON printer: every field of the
// records it prints, strings with every code point, and the values the
// reflection walk leaves to protobuf.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "internal/atscfggen/generator.h"
#include "internal/atscfggen/model/testing_populate.h"
#include "internal/atscfggen/model/types.pb.h"

namespace atscfggen {
namespace {

using google::protobuf::Message;

std::string Protobuf(const Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(msg, &out, opts).ok());
  return out;
}

TEST(ProtoJsonLineTest, EveryFieldOfTheRecordsAsProtobufPrintsThem) {
  corvane::v1::Site site;
  testing_model::Populate(&site, 0, 1);
  model::NodeConfig node;
  testing_model::Populate(&node, 0, 2);
  for (const Message* msg : {static_cast<const Message*>(&site), static_cast<const Message*>(&node)}) {
    SCOPED_TRACE(msg->GetTypeName());
    auto fast = ProtoJsonLineByReflection(*msg);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, Protobuf(*msg));
  }
}

TEST(ProtoJsonLineTest, ValuesAtTheirDefaultAndPresentEmptyRecords) {
  corvane::v1::Site site;
  EXPECT_EQ(ProtoJsonLine(site), "{}");
  site.mutable_cache_config();                        // present, empty
  site.mutable_subdomain()->add_data()->set_name("");  // a list element of defaults
  site.set_version(0);
  // An enumeration value without a name is written as its number.
  site.mutable_protocol_config()->set_ty(static_cast<decltype(site.protocol_config().ty())>(77));
  auto fast = ProtoJsonLineByReflection(site);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, Protobuf(site));
}

TEST(ProtoJsonLineTest, StringsAsProtobufEscapesThem) {
  const std::string cases[] = {
      "",
      "plain.example.com",
      "\"quoted\" \\ back",
      std::string("nul\0in", 6),
      "\b\f\n\r\t\x0b\x1f",
      "<a href='x'>&amp;</a>",
      "\x7f",
      "\xc2\x80\xc2\x9f\xc2\xa0",  // C1 controls, then no-break space
      "soft\xc2\xadhyphen",
      "\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa",  // U+200B, U+2028, U+2029, U+202A
      "\xef\xbb\xbf bom",
      "中文 ñ 😀 \xf0\x9d\x85\xb3",  // U+1D173
      "\xf3\xa0\x80\x81",           // U+E0001
      "\x80",                       // invalid UTF-8 from here on
      "a\xff" "b",
      "\xc3",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s);
    corvane::v1::Site site;
    site.set_domain(s);
    site.mutable_subdomain()->add_data()->set_value(s);
    EXPECT_EQ(ProtoJsonLine(site), Protobuf(site));
  }
}

// Every code point in runs of 256: a run is written by reflection exactly
// when protobuf escapes none of it (beyond what xjson escapes alike), and
// then with protobuf's bytes.
TEST(ProtoJsonLineTest, EveryCodePointInRuns) {
  auto utf8 = [](uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  int fast_runs = 0;
  for (uint32_t start = 0x20; start <= 0x10FFFF; start += 256) {
    std::string s;
    for (uint32_t cp = start; cp < start + 256 && cp <= 0x10FFFF; ++cp)
      if (cp < 0xD800 || cp > 0xDFFF) utf8(cp, &s);
    corvane::v1::Site site;
    site.set_domain(s);
    const std::string want = Protobuf(site);
    // What protobuf escapes beyond ", \ and U+2028/U+2029.
    std::string rest = want;
    for (const char* alike : {"\\\"", "\\\\", "\\u2028", "\\u2029"})
      for (size_t at; (at = rest.find(alike)) != std::string::npos;) rest.erase(at, std::string(alike).size());
    const bool escapes = rest.find('\\') != std::string::npos;
    auto fast = ProtoJsonLineByReflection(site);
    EXPECT_EQ(fast.has_value(), !escapes) << "run at U+" << std::hex << start;
    if (fast) {
      ++fast_runs;
      EXPECT_EQ(*fast, want) << "run at U+" << std::hex << start;
    }
  }
  EXPECT_GT(fast_runs, 4000);
}

}  // namespace
}  // namespace atscfggen
