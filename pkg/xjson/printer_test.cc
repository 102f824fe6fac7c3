/*
 * Pins the exact text the JSON printer emits by comparing whole output strings. The first tests
 * chain calls on a printer or call Quote directly, covering layout, escaping and key order. The
 * fixture tests go through MessageToJson instead: a schema is built in a descriptor pool, messages
 * of it are filled by reflection, and much the same data is printed under different ProtoOptions.
 * Since the bytes are compared as a whole, a changed blank, separator or field order fails here.
 */
#include "pkg/xjson/printer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;

// Covers nesting to two levels, the comma between siblings but not after the last one, and empty
// containers that stay on their key's line.
TEST(Printer, IndentedLayout) {
  xjson::Printer p;
  p.BeginObject();
  p.Key("a").Int(-1);
  p.Key("b").BeginArray().String("x").Bool(true).Null().EndArray();
  p.Key("c").BeginObject().EndObject();
  p.Key("d").BeginArray().EndArray();
  // The largest uint64 value does not fit int64 and a double would round it, so this shows that
  // Uint keeps full unsigned precision.
  p.Key("e").BeginObject().Key("f").Uint(18446744073709551615u).EndObject();
  p.EndObject();
  EXPECT_EQ(p.str(),
            "{\n\t\"a\": -1,\n\t\"b\": [\n\t\t\"x\",\n\t\ttrue,\n\t\tnull\n\t],\n\t\"c\": {},\n\t\"d\": [],\n"
            "\t\"e\": {\n\t\t\"f\": 18446744073709551615\n\t}\n}");
}

// With indent off, the blank after the colon disappears along with the line breaks.
TEST(Printer, CompactLayout) {
  xjson::Printer p({.indent = false});
  p.BeginObject().Key("a").BeginArray().Int(1).Int(2).EndArray().Key("b").BeginObject().EndObject().EndObject();
  EXPECT_EQ(p.str(), R"({"a":[1,2],"b":{}})");
}

// A value may be the whole document, with no enclosing object. str() returns a reference into the
// temporary printer, which lives until the end of the full expression, so the result has to be
// compared there and not kept.
TEST(Printer, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(xjson::Printer().BeginArray().EndArray().str(), "[]");
  EXPECT_EQ(xjson::Printer().BeginObject().EndObject().str(), "{}");
  // The lowest int64 has no positive counterpart, so an implementation that negates before
  // formatting would overflow on it.
  EXPECT_EQ(xjson::Printer().Int(INT64_MIN).str(), "-9223372036854775808");
}

