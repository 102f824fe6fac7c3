// ProtoJsonLine: a record in protobuf's JSON form on one line.
//
// protobuf's own printer (util::MessageToJsonString) encodes the record,
// resolves every type anew and walks the encoded bytes; a render pass prints
// thousands of sites that way. xjson's protocol-buffer mapping writes the
// same bytes by reflection, for the shapes the records here have:
//   - the fields that are set, in field-number order (the order of the
//     encoded record), under their lower-camel names;
//   - 64-bit integers as quoted decimals, enumerations by value name (a
//     number without a name as a number), sub-records as objects, lists as
//     arrays;
//   - strings whose characters the two printers escape alike.
// Anything else (maps, bytes, floating point, well-known types, a string
// that protobuf escapes differently from xjson or that is not valid UTF-8)
// goes to protobuf's printer for the whole record, so the output never
// depends on which path wrote it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/atscfggen/generator.h"
#include "pkg/xjson/printer.h"

namespace atscfggen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Code points from U+00A0 up that protobuf's printer writes as \u escapes
// (U+2028 and U+2029 are left out: xjson escapes them the same way).
bool ProtobufEscapes(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0xAD, 0xAD},       {0x600, 0x603},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x17B4, 0x17B5},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x206A, 0x206F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// The code point of the valid UTF-8 sequence at s[i] and its length, or a
// length of 0 when the bytes there are not one (overlong forms, surrogates
// and values above U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) -> uint32_t { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80 && b(k) < 0x100; };
  const uint32_t c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    *cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return *cp >= 0x800 && (*cp < 0xD800 || *cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    *cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return *cp >= 0x10000 && *cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// Whether xjson (without HTML escapes) writes `s` exactly as protobuf's
// printer does.
bool EscapedAlike(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // protobuf: \b, \f, \u003c, \u003e, \u007f; xjson: \u0008, \u000c, raw.
      if (c == 0x08 || c == 0x0C || c == '<' || c == '>' || c == 0x7F) return false;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, &cp);
    // C1 controls (U+0080 to U+009F) are escaped by protobuf only.
    if (n == 0 || cp < 0xA0 || ProtobufEscapes(cp)) return false;
    i += n;
  }
  return true;
}

bool IsWellKnown(const Descriptor* d) { return d->file()->name().starts_with("google/protobuf/"); }

bool PrintsAlike(const Message& msg);

// Whether xjson writes value `index` of `f` (the single value when index < 0)
// exactly as protobuf's printer does.
bool ValuePrintsAlike(const Message& msg, const FieldDescriptor* f, int index) {
  const Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() == FieldDescriptor::TYPE_BYTES) return false;
      std::string scratch;
      return EscapedAlike(rep ? r->GetRepeatedStringReference(msg, f, index, &scratch)
                              : r->GetStringReference(msg, f, &scratch));
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      // google.protobuf.NullValue is written as null.
      return !f->enum_type()->file()->name().starts_with("google/protobuf/");
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return PrintsAlike(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return false;
    default:
      return true;
  }
}

// Whether xjson's protocol-buffer mapping writes `msg` byte for byte as
// protobuf's printer does: no maps, bytes, floating-point values, well-known
// types or texts that the two escape differently.
bool PrintsAlike(const Message& msg) {
  if (IsWellKnown(msg.GetDescriptor())) return false;
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_map() || f->is_extension()) return false;
    if (!f->is_repeated()) {
      if (!ValuePrintsAlike(msg, f, -1)) return false;
      continue;
    }
    const int n = r->FieldSize(msg, f);
    for (int i = 0; i < n; ++i)
      if (!ValuePrintsAlike(msg, f, i)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProtoJsonLineByReflection(const google::protobuf::Message& msg) {
  if (!PrintsAlike(msg)) return std::nullopt;
  xjson::ProtoOptions options = xjson::ProtoJsonOptions();
  options.number_order = true;
  return xjson::MessageToJson(msg, {.indent = false}, options);
}

std::string ProtoJsonLine(const google::protobuf::Message& msg) {
  if (auto fast = ProtoJsonLineByReflection(msg)) return std::move(*fast);
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(msg, &out, opts).ok()) return "{}";
  return out;
}

}  // namespace atscfggen
