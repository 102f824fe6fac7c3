#pragma once
// A temporary folder for one test, removed with everything in it when the
// object goes, and whole-file reading and writing for the files tests put
// there.
//
// Thread safety: a TempDir is a plain value owned by one test.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  // A new folder "<prefix>.XXXXXX" under the system's temporary folder.
  explicit TempDir(const std::string& prefix = "test");
  // The same under `base` instead of the system's temporary folder.
  TempDir(const std::string& prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder, sorted (to check that no stray file
  // is left behind).
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path path_;
};

// The whole file, empty when it cannot be read.
std::string ReadText(const std::filesystem::path& p);
// Replaces the file's content with `text`.
void WriteText(const std::filesystem::path& p, const std::string& text);

// A memory-backed folder (/dev/shm) when the machine has one, else the
// system's temporary folder: for tests whose programs sync every write and
// that lose nothing when only a process dies.
std::filesystem::path MemoryBackedTempBase();

}  // namespace testsupport
