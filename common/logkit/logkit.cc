/*
 * Turns log calls into one-line JSON records and sends them to a rotating file, optionally a
 * console, to hooks and, for tests, to a list in memory. A Logger is a handle on a State that is
 * not changed once shared; Named, With and the hook setters copy the State and keep its Core,
 * which holds level, clock, encoder and output. Write builds an Entry, encodes it, passes it to
 * the output, the hooks and the observer in that order, and only then ends a panic or fatal call.
 * The process-wide logger sits in one slot behind a mutex.
 */
#include "common/logkit/logkit.h"

#include <filesystem>
#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/logkit/rotating_writer.h"

namespace logkit {

// ---------------------------------------------------------------------------
// Levels

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  // A value that matches no case, such as a cast integer, is named INFO.
  return "INFO";
}

// Ignores case and takes empty text as info, but trims nothing: "WARN" is accepted, " warn" and
// "warning" are errors.
xerrors::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes above 0x7F.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty() || lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "dpanic") return Level::kDPanic;
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  // The error shows the text as it was given, escaped so that control characters cannot break up
  // the message.
  std::string quoted = "\"";
  AppendJsonEscaped(quoted, text);
  quoted += '"';
  return xerrors::Error::Plain("unrecognized level: " + quoted);
}

// ---------------------------------------------------------------------------
// JSON

namespace {

// Source paths reach the compiler relative to the build folder when the
// compiler cache rewrites them (so objects are the same in every checkout);
// the caller is logged with its full path, so resolve those against the build
// folder this library was compiled in. Absolute paths are kept as they are.
std::string SourcePath(const char* file) {
#ifdef CORVANE_BUILD_DIR
  if (file[0] != '/') {
    // Works on the text of the path alone, without touching the disk: "../common/a.cc" against
    // "/w/build" gives "/w/common/a.cc".
    return std::filesystem::path(CORVANE_BUILD_DIR).append(file).lexically_normal().string();
  }
#endif
  return file;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  // b does not check its index while cont does, so the code below calls cont on a position before
  // it reads that position with b.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes; a
  // lone continuation byte (0x80 to 0xBF) matches no range and ends at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // After 0xF0, a second byte below 0x90 would encode a value that fits in three bytes; after
    // 0xF4, one above 0x8F would pass U+10FFFF, the last code point.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendJsonEscaped(out, s);
  out += '"';
}

// JSON has no literal for NaN or the infinities, so they are written as strings to keep the record
// parsable.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

// Picks the JSON form from the type held in the variant. A new alternative needs a branch here:
// without one it writes nothing, leaving a key with no value.
void AppendValue(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            AppendQuoted(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, RawJson>) {
          // Inserted unquoted and unchecked, so the text must already be valid JSON; empty text
          // becomes null, since nothing after the colon would spoil the whole record.
          out += x.text.empty() ? "null" : x.text;
        } else if constexpr (std::is_same_v<T, StackTrace>) {
          AppendQuoted(out, x.text);
        }
      },
      v);
}

// Returns one line per frame, innermost first, leaving out the first `skip` frames; at most 64
// frames are captured, so a deeper stack loses its outermost ones.
std::string CaptureStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the bare addresses are then used.
    std::string line = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": demangle the function name.
    auto open = line.find('(');
    // The search starts at the parenthesis so that a plus sign in the binary's path, as in
    // "libstdc++", is not taken for the offset.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // For "app(_Z3foov+0x1f)" open is 3 and plus is 11, so the 7 characters between them are
    // demangled to "foo()". In "app(+0x1f)" plus equals open + 1: there is no name, and the line
    // stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // A name that is not a mangled C++ one, such as that of a C function, gives a nonzero status
      // and is kept.
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem + line.substr(plus);
      std::free(dem);
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  // The strings live in the same block as the pointer array, so this one free releases them all.
  std::free(symbols);
  return out;
}

}  // namespace

// Appends s without surrounding quotes, which the caller adds. Valid UTF-8 is copied unchanged, so
// the result is valid JSON text for any input bytes.
void AppendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      // One replacement per invalid byte. Moving on by a single byte lets a valid character right
      // after it still be recognised.
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
}

// ---------------------------------------------------------------------------
// Fields

