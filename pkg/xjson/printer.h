#pragma once
// The project's one JSON printer. Every file or body whose bytes are fixed
// (the plug-ins' JSON files, the node status and heartbeat) is written with
// it; reading JSON is nlohmann-json's job.
//
// Layout: with `indent` every member and element stands on its own line,
// indented by one `indent_unit` per level, "key": value with one blank after
// the colon; empty containers are written `{}` and `[]`. Without `indent` the
// output is compact. Object members come in the order the caller writes them;
// `Value` (a generic nlohmann value) writes object keys in byte order.
//
// Strings: `"` and `\` are escaped, \n \r \t as such, any other character
// below U+0020 as \u00xx (lower-case hex), U+2028 and U+2029 as \u2028 and
// \u2029, every byte that is not part of valid UTF-8 as \ufffd; with
// `escape_html` also <, > and & as \u003c, \u003e and \u0026.
//
// A Printer is a single-threaded builder; distinct printers are independent.
// Misuse (a value where a key is due, unbalanced containers) is a programming
// error and is caught by assertions in the test build.

#include <google/protobuf/message.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace xjson {

struct Options {
  bool indent = true;
  std::string indent_unit = "\t";
  bool escape_html = false;
};

class Printer {
 public:
  explicit Printer(Options options = {});

  Printer& BeginObject();
  Printer& EndObject();
  Printer& BeginArray();
  Printer& EndArray();
  Printer& Key(std::string_view key);

  Printer& String(std::string_view value);
  Printer& Int(int64_t value);
  Printer& Uint(uint64_t value);
  Printer& Bool(bool value);
  Printer& Double(double value);
  Printer& Null();
  // A generic value; object keys are written in byte order.
  Printer& Value(const nlohmann::json& value);

  // Writes a list of strings as one array.
  Printer& Strings(const std::vector<std::string>& values);

  const Options& options() const { return options_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    size_t count;
  };
  void BeforeValue();
  void NewLine(size_t depth);
  void Close(bool object);

  Options options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool key_pending_ = false;
};

// Appends `s` quoted and escaped by the rules above.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html);
std::string Quote(std::string_view s, bool escape_html = false);

// How a protocol-buffer message is written by reflection. Fields come in
// declaration order.
struct ProtoOptions {
  // The schema's field names ("upload_speed", "AutoMinify"); otherwise the
  // lower-camel JSON names.
  bool schema_names = true;
  // Write every field, also at its zero value; otherwise a scalar at its zero
  // value, an empty list and an absent sub-record are left out.
  bool emit_zero_values = true;
  // 64-bit integers as quoted decimal strings instead of numbers.
  bool int64_as_string = false;
  // Enumerations by value name (a number without a name stays a number)
  // instead of by number.
  bool enums_as_names = false;
  // With emit_zero_values off: the present fields in field-number order (the
  // order of protobuf's own JSON printer) instead of declaration order.
  bool number_order = false;
};

// The plug-in files' form: schema names, every key, numbers as numbers.
ProtoOptions PluginProtoOptions();
// The protocol-buffer JSON mapping (lower-camel names, zero values left out,
// 64-bit integers as strings, enumerations by name), e.g. for one-line
// copies of records with Options{.indent = false}.
ProtoOptions ProtoJsonOptions();

// Writes `msg` as one object. With emit_zero_values an absent sub-record is
// written as an object of zero values, so a reader that requires every key
// finds them. Map fields are written as objects with keys in byte order.
void PrintMessage(Printer& printer, const google::protobuf::Message& msg, const ProtoOptions& proto_options);

std::string MessageToJson(const google::protobuf::Message& msg, const Options& options,
                          const ProtoOptions& proto_options);

}  // namespace xjson
