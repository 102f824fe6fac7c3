/*
 * Scans a file for a line through one descriptor and writes the line at the end only when the scan
 * finds no match.
 */
#include "internal/fennick/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/xfs/xfs.h"
#include "pkg/xstrings/xstrings.h"

namespace fennick::file {

namespace {

std::string Trim(std::string_view s) { return xstrings::SplitSpaceN(s, 1).front(); }

}  // namespace

xerrors::Result<bool> AppendIFExists(const std::string& path, const std::string& line) {
  xfs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return xfs::PathError("open", path, errno);
  const std::string want = Trim(line);

  // Lines are compared whole, however long they are.
  std::string current;
  // A line may span two reads; `current` carries its first part over to the next buffer.
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return xfs::PathError("read", path, errno);
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        current += buf[i];
        continue;
      }
      if (Trim(current) == want) return false;
      current.clear();
    }
  }
  // A last line without a newline is not compared in the loop. Lines appended here end that way,
  // so a repeated call finds its own line at this check.
  if (!current.empty() && Trim(current) == want) return false;

  if (::lseek(fd.get(), 0, SEEK_END) < 0) return xfs::PathError("seek", path, errno);
  if (int err = xfs::WriteAll(fd.get(), "\n" + want)) return xfs::PathError("write", path, err);
  return true;
}

}  // namespace fennick::file