// Runs Quote over one input per escaping rule, including inputs that must come back unescaped: the
// slash, DEL (0x7f), multi-byte characters and a genuine U+FFFD, which stays as its three bytes
// while a broken byte becomes the six-character escape.
TEST(Quote, EscapingRules) {
  struct Case {
    // A std::string and not a C string, because one input starts with a NUL byte and needs its
    // explicit length of 6 to survive.
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\s/", false, R"("q\"b\\s/")"},
      {"\n\r\t", false, R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), false, "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", false, R"("<a href=\"x\">&amp;</a>")"},
      {"<a>&", true, R"("\u003ca\u003e\u0026")"},
      {"\xe4\xb8\xad\xe6\x96\x87", false, "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", false, R"("\u2028|\u2029")"},
      {"\xf0\x9f\x98\x80", false, "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", false, "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: each offending byte becomes one replacement character.
      {"a\xffz", false, R"("a\ufffdz")"},
      {"\xc0\xaf", false, R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xe4\xb8", false, R"("\ufffd\ufffd")"},              // truncated
      {"\xf4\x90\x80\x80", false, R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  // The input is streamed into the failure message, since all cases share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(xjson::Quote(c.in, c.html), c.want) << c.in;
}

TEST(Printer, KeysAreEscapedLikeValues) {
  xjson::Printer p({.indent = false, .escape_html = true});
  p.BeginObject().Key("a<b").String("&").EndObject();
  EXPECT_EQ(p.str(), R"({"a\u003cb":"\u0026"})");
}

// The keys are given unsorted so that input order cannot pass by luck. By first byte they are B
// (0x42), _ (0x5f), a (0x61), b (0x62) and é (0xc3), and the nested object shows that sorting
// applies at inner levels too.
TEST(Printer, GenericValueSortsKeysByByte) {
  nlohmann::json v = nlohmann::ordered_json::parse(R"({"b":1,"B":2,"\u00e9":3,"a":{"z":[],"y":{}},"_":null})");
  xjson::Printer p({.indent = false});
  p.Value(v);
  EXPECT_EQ(p.str(), "{\"B\":2,\"_\":null,\"a\":{\"y\":{},\"z\":[]},\"b\":1,\"\xc3\xa9\":3}");
}

// A proto3 schema built at run time so the printer is tested without any
// project schema: fields declared out of number order, every kind of field.
class ProtoPrint : public ::testing::Test {
 protected:
  // Parses the schema from text and registers it. A fatal assertion here makes the test framework
  // skip the test body, so tests can rely on rec_ being set.
  void SetUp() override {
    FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
      name: "xjson_test.proto" package: "xjson.test" syntax: "proto3"
      enum_type { name: "Kind" value { name: "_Kind" number: 0 } value { name: "KindA" number: 1 } }
      message_type {
        name: "Sub"
        field { name: "flag" number: 1 type: TYPE_BOOL label: LABEL_OPTIONAL }
      }
      message_type {
        name: "Rec"
        nested_type {
          name: "CountsEntry"
          options { map_entry: true }
          field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
          field { name: "value" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
        }
        field { name: "upload_speed" number: 2 type: TYPE_UINT64 label: LABEL_OPTIONAL json_name: "uploadSpeed" }
        field { name: "cpu_used" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL json_name: "cpuUsed" }
        field { name: "AutoMinify" number: 3 type: TYPE_STRING label: LABEL_OPTIONAL json_name: "AutoMinify" }
        field { name: "error_log" number: 4 type: TYPE_STRING label: LABEL_REPEATED json_name: "errorLog" }
        field { name: "sub" number: 5 type: TYPE_MESSAGE type_name: ".xjson.test.Sub" label: LABEL_OPTIONAL }
        field { name: "kind" number: 6 type: TYPE_ENUM type_name: ".xjson.test.Kind" label: LABEL_OPTIONAL }
        field { name: "ko" number: 7 type: TYPE_BYTES label: LABEL_OPTIONAL }
        field { name: "counts" number: 8 type: TYPE_MESSAGE type_name: ".xjson.test.Rec.CountsEntry" label: LABEL_REPEATED }
        field { name: "ids" number: 9 type: TYPE_INT64 label: LABEL_REPEATED }
      }
    )pb", &file));
    // BuildFile returns null when the schema is inconsistent, for example when a type_name does
    // not resolve.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    rec_ = pool_.FindMessageTypeByName("xjson.test.Rec");
    ASSERT_NE(rec_, nullptr);
  }

  // The factory keeps ownership of the prototype; the caller owns the fresh message made from it.
  std::unique_ptr<Message> New() { return std::unique_ptr<Message>(factory_.GetPrototype(rec_)->New()); }
  // Gives null for an unknown name, which the reflection setters do not accept, so names must
  // match the schema above exactly.
  const FieldDescriptor* F(const char* name) { return rec_->FindFieldByName(name); }

  // Declaration order matters: the factory uses the pool, and members are destroyed in reverse, so
  // the factory goes first. Messages must be gone before either, which holds because the tests
  // keep them in local variables.
  DescriptorPool pool_;
  DynamicMessageFactory factory_{&pool_};
  const Descriptor* rec_ = nullptr;
};

// An untouched message has everything at zero or absent, yet each field appears. The absent sub is
// expanded to its own zero fields, and the empty map prints as {} while the empty lists print as
// [].
TEST_F(ProtoPrint, PluginFormWritesEveryKeyInDeclarationOrder) {
  auto msg = New();
  std::string out = xjson::MessageToJson(*msg, {}, xjson::PluginProtoOptions());
  EXPECT_EQ(out,
            "{\n\t\"upload_speed\": 0,\n\t\"cpu_used\": 0,\n\t\"AutoMinify\": \"\",\n\t\"error_log\": [],\n"
            "\t\"sub\": {\n\t\t\"flag\": false\n\t},\n\t\"kind\": 0,\n\t\"ko\": \"\",\n\t\"counts\": {},\n"
            "\t\"ids\": []\n}");
}

TEST_F(ProtoPrint, StatusFormLeavesZeroesOutAndQuotes64BitNumbers) {
  xjson::ProtoOptions o{.schema_names = true, .emit_zero_values = false, .int64_as_string = true};
  auto msg = New();
  // With nothing set, leaving out zero values leaves no members, so even the indented layout
  // collapses to an empty object.
  EXPECT_EQ(xjson::MessageToJson(*msg, {}, o), "{}");

  auto r = msg->GetReflection();
  // upload_speed and ids are 64-bit and come out quoted, also inside the list; cpu_used is 32-bit
  // and stays a bare number.
  r->SetUInt64(msg.get(), F("upload_speed"), 1200);
  r->SetInt32(msg.get(), F("cpu_used"), 37);
  r->AddString(msg.get(), F("error_log"), "t1 e1");
  r->AddInt64(msg.get(), F("ids"), 5);
  EXPECT_EQ(xjson::MessageToJson(*msg, {}, o),
            "{\n\t\"upload_speed\": \"1200\",\n\t\"cpu_used\": 37,\n\t\"error_log\": [\n\t\t\"t1 e1\"\n\t],\n"
            "\t\"ids\": [\n\t\t\"5\"\n\t]\n}");

  // The same message under the other preset: names switch to lower camel, while the order is still
  // that of declaration.
  EXPECT_EQ(xjson::MessageToJson(*msg, {.indent = false}, xjson::ProtoJsonOptions()),
            R"({"uploadSpeed":"1200","cpuUsed":37,"errorLog":["t1 e1"],"ids":["5"]})");

  // protobuf's own order: by field number (cpu_used is declared second but
  // numbered first), present fields only.
  xjson::ProtoOptions by_number = xjson::ProtoJsonOptions();
  by_number.number_order = true;
  EXPECT_EQ(xjson::MessageToJson(*msg, {.indent = false}, by_number),
            R"({"cpuUsed":37,"uploadSpeed":"1200","errorLog":["t1 e1"],"ids":["5"]})");
}

TEST_F(ProtoPrint, EnumsBytesAndMaps) {
  auto msg = New();
  auto r = msg->GetReflection();
  r->SetEnumValue(msg.get(), F("kind"), 1);
  // The explicit length keeps the leading NUL. Bytes are printed as base64: 00 ff 10 splits into
  // the 6-bit groups 0, 15, 60 and 16, which give AP8Q.
  r->SetString(msg.get(), F("ko"), std::string("\x00\xff\x10", 3));
  // Entries are added as b, then a, so the expected a, b order can only come from the printer
  // sorting map keys.
  for (auto [k, v] : {std::pair<const char*, int64_t>{"b", 2}, {"a", 1}}) {
    // Reflection treats a map field as a repeated list of entry messages, each with a key and a
    // value field.
    Message* e = r->AddMessage(msg.get(), F("counts"));
    e->GetReflection()->SetString(e, e->GetDescriptor()->FindFieldByName("key"), k);
    e->GetReflection()->SetInt64(e, e->GetDescriptor()->FindFieldByName("value"), v);
  }
  xjson::ProtoOptions o{.emit_zero_values = false};
  EXPECT_EQ(xjson::MessageToJson(*msg, {.indent = false}, o), R"({"kind":1,"ko":"AP8Q","counts":{"a":1,"b":2}})");
  o.enums_as_names = true;
  EXPECT_EQ(xjson::MessageToJson(*msg, {.indent = false}, o), R"({"kind":"KindA","ko":"AP8Q","counts":{"a":1,"b":2}})");
  // Proto3 enumerations are open, so 9 is stored although no name exists for it, and it prints as
  // a number even with enums_as_names on.
  r->SetEnumValue(msg.get(), F("kind"), 9);
  EXPECT_EQ(xjson::MessageToJson(*msg, {.indent = false}, o), R"({"kind":9,"ko":"AP8Q","counts":{"a":1,"b":2}})");
}

}  // namespace