std::string Field::Text() const {
  // Strings and stack traces come back as they are, without quotes or escapes; other values come
  // back in their JSON form, for example ["a","b"] for a list.
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* st = std::get_if<StackTrace>(&value)) return st->text;
  std::string out;
  AppendValue(out, value);
  return out;
}

Field String(std::string key, std::string_view value) { return Field{std::move(key), std::string(value)}; }
Field Strings(std::string key, std::vector<std::string> values) { return Field{std::move(key), std::move(values)}; }
Field Float(std::string key, double value) { return Field{std::move(key), value}; }
Field Bool(std::string key, bool value) { return Field{std::move(key), value}; }
// Logged as a number of seconds: 1500 ms becomes 1.5.
Field Duration(std::string key, std::chrono::nanoseconds value) {
  return Field{std::move(key), static_cast<double>(value.count()) / 1e9};
}
Field Time(std::string key, xsync::WallTime value) { return Field{std::move(key), FormatTime(value)}; }
Field Error(const xerrors::Error& err) { return NamedError("error", err); }
Field NamedError(std::string key, const xerrors::Error& err) {
  // No error gives a field with an empty value, which AppendValue renders as null, rather than an
  // empty string.
  if (!err) return Field{std::move(key), std::monostate{}};
  return Field{std::move(key), err.ToString()};
}
Field Json(std::string key, std::string json) { return Field{std::move(key), RawJson{std::move(json)}}; }
// Skipping 2 drops the frames of CaptureStack and of this function, so the trace starts at the
// caller, provided neither was inlined.
Field Stack() { return Field{"Stacktrace", StackTrace{CaptureStack(2)}}; }

// Returns the first match, or null. Write puts the logger's own fields first, so they win over a
// field of the same key given in the call. The pointer refers into this entry and must not outlive
// it.
const Field* Entry::Find(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Time

namespace {

std::tm LocalTm(xsync::WallTime t, int* ms) {
  // floor rather than a truncating cast keeps the milliseconds within 0 to 999 before 1970 too: -1
  // ms gives second -1 and 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  *ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // Fills the caller's tm, unlike localtime with its shared buffer, so several threads can format
  // times at once.
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// Local time with milliseconds and no zone, such as "2023-03-28 03:27:02.005"; tm_year counts from
// 1900 and tm_mon from 0, hence the additions.
std::string FormatTime(xsync::WallTime t) {
  int ms = 0;
  std::tm tm = LocalTm(t, &ms);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Local time in whole seconds; the milliseconds are computed but not written.
std::string FormatRfc3339(xsync::WallTime t) {
  int ms = 0;
  std::tm tm = LocalTm(t, &ms);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before the division so that hours and minutes both come out positive:
    // -12600 s gives 3 and 30, written "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

// Holds no state, so one instance can serve all loggers that share a Core. Logger name, caller and
// stack trace are left out when empty; the result has no newline, which the sinks add. Repeated
// field keys are not merged.
class JsonEncoder final : public Encoder {
 public:
  std::string Encode(const Entry& e) const override {
    std::string out;
    out.reserve(128 + e.message.size());
    out += "{\"Level\":\"";
    out += LevelName(e.level);
    out += "\",\"Time\":\"";
    out += FormatTime(e.time);
    out += '"';
    if (!e.logger_name.empty()) {
      out += ",\"logger\":";
      AppendQuoted(out, e.logger_name);
    }
    if (!e.caller.file.empty()) {
      out += ",\"caller\":";
      AppendQuoted(out, fmt::format("{}:{}", e.caller.file, e.caller.line));
    }
    out += ",\"Msg\":";
    AppendQuoted(out, e.message);
    for (const auto& f : e.fields) {
      // Traces are not written among the fields: the one Write moved into the entry's stacktrace
      // has its own key at the end.
      if (f.skip() || std::holds_alternative<StackTrace>(f.value)) continue;
      out += ',';
      AppendQuoted(out, f.key);
      out += ':';
      AppendValue(out, f.value);
    }
    if (!e.stacktrace.empty()) {
      out += ",\"Stacktrace\":";
      AppendQuoted(out, e.stacktrace);
    }
    out += '}';
    return out;
  }
};

}  // namespace

std::unique_ptr<Encoder> NewCoder() { return std::make_unique<JsonEncoder>(); }

// ---------------------------------------------------------------------------
// Outputs

namespace {

// spdlog sink over the rotating file: writes the line as it is, unbuffered.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::unique_ptr<RotatingWriter> w) : w_(std::move(w)) {}

 protected:
  // base_sink calls this with its mutex held, so lines from several threads do not mix. The
  // payload is used directly, without spdlog's formatter, and the newline is joined to it so that
  // both go out in one Write.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    // Standard error is used because logging the failure would come back to this sink. The caller
    // of the logger is not told.
    if (auto err = w_->Write(line); err) {
      std::fprintf(stderr, "write error: %s\n", err.ToString().c_str());
    }
  }
  void flush_() override { w_->Sync(); }

 private:
  std::unique_ptr<RotatingWriter> w_;
};

// spdlog sink that hands each line to a function (standard output, tests).
class FuncSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FuncSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    // The view points into a local string, so the function must copy the line if it wants to keep
    // it.
    fn_(line);
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> fn_;
};

void WriteStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed per line because stdout is fully buffered when it is a pipe or a file, and lines would
  // otherwise appear late.
  std::fflush(stdout);
}

}  // namespace

