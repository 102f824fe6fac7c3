/*
 * Writes JSON text directly into one string, from single calls, from a nlohmann value or from a
 * protobuf message read through reflection. Printer keeps a stack of open objects and arrays with
 * their member counts, plus a flag for a key that still waits for its value. Values pass through
 * BeforeValue and members through Key, which place commas and line breaks, so callers only have to
 * keep the order: a key before each object member and a matching end for each begin. PrintMessage
 * and PrintScalar call each other to walk nested messages.
 */
#include "pkg/xjson/printer.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace xjson {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one. Surrogates, overlong forms and code points above U+10FFFF are
// invalid, each of their bytes then counting on its own.
size_t Utf8Length(std::string_view s, size_t i) {
  // Past the end this gives 0x100, which lies outside every range tested below, so a sequence cut
  // off by the end of the string fails without a bounds check of its own.
  auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would encode a value under U+0800, which fits in two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte from A0 up would land in the surrogates: ED A0 80 stands for U+D800 and gives 0.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // The second byte starts at 90 to rule out values below U+10000, and after F4 it stops at 8F,
  // which is U+10FFFF.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // Reached by stray continuation bytes, C0, C1 and F5 to FF.
  return 0;
}

void AppendInt(std::string* out, int64_t v) {
  // The longest value, the minimum of int64_t, takes 20 characters with its sign. to_chars writes
  // no terminator, so the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendUint(std::string* out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Turns each three bytes into four characters and pads the last group with '=' to full length.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain, and the missing ones count as zero bits. The single byte "M" (0x4D)
  // gives the indexes 19 and 16 and so "TQ=="; "Ma" gives "TWE=".
  if (i < in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Appends s as a JSON string that is valid UTF-8 whatever bytes come in. ASCII is handled byte by
// byte, the rest one whole sequence at a time.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    // Each invalid byte becomes one replacement character and only that byte is skipped, so valid
    // text right after it is kept.
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Escaped whatever escape_html says, because older JavaScript treats these two as line ends
      // inside string literals.
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(&out, s, escape_html);
  return out;
}

Printer::Printer(Options options) : options_(std::move(options)) {}

// Does nothing in compact mode. Callers pass the number of open containers, so members sit one
// unit deeper than the bracket that holds them.
void Printer::NewLine(size_t depth) {
  if (!options_.indent) return;
  out_.push_back('\n');
  for (size_t i = 0; i < depth; ++i) out_.append(options_.indent_unit);
}

// Has to run once before each value is written. There are three cases: after a key, where Key has
// already placed comma and line break; at the top level, where only one value is allowed; and
// inside an array.
void Printer::BeforeValue() {
  if (key_pending_) {
    key_pending_ = false;
    return;
  }
  if (stack_.empty()) {
    assert(out_.empty() && "a second top-level value");
    return;
  }
  Frame& top = stack_.back();
  assert(!top.object && "an object member needs a key");
  // The count is tested before it is raised, so the first element gets no comma and each later one
  // does.
  if (top.count++ > 0) out_.push_back(',');
  NewLine(stack_.size());
}

// Allowed only directly inside an object and not twice in a row. The member is counted here and
// not in BeforeValue, and the next call has to write its value.
Printer& Printer::Key(std::string_view key) {
  assert(!stack_.empty() && stack_.back().object && !key_pending_);
  Frame& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  NewLine(stack_.size());
  AppendQuoted(&out_, key, options_.escape_html);
  out_.append(options_.indent ? ": " : ":");
  key_pending_ = true;
  return *this;
}

Printer& Printer::BeginObject() {
  // Runs before the push, so the new object counts as an element of the container around it.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

Printer& Printer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

// Shared by both end calls; the kind has to match the innermost open container, and no key may be
// waiting.
void Printer::Close(bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !key_pending_);
  size_t count = stack_.back().count;
  // Popped before the line break, so the closing bracket lines up with the line that opened it. An
  // empty container gets no break and stays {} or [].
  stack_.pop_back();
  if (count > 0) NewLine(stack_.size());
  out_.push_back(object ? '}' : ']');
}

Printer& Printer::EndObject() {
  Close(true);
  return *this;
}

Printer& Printer::EndArray() {
  Close(false);
  return *this;
}

Printer& Printer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(&out_, value, options_.escape_html);
  return *this;
}

