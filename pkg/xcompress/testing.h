#pragma once
// Building tar archives in tests, hostile ones included: names and link
// targets are written exactly as given.
//
// Thread safety: plain functions.

#include <string>
#include <vector>

namespace xcompress::testing {

struct TarEntry {
  std::string name;
  char type = '0';   // '0' file, '5' folder, '2' symbolic link, '1' hard link
  std::string data;  // file content
  std::string link;  // link target
  int mode = 0644;
};

// The archive, gzip-compressed unless `gzip` is false.
std::string TarGz(const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace xcompress::testing
