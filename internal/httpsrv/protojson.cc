#include "internal/httpsrv/protojson.h"

#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace httpsrv {

namespace {

namespace pb = google::protobuf;

const pb::FieldDescriptor* FindField(const pb::Descriptor* type, std::string_view key) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// Messages whose JSON form is not an object of their fields.
bool HasSpecialJsonForm(const pb::Descriptor* type) {
  return type->file()->package() == "google.protobuf";
}

// Walks the JSON events beside the schema and stops at the first field that
// an object names twice. protobuf's own reader keeps the last value of such a
// field silently, so this walk runs first.
class DuplicateFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DuplicateFinder(const pb::Descriptor* root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }

  bool start_object(std::size_t) override {
    frames_.push_back(Frame{true, ChildType(), {}, nullptr});
    return true;
  }
  bool key(string_t& key) override {
    Frame& top = frames_.back();
    top.pending = nullptr;
    if (!top.type) return true;
    const pb::FieldDescriptor* f = FindField(top.type, key);
    if (!f) return true;
    if (!top.seen.insert(f->number()).second) {
      error_ = "duplicate field \"" + f->json_name() + "\" (\"" + f->name() + "\") in " + top.type->full_name();
      return false;
    }
    top.pending = f;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return Value();
  }
  bool start_array(std::size_t) override {
    const pb::Descriptor* element = nullptr;
    if (!frames_.empty() && frames_.back().object && frames_.back().pending &&
        frames_.back().pending->is_repeated() && !frames_.back().pending->is_map()) {
      element = MessageType(frames_.back().pending);
    }
    frames_.push_back(Frame{false, element, {}, nullptr});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return Value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  struct Frame {
    bool object;
    const pb::Descriptor* type;  // null: a value whose keys are not fields
    std::set<int> seen;
    const pb::FieldDescriptor* pending;  // the field whose value comes next
  };

  static const pb::Descriptor* MessageType(const pb::FieldDescriptor* f) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
    const pb::Descriptor* t = f->message_type();
    return HasSpecialJsonForm(t) ? nullptr : t;
  }

  // The message type of an object that starts here.
  const pb::Descriptor* ChildType() const {
    if (frames_.empty()) return HasSpecialJsonForm(root_) ? nullptr : root_;
    const Frame& top = frames_.back();
    if (!top.object) return top.type;  // an element of a repeated message field
    if (!top.pending || top.pending->is_repeated() || top.pending->is_map()) return nullptr;
    return MessageType(top.pending);
  }

  // A value of the pending field is complete.
  bool Value() {
    if (!frames_.empty() && frames_.back().object) frames_.back().pending = nullptr;
    return true;
  }

  const pb::Descriptor* root_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

xerrors::Error CheckJSON(std::string_view json, const pb::Descriptor* type) {
  DuplicateFinder finder(type);
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &finder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) return xerrors::Error::Plain(finder.error().empty() ? "invalid JSON" : finder.error());
  return {};
}

xerrors::Error UnmarshalJSON(std::string_view json, pb::Message* msg) {
  msg->Clear();
  // The parser counts the input in a signed 32-bit int.
  if (json.size() > static_cast<size_t>(INT_MAX)) return xerrors::Error::Plain("json: input too large");
  if (auto err = CheckJSON(json, msg->GetDescriptor()); err) return err;
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), msg, options);
  if (!status.ok()) {
    msg->Clear();
    return xerrors::Error::Plain(std::string(status.message()));
  }
  return {};
}

xerrors::Result<std::string> MarshalJSON(const pb::Message& msg) {
  pb::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = false;
  options.always_print_enums_as_ints = false;
  options.add_whitespace = false;
  std::string out;
  auto status = pb::util::MessageToJsonString(msg, &out, options);
  if (!status.ok()) return xerrors::Error::Plain(std::string(status.message()));
  return out;
}

}  // namespace httpsrv