Printer& Printer::Int(int64_t value) {
  BeforeValue();
  AppendInt(&out_, value);
  return *this;
}

Printer& Printer::Uint(uint64_t value) {
  BeforeValue();
  AppendUint(&out_, value);
  return *this;
}

Printer& Printer::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

Printer& Printer::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    // JSON has no form for these.
    out_.append("null");
    return *this;
  }
  char buf[32];
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // double: 0.1 stays 0.1 and 1.0 becomes 1. That fits well within 32 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

Printer& Printer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Printer& Printer::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

// Walks the value recursively through the public calls, so commas, indentation and escaping follow
// the same rules as for hand-written output. Binary data, which JSON lacks, becomes a Base64
// string.
Printer& Printer::Value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(value.get<bool>());
    case T::number_integer:
      return Int(value.get<int64_t>());
    case T::number_unsigned:
      return Uint(value.get<uint64_t>());
    case T::number_float:
      return Double(value.get<double>());
    case T::string:
      return String(value.get_ref<const std::string&>());
    case T::binary:
      return String(Base64(std::string_view(reinterpret_cast<const char*>(value.get_binary().data()),
                                            value.get_binary().size())));
    case T::array:
      BeginArray();
      for (const auto& e : value) Value(e);
      return EndArray();
    case T::object: {
      // Sorting pointers gives byte order, whatever order the container uses, without copying the
      // keys.
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& [k, v] : value.items()) keys.push_back(&k);
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      BeginObject();
      for (const std::string* k : keys) {
        Key(*k);
        Value(value.at(*k));
      }
      return EndObject();
    }
  }
  return *this;
}

ProtoOptions PluginProtoOptions() { return ProtoOptions{}; }

// Close to the usual protobuf JSON form: lowerCamelCase names, zero values left out, 64-bit
// integers as strings and enums by name.
ProtoOptions ProtoJsonOptions() {
  return ProtoOptions{
      .schema_names = false, .emit_zero_values = false, .int64_as_string = true, .enums_as_names = true};
}

