#pragma once
// The reader of one named pipe: opens it for reading, hands every line
// (trimmed of white space, its line end included) to a sink and keeps going
// through writers that come and go.
//
// The open does not wait for a writer (O_NONBLOCK): the reader then waits in
// poll(2) for data, beside a descriptor that becomes readable when the
// context ends, so a reader waiting for a writer or for the next line ends at
// once on a stop. A writer's blocking open succeeds as soon as the reader has
// the pipe open.
//
// Failures: a path that cannot be opened logs "打开管道文件失败" {path, error}
// and is tried again every `retry` (the pipe is never created here). A read
// error, the end of the pipe when the last writer closed it included, logs
// "从pipe中读取数据失败" {error, path}, drops the unfinished line and waits
// `retry`; the `reopen_after`-th error of one open closes and reopens the
// pipe. A line longer than `max_line` bytes is dropped with a warning.
//
// Thread safety: ReadNamedPipe runs on the task that calls it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"
#include "pkg/xsync/context.h"

namespace loggrips {

struct PipeOptions {
  xsync::Duration retry = std::chrono::seconds(2);
  int reopen_after = 6;
  size_t read_buffer = 4096;
  size_t max_line = 64 * 1024;
};

// Takes one line; false ends the reader (the consumer has gone).
using LineSink = std::function<bool(std::string line)>;

// Reads `path` until `ctx` ends or `sink` returns false.
void ReadNamedPipe(const xsync::Context& ctx, const std::string& path, const LineSink& sink,
                   const logkit::Logger& logger, const PipeOptions& options = {});

// `s` without leading and trailing blanks, tabs, line ends and form feeds.
std::string_view TrimSpace(std::string_view s);

}  // namespace loggrips
