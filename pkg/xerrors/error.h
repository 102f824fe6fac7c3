#pragma once
// Structured error values for the whole agent.
//
// An `Error` is either "no error" (default-constructed, false in a boolean
// context) or a failure carrying an HTTP status `code`, a `reason` (the name of
// a NodeErrorReason value; empty for a foreign, unstructured error), a
// `message`, an optional metadata map and an optional cause. Errors are cheap,
// immutable handles: copies share the same failure. The one mutable part is the
// metadata map, which derived errors share on purpose (see AppendMetadata in
// internal/global): a later "describe" replaces the earlier one along a chain.
// The shared map locks itself, since an error may be logged on one thread while
// the task that made it goes on describing it.
//
// Operations return `Error` or `Result<T>`; exceptions never cross component
// boundaries.
//
// Thread safety: an Error may be read from any thread, and metadata may be
// added to its shared map from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace xerrors {

using Metadata = std::map<std::string, std::string>;

// The metadata map that derived errors share: every access takes its lock,
// and readers get copies, never references into the map.
class SharedMetadata {
 public:
  SharedMetadata() = default;
  explicit SharedMetadata(Metadata initial) : map_(std::move(initial)) {}
  SharedMetadata(const SharedMetadata&) = delete;
  SharedMetadata& operator=(const SharedMetadata&) = delete;

  // Adds `key`, or replaces its value.
  void Set(const std::string& key, std::string value);
  // The value of `key`, or empty when absent.
  std::string Get(const std::string& key) const;
  bool Contains(const std::string& key) const;
  Metadata Snapshot() const;

 private:
  mutable std::mutex mu_;
  Metadata map_;
};

class Error {
 public:
  Error() = default;

  // A structured error: code, reason and message; no metadata, no cause.
  static Error New(int32_t code, std::string reason, std::string message);
  // A foreign (unstructured) error with only a text, like a library or OS
  // failure. Its structured conversion has code 500 and an empty reason.
  static Error Plain(std::string text);
  // A foreign error from errno, "<what>: <strerror(errno_value)>".
  static Error FromErrno(std::string_view what, int errno_value);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  bool structured() const;
  int32_t code() const;
  const std::string& reason() const;
  const std::string& message() const;
  // The shared metadata map, or nullptr when the error has none.
  const std::shared_ptr<SharedMetadata>& metadata() const;
  // A metadata value, or empty when absent.
  std::string Meta(const std::string& key) const;
  const Error& cause() const;

  // A new error with the same code, reason, message and cause, and `metadata`
  // as its (shared) map.
  Error WithMetadataMap(std::shared_ptr<SharedMetadata> metadata) const;
  // The same with a map of its own holding `metadata`.
  Error WithMetadata(Metadata metadata) const;
  // The framework's copy-with-cause: a fresh copy of the metadata and `cause`.
  Error WithCause(Error cause) const;

  // "error: code = %d reason = %s message = %s metadata = %v cause = %v" for a
  // structured error, the text itself for a foreign one.
  std::string ToString() const;
  // What a plain error says; for a structured error the same as ToString().
  std::string Text() const { return ToString(); }

  // Two errors are the same error when code and reason are equal.
  bool Is(const Error& other) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The framework's conversion: a structured error stays itself; a foreign error
// becomes code 500 with an empty reason and its text as message.
Error FromError(const Error& err);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error, or "no error" when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace xerrors