namespace {

// Repeated fields are asked for their size because HasField may not be called on them. A field
// with explicit presence that was set to 0 counts as present, so it is not zero here.
bool IsZero(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  if (f->is_repeated()) return r->FieldSize(msg, f) == 0;
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return !r->HasField(msg, f);
  // Implicit presence: a scalar is present exactly when it is not zero.
  return !r->HasField(msg, f);
}

// A number without a name in the enum, which open enums may hold, is printed as the number.
void PrintEnum(Printer& p, const EnumValueDescriptor* value, int number, const ProtoOptions& o) {
  if (o.enums_as_names && value != nullptr) {
    p.String(value->name());
  } else {
    p.Int(number);
  }
}

// Prints one value of any type, messages included. An index of 0 or more picks an element of a
// repeated field, and -1 reads a singular one; the reflection getters for the two may not be
// mixed.
void PrintScalar(Printer& p, const Message& msg, const FieldDescriptor* f, int index, const ProtoOptions& o) {
  const Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      p.Int(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      p.Uint(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f);
      // Readers that keep numbers as doubles lose exactness above 2^53: 9007199254740993 would
      // come back as 9007199254740992.
      if (o.int64_as_string) {
        p.String(std::to_string(v));
      } else {
        p.Int(v);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f);
      if (o.int64_as_string) {
        p.String(std::to_string(v));
      } else {
        p.Uint(v);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      p.Bool(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      p.Double(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      p.Double(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reference getters may store the text here and return a reference to it, so it has to
      // live as long as v.
      std::string scratch;
      const std::string& v =
          rep ? r->GetRepeatedStringReference(msg, f, index, &scratch) : r->GetStringReference(msg, f, &scratch);
      // Bytes share the C++ type of strings but need not be UTF-8; String would replace their
      // invalid bytes, so they go out as Base64.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        p.String(Base64(v));
      } else {
        p.String(v);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f);
      PrintEnum(p, f->enum_type()->FindValueByNumber(number), number, o);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      PrintMessage(p, rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f), o);
      break;
  }
}

// Map entries are written as one object, keys in byte order of their text.
void PrintMap(Printer& p, const Message& msg, const FieldDescriptor* f, const ProtoOptions& o) {
  const Reflection* r = msg.GetReflection();
  // Reflection shows a map as a repeated field of entry messages, each with a key and a value
  // field.
  const Descriptor* entry = f->message_type();
  const FieldDescriptor* key_field = entry->map_key();
  const FieldDescriptor* value_field = entry->map_value();
  std::vector<std::pair<std::string, int>> keys;
  int n = r->FieldSize(msg, f);
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(msg, f, i);
    const Reflection* er = e.GetReflection();
    std::string key;
    // JSON keys are strings, so number and bool keys are turned into their text.
    switch (key_field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        key = er->GetString(e, key_field);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        key = std::to_string(er->GetInt32(e, key_field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        key = std::to_string(er->GetInt64(e, key_field));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        key = std::to_string(er->GetUInt32(e, key_field));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        key = std::to_string(er->GetUInt64(e, key_field));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        key = er->GetBool(e, key_field) ? "true" : "false";
        break;
      default:
        break;
    }
    keys.emplace_back(std::move(key), i);
  }
  // Compares text and not numbers: the keys 2, 10 and -1 come out as "-1", "10", "2". The index
  // travels along to find the entry again.
  std::stable_sort(keys.begin(), keys.end());
  p.BeginObject();
  for (const auto& [key, i] : keys) {
    p.Key(key);
    const Message& e = r->GetRepeatedMessage(msg, f, i);
    // The value is a singular field of the entry, hence -1; it may itself be a message.
    PrintScalar(p, e, value_field, -1, o);
  }
  p.EndObject();
}

}  // namespace

// Writes one message as an object and recurses through PrintScalar for its sub-messages.
void PrintMessage(Printer& p, const Message& msg, const ProtoOptions& o) {
  const Descriptor* d = msg.GetDescriptor();
  // The present fields (a set one-of member, a non-zero scalar, a non-empty
  // list, a set sub-record), sorted by number.
  std::vector<const FieldDescriptor*> present;
  // ListFields returns only present fields, so it cannot serve when zero values are wanted. In
  // that case, or without number_order, fields follow their order of declaration.
  const bool by_number = o.number_order && !o.emit_zero_values;
  if (by_number) msg.GetReflection()->ListFields(msg, &present);
  const int count = by_number ? static_cast<int>(present.size()) : d->field_count();
  p.BeginObject();
  for (int i = 0; i < count; ++i) {
    const FieldDescriptor* f = by_number ? present[static_cast<size_t>(i)] : d->field(i);
    // ListFields also returns extensions that are set, so they are dropped here.
    if (f->is_extension()) continue;
    // Only the member that is set stands for a one-of.
    if (f->real_containing_oneof() != nullptr && !msg.GetReflection()->HasField(msg, f)) continue;
    // Makes a difference only on the declaration-order path, since ListFields has already left out
    // absent fields. A proto3 optional field also gets this far when unset, because
    // real_containing_oneof ignores the one-of generated for it.
    if (!o.emit_zero_values && IsZero(msg, f)) continue;
    p.Key(o.schema_names ? f->name() : f->json_name());
    if (f->is_map()) {
      PrintMap(p, msg, f, o);
    } else if (f->is_repeated()) {
      p.BeginArray();
      int n = msg.GetReflection()->FieldSize(msg, f);
      // Indexes start at 0, which tells PrintScalar to use the getters for repeated fields.
      for (int k = 0; k < n; ++k) PrintScalar(p, msg, f, k, o);
      p.EndArray();
    } else {
      // An absent sub-record reads as its empty form through GetMessage.
      PrintScalar(p, msg, f, -1, o);
    }
  }
  p.EndObject();
}

// A new Printer for each call makes the message the single top-level value that BeforeValue
// allows.
std::string MessageToJson(const Message& msg, const Options& options, const ProtoOptions& proto_options) {
  Printer p(options);
  PrintMessage(p, msg, proto_options);
  return p.Take();
}

}  // namespace xjson