// Appends under the same mutex that the readers of ObservedLogs take, so loggers on several
// threads can record into one list while a test reads it.
class ObserverSink {
 public:
  static void Add(ObservedLogs& logs, Entry e, std::string json) {
    std::lock_guard l(logs.mu_);
    logs.entries_.push_back({std::move(e), std::move(json)});
  }
};

// What every logger derived from one BuildLogger/NewObserver shares.
struct Core {
  // The lowest level that is written; Enabled compares against it.
  Level level = Level::kInfo;
  bool add_caller = false;
  // Not owned and must outlive the loggers; null means the system clock.
  xsync::Clock* clock = nullptr;
  std::unique_ptr<Encoder> encoder = NewCoder();
  std::shared_ptr<spdlog::logger> out;       // null for observers
  std::shared_ptr<ObservedLogs> observed;    // null for file loggers
};

// What differs between loggers derived from one another. It is copied before each change, so a
// logger already in use on another thread never sees its State change.
struct Logger::State {
  std::shared_ptr<const Core> core;
  std::string name;
  std::vector<Field> fields;
  std::vector<Hook> hooks;
  // When set, runs instead of ending the process on a fatal entry.
  std::function<void()> fatal_hook;
};

// Lets the free functions below turn a State they have filled into a Logger.
struct LoggerAccess {
  using State = Logger::State;
  static Logger Make(std::shared_ptr<const State> s) { return Logger(std::move(s)); }
};

Logger::Logger() = default;

// A logger without a State is never enabled, so it drops its entries; panic and fatal calls on it
// still take effect through Terminate.
bool Logger::Enabled(Level level) const { return s_ && s_->core && level >= s_->core->level; }

Logger Logger::Named(std::string_view name) const {
  if (!s_ || name.empty()) return *this;
  auto s = std::make_shared<State>(*s_);
  // Names nest with dots: "a" followed by Named("b") gives "a.b".
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return Logger(std::move(s));
}

// Adds after the fields already there; an equal key is kept twice, not replaced.
Logger Logger::With(std::vector<Field> fields) const {
  if (!s_ || fields.empty()) return *this;
  auto s = std::make_shared<State>(*s_);
  for (auto& f : fields) s->fields.push_back(std::move(f));
  return Logger(std::move(s));
}

// Hooks run in the order they were added. An empty one is ignored here, since calling it in Write
// would throw.
Logger Logger::WithHook(Hook hook) const {
  if (!s_ || !hook) return *this;
  auto s = std::make_shared<State>(*s_);
  s->hooks.push_back(std::move(hook));
  return Logger(std::move(s));
}

Logger Logger::WithFatalHook(std::function<void()> hook) const {
  if (!s_) return *this;
  auto s = std::make_shared<State>(*s_);
  // There is one fatal hook, so this replaces the former; an empty function brings back the exit
  // of the process.
  s->fatal_hook = std::move(hook);
  return Logger(std::move(s));
}

