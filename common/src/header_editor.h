#pragma once
// One HTTP header as the site features read and edit it: the request the
// proxy sends to the origin, the origin's response, or the response about to
// go to the client. Features work on this interface, never on the proxy's
// API, so they run unchanged in unit tests (FakeHeaderEditor); the plug-ins
// pass a TsHeaderEditor (ts_header_editor.h) over the transaction's header.
//
// Field operations follow the proxy's MIME semantics: names compare without
// regard to case; "the first field" is the first field of that name.
//
// Thread safety: an editor belongs to one transaction and is used by one
// thread at a time.

#include <optional>
#include <string>
#include <string_view>

namespace cdn_common {

class HeaderEditor {
 public:
  virtual ~HeaderEditor() = default;

  // False when the message does not exist (yet); every getter then gives
  // the empty value and every setter does nothing.
  virtual bool valid() const = 0;
  // Responses: status code (0 when unknown) and its change.
  virtual int status() const = 0;
  virtual void setStatus(int status, std::string_view reason) = 0;
  // Requests: major * 10 + minor version (11 for HTTP/1.1), 0 when unknown.
  virtual int version() const = 0;

  // The values of the first field of that name joined by ",", nullopt when
  // there is no such field.
  virtual std::optional<std::string> fieldValues(std::string_view name) const = 0;
  // The first comma-separated value of the first field of that name, "" when
  // there is none.
  virtual std::string firstValue(std::string_view name) const = 0;
  bool hasField(std::string_view name) const { return fieldValues(name).has_value(); }
  // Gives the first field of that name the one value `value`, appending the
  // field when there is none; later fields of that name stay.
  virtual void setField(std::string_view name, std::string_view value) = 0;
  virtual void appendField(std::string_view name, std::string_view value) = 0;
  // Erases the first field of that name; true when there was one.
  virtual bool eraseField(std::string_view name) = 0;
  // Erases every field of that name; the number erased.
  int eraseAllFields(std::string_view name) {
    int n = 0;
    while (eraseField(name)) ++n;
    return n;
  }
};

}  // namespace cdn_common
