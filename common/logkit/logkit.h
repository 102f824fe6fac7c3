#pragma once
// logkit: the agent's structured, levelled logger.
//
// Every component logs through a `Logger`: a message plus named fields
// ("error", "domain", "id", ...). Entries are written as one JSON object per
// line, keys in this order: "Level", "Time", "logger" (named loggers only),
// "caller" (when enabled), "Msg", the fields, "Stacktrace" (when attached).
// `BuildLogger` makes the agent's logger from a `Config`: a size-rotated file
// and optionally standard output, each entry written to standard output first.
//
//   logkit::Logger log = logkit::L().Named("atsop").With(logkit::String("SERVER", "ATSOP"));
//   log.Error("reload failed", logkit::Error(err), logkit::String("domain", host));
//   log.Infof("reloaded {} files", n);
//
// Hooks (`WithHook`) see every entry the logger writes; the wiring uses one to
// publish error entries on the event bus, so this library does not depend on
// the bus. `NewObserver` gives tests a logger whose entries they can inspect.
//
// A default-constructed Logger writes nothing. The process-wide default logger
// (`L()`) writes nothing until `ReplaceGlobals` installs the agent's logger.
//
// Panic entries throw `logkit::PanicError` after writing; Fatal entries flush
// and end the process with exit status 1 (or run the fatal hook, see
// `WithFatalHook`, which tests use). Both do so even when their level is not
// written, as with a logger that writes nothing.
//
// Thread safety: a Logger is an immutable handle; every member may be called
// from any thread, and copies are cheap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"

namespace logkit {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level);
// Parses a level name in any letter case; the empty text is info.
xerrors::Result<Level> ParseLevel(std::string_view text);

// ---------------------------------------------------------------------------
// Fields

// Wrapped JSON text that is written as is (for pre-encoded objects).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// Marks the entry's "Stacktrace" (written last, under that key).
struct StackTrace {
  std::string text;
  bool operator==(const StackTrace&) const = default;
};

// One named value of an entry. A field holding std::monostate is skipped (a
// nil error, for instance).
struct Field {
  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                             std::vector<std::string>, RawJson, StackTrace>;
  std::string key;
  Value value;

  bool skip() const { return std::holds_alternative<std::monostate>(value); }
  // The value as plain text: strings unquoted, everything else as its JSON.
  std::string Text() const;
};

Field String(std::string key, std::string_view value);
Field Strings(std::string key, std::vector<std::string> values);
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Field Int(std::string key, T value) {
  if constexpr (std::is_signed_v<T>) {
    return Field{std::move(key), static_cast<int64_t>(value)};
  } else {
    return Field{std::move(key), static_cast<uint64_t>(value)};
  }
}
Field Float(std::string key, double value);
Field Bool(std::string key, bool value);
// Written as seconds with a fraction (1.5 for 1500 ms).
Field Duration(std::string key, std::chrono::nanoseconds value);
// Written as local time, "2006-01-02 15:04:05.000".
Field Time(std::string key, xsync::WallTime value);
// "error": err.ToString(); skipped when err holds no error.
Field Error(const xerrors::Error& err);
Field NamedError(std::string key, const xerrors::Error& err);
// A value that is already JSON (an object, a number...).
Field Json(std::string key, std::string json);
// Attaches the current call stack as the entry's "Stacktrace".
Field Stack();

// ---------------------------------------------------------------------------
// Entries

struct Caller {
  std::string file;  // full source path
  uint32_t line = 0;
};

// What a hook or an observer sees of one entry.
struct Entry {
  Level level = Level::kInfo;
  xsync::WallTime time;
  std::string logger_name;     // empty when unnamed
  std::string message;
  Caller caller;               // file empty when the caller is not recorded
  std::vector<Field> fields;   // the logger's own fields first, then the call's
  std::string stacktrace;      // empty when none attached

  // The first field with `key`, or nullptr.
  const Field* Find(std::string_view key) const;
};

// The entry encoder: one JSON object, no trailing newline.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual std::string Encode(const Entry& entry) const = 0;
};
std::unique_ptr<Encoder> NewCoder();

// Local "2006-01-02 15:04:05.000" as used by "Time".
std::string FormatTime(xsync::WallTime t);
// RFC 3339 with seconds and the local zone ("Z" or "+08:00").
std::string FormatRfc3339(xsync::WallTime t);