void Logger::Write(Level level, std::string_view message, const std::source_location& where,
                   std::vector<Field> fields) const {
  if (!Enabled(level)) {
    // The level only silences the output: a disabled panic still throws and a disabled fatal still
    // ends the process. This relies on kPanic and kFatal being the highest levels.
    if (level >= Level::kPanic) Terminate(level, message);
    return;
  }
  const Core& core = *s_->core;
  Entry e;
  e.level = level;
  e.time = (core.clock ? *core.clock : xsync::SystemClock()).WallNow();
  e.logger_name = s_->name;
  e.message = std::string(message);
  if (core.add_caller) {
    e.caller.file = SourcePath(where.file_name());
    e.caller.line = where.line();
  }
  e.fields.reserve(s_->fields.size() + fields.size());
  // Copied, because the State is shared with other loggers; the fields of the call belong to it
  // alone and are moved.
  for (const auto& f : s_->fields) e.fields.push_back(f);
  for (auto& f : fields) {
    // A trace leaves the field list for its own member; with several in one call the last one
    // stays.
    if (auto* st = std::get_if<StackTrace>(&f.value)) {
      e.stacktrace = st->text;
      continue;
    }
    e.fields.push_back(std::move(f));
  }
  std::string line = core.encoder->Encode(e);
  // Sent at info whatever the entry's level: filtering is already done and the real level is in
  // the JSON. The string view overload takes the line as plain text, so braces in it are not
  // format placeholders.
  if (core.out) core.out->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  for (const auto& hook : s_->hooks) {
    // Hooks run on the logging thread. What they throw stops here, so it neither reaches the code
    // that logged nor keeps later hooks, the observer or the panic and fatal steps from running.
    try {
      hook(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "log hook failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "log hook failed\n");
    }
  }
  if (core.observed) ObserverSink::Add(*core.observed, e, std::move(line));

  // Comes after all outputs, so the entry is recorded before the exception leaves. kDPanic is
  // logged without any such effect.
  if (level == Level::kPanic) throw PanicError(std::string(message));
  if (level == Level::kFatal) {
    Sync();
    if (s_->fatal_hook) {
      s_->fatal_hook();
      // With a hook that returns, a fatal call returns to its caller as well.
      return;
    }
    // _Exit runs no destructors or exit handlers and need not flush C streams, so it is done by
    // hand.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// The ending of a panic or fatal call whose entry was not enabled. Any level but kPanic is treated
// as fatal, so callers must pass only those two; the State may be null here.
void Logger::Terminate(Level level, std::string_view message) const {
  if (level == Level::kPanic) throw PanicError(std::string(message));
  if (s_ && s_->fatal_hook) {
    s_->fatal_hook();
    return;
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

void Logger::Sync() const {
  if (s_ && s_->core && s_->core->out) s_->core->out->flush();
}

// ---------------------------------------------------------------------------
// Building

Option WithSkipCaller(int skip) {
  return [skip](Options& o) { o.skip_caller = skip; };
}
Option WithClock(xsync::Clock& clock) {
  // Keeps the address only: the clock must outlive the loggers built with it.
  return [&clock](Options& o) { o.clock = &clock; };
}
Option WithDiagnostic(std::function<void(std::string_view)> fn) {
  return [fn = std::move(fn)](Options& o) { o.diagnostic = fn; };
}
Option WithConsole(std::function<void(std::string_view)> fn) {
  return [fn = std::move(fn)](Options& o) { o.console = fn; };
}

namespace {

// The plain diagnostic log: standard error, local date and time in front.
void WriteDiagnostic(std::string_view line) {
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, line);
  // One write for the whole line, so that other output to standard error does not land inside it.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

// Fails only when the writer cannot be opened; an unknown level falls back to info with a
// diagnostic. Options apply in order, so a later one overrides an earlier one of its kind, and
// empty ones are skipped.
xerrors::Result<Logger> BuildLogger(const Config& config, const std::vector<Option>& options) {
  Options opts;
  for (const auto& o : options) {
    if (o) o(opts);
  }

  RotatingWriterOptions wo;
  wo.path = config.path;
  // Zero or less means 100 MiB. The product is taken in 64 bits because 2048 MiB is 2147483648
  // bytes, one more than a 32-bit int holds.
  wo.max_bytes = (config.size_mb > 0 ? config.size_mb : 100) * int64_t{1024 * 1024};
  wo.max_age_days = std::max(config.max_age, 0);
  wo.compress = config.compress;
  wo.clock = opts.clock;
  auto writer = RotatingWriter::Open(std::move(wo));
  if (!writer.ok()) return writer.error();

  std::vector<spdlog::sink_ptr> sinks;
  if (config.is_print_console) {
    sinks.push_back(std::make_shared<FuncSink>(opts.console ? opts.console : WriteStdout));
  }
  sinks.push_back(std::make_shared<RotatingSink>(std::move(*writer)));
  auto out = std::make_shared<spdlog::logger>("logkit", sinks.begin(), sinks.end());
  // Opens spdlog's own filter fully, leaving Enabled as the one place that decides.
  out->set_level(spdlog::level::trace);

  Level level = Level::kInfo;
  auto parsed = ParseLevel(config.level);
  if (parsed.ok()) {
    level = *parsed;
  } else {
    // Goes to the diagnostic function because the logger being built does not exist yet.
    std::string line = fmt::format("解析日志等级错误 {} level {} 默认等级 {}", parsed.error().ToString(),
                                   config.level, "info");
    (opts.diagnostic ? opts.diagnostic : WriteDiagnostic)(line);
  }

  auto core = std::make_shared<Core>();
  core->level = level;
  core->add_caller = config.print_caller;
  core->clock = opts.clock;
  core->out = std::move(out);
  auto s = std::make_shared<LoggerAccess::State>();
  s->core = std::move(core);
  return LoggerAccess::Make(std::move(s));
}

// ---------------------------------------------------------------------------
// Process-wide default

namespace {
// Guards the logger in GlobalSlot; hold it for every access to that slot.
std::mutex g_mu;
Logger& GlobalSlot() {
  static Logger* g = new Logger();  // never destroyed: loggers outlive static teardown
  return *g;
}
}  // namespace

// Returns a copy, so the caller keeps a working logger even if the slot is replaced right after,
// but does not see the replacement.
Logger L() {
  std::lock_guard l(g_mu);
  return GlobalSlot();
}

// The returned function puts the previous logger back over whatever is in the slot by then, so
// nested replacements must be undone in reverse order.
std::function<void()> ReplaceGlobals(Logger logger) {
  std::lock_guard l(g_mu);
  Logger prev = GlobalSlot();
  GlobalSlot() = std::move(logger);
  return [prev]() {
    std::lock_guard g(g_mu);
    GlobalSlot() = prev;
  };
}

// ---------------------------------------------------------------------------
// Tests

size_t ObservedLogs::Len() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

std::vector<ObservedLogs::Observed> ObservedLogs::All() const {
  std::lock_guard l(mu_);
  return entries_;
}

std::vector<ObservedLogs::Observed> ObservedLogs::TakeAll() {
  std::lock_guard l(mu_);
  std::vector<Observed> out;
  // Taken and emptied under one lock, so an entry recorded meanwhile lands either in this batch or
  // in the next.
  out.swap(entries_);
  return out;
}

std::vector<ObservedLogs::Observed> ObservedLogs::FilterMessage(std::string_view message) const {
  std::lock_guard l(mu_);
  std::vector<Observed> out;
  for (const auto& o : entries_) {
    if (o.entry.message == message) out.push_back(o);
  }
  return out;
}

// Matches this exact level, not the levels above it.
std::vector<ObservedLogs::Observed> ObservedLogs::FilterLevel(Level level) const {
  std::lock_guard l(mu_);
  std::vector<Observed> out;
  for (const auto& o : entries_) {
    if (o.entry.level == level) out.push_back(o);
  }
  return out;
}

// Builds a logger with no file or console output, whose enabled entries go to the returned list.
// The level filter applies here too, so lower entries are not recorded.
Observer NewObserver(Level level, xsync::Clock* clock) {
  auto core = std::make_shared<Core>();
  core->level = level;
  core->add_caller = true;
  core->clock = clock;
  core->observed = std::make_shared<ObservedLogs>();
  // Taken before core is moved into the State below, after which it is null.
  auto logs = core->observed;
  auto s = std::make_shared<LoggerAccess::State>();
  s->core = std::move(core);
  return Observer{LoggerAccess::Make(std::move(s)), std::move(logs)};
}

}  // namespace logkit