// Escapes `s` as the inside of a JSON string (invalid UTF-8 becomes U+FFFD).
void AppendJsonEscaped(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Logger

// A message with the position of the call that logs it.
struct Msg {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// A fmt format string with the position of the call that logs it.
template <typename... Args>
struct FormatMsg {
  template <typename S>
  consteval FormatMsg(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

// Thrown by Panic entries after they are written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Hook = std::function<void(const Entry&)>;


class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  bool Enabled(Level level) const;

  // A child whose name is this one's and `name` joined with ".".
  Logger Named(std::string_view name) const;
  // A child that adds `fields` to every entry.
  Logger With(std::vector<Field> fields) const;
  template <typename... F>
  Logger With(Field first, F&&... rest) const {
    std::vector<Field> v;
    v.reserve(1 + sizeof...(rest));
    v.push_back(std::move(first));
    (v.push_back(std::forward<F>(rest)), ...);
    return With(std::move(v));
  }
  // A child that also calls `hook` for every entry it (or its children)
  // writes, after the entry is written. Hooks must not block for long.
  Logger WithHook(Hook hook) const;
  // A child whose Fatal entries call `hook` instead of ending the process.
  Logger WithFatalHook(std::function<void()> hook) const;

  template <typename... F>
  void Debug(Msg msg, F&&... fields) const { Log(Level::kDebug, msg, std::forward<F>(fields)...); }
  template <typename... F>
  void Info(Msg msg, F&&... fields) const { Log(Level::kInfo, msg, std::forward<F>(fields)...); }
  template <typename... F>
  void Warn(Msg msg, F&&... fields) const { Log(Level::kWarn, msg, std::forward<F>(fields)...); }
  template <typename... F>
  void Error(Msg msg, F&&... fields) const { Log(Level::kError, msg, std::forward<F>(fields)...); }
  template <typename... F>
  void DPanic(Msg msg, F&&... fields) const { Log(Level::kDPanic, msg, std::forward<F>(fields)...); }
  // Writes, then throws PanicError(message).
  template <typename... F>
  void Panic(Msg msg, F&&... fields) const { Log(Level::kPanic, msg, std::forward<F>(fields)...); }
  // Writes, flushes, then ends the process with status 1 (see WithFatalHook).
  template <typename... F>
  void Fatal(Msg msg, F&&... fields) const { Log(Level::kFatal, msg, std::forward<F>(fields)...); }

  template <typename... Args>
  void Debugf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::kDebug, f.where, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::kInfo, f.where, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::kWarn, f.where, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::kError, f.where, f.fmt, std::forward<Args>(args)...);
  }

  // Writes one entry.
  void Write(Level level, std::string_view message, const std::source_location& where,
             std::vector<Field> fields) const;

  // Flushes the outputs.
  void Sync() const;

 private:
  friend struct LoggerAccess;
  template <typename... F>
  void Log(Level level, const Msg& msg, F&&... fields) const {
    if (!Enabled(level)) {
      if (level >= Level::kPanic) Terminate(level, msg.text);
      return;
    }
    std::vector<Field> v;
    v.reserve(sizeof...(fields));
    (v.push_back(std::forward<F>(fields)), ...);
    Write(level, msg.text, msg.where, std::move(v));
  }
  template <typename... Args>
  void Logf(Level level, const std::source_location& where, fmt::format_string<Args...> f,
            Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<Args>(args)...), where, {});
  }
  // Panic and Fatal end the task or the process even when their level is not
  // written (a logger that writes nothing included); a fatal hook replaces
  // the exit.
  void Terminate(Level level, std::string_view message) const;

  struct State;
  explicit Logger(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

// ---------------------------------------------------------------------------
// Building

// What the logger is built from (the `log` table of the configuration file).
struct Config {
  std::string level;            // debug..fatal in any case; empty = info
  std::string path;             // the log file
  int32_t size_mb = 0;          // rotation size; 0 = 100
  int32_t max_age = 0;          // days a rotated file is kept; 0 = forever
  bool compress = false;        // gzip rotated files
  bool is_print_console = false;  // also write every entry to standard output
  bool print_caller = false;    // add "caller"
};

// Building options, applied in the order given.
struct Options {
  int skip_caller = 3;
  // Clock of the entries' time and of rotated file names; null = system.
  xsync::Clock* clock = nullptr;
  // Where the plain diagnostic line of a bad level goes; null = standard
  // error with the local date and time in front.
  std::function<void(std::string_view)> diagnostic;
  // Replaces standard output for the console copy (tests).
  std::function<void(std::string_view)> console;
};
using Option = std::function<void(Options&)>;

// The caller's position is the call site of the logging call itself, which is
// what the agent asks for (skip 0); the value is kept for callers that set it.
Option WithSkipCaller(int skip);
Option WithClock(xsync::Clock& clock);
Option WithDiagnostic(std::function<void(std::string_view)> fn);
Option WithConsole(std::function<void(std::string_view)> fn);

// Builds a logger that writes to the size-rotated file `config.path` (and
// standard output when asked). Fails only when the file cannot be opened.
xerrors::Result<Logger> BuildLogger(const Config& config, const std::vector<Option>& options = {});

// ---------------------------------------------------------------------------
// Process-wide default

// The process-wide logger (a copy of the handle).
Logger L();
// Installs `logger` as the process-wide one; returns a function that puts the
// previous one back.
std::function<void()> ReplaceGlobals(Logger logger);

// ---------------------------------------------------------------------------
// Tests

// Entries captured by an observer logger.
class ObservedLogs {
 public:
  struct Observed {
    Entry entry;
    std::string json;  // the encoded line, as the file would hold it
  };
  size_t Len() const;
  std::vector<Observed> All() const;
  std::vector<Observed> TakeAll();
  std::vector<Observed> FilterMessage(std::string_view message) const;
  std::vector<Observed> FilterLevel(Level level) const;

 private:
  friend class ObserverSink;
  mutable std::mutex mu_;
  std::vector<Observed> entries_;
};

struct Observer {
  Logger logger;
  std::shared_ptr<ObservedLogs> logs;
};
// A logger at `level` (and above) that records entries in memory, with the
// caller recorded and time from `clock` (null = system).
Observer NewObserver(Level level = Level::kDebug, xsync::Clock* clock = nullptr);

}  // namespace logkit
