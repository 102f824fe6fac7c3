/*
 * Ties a uniquely named folder on disk to an object's lifetime, and copies whole files in binary
 * mode, so their bytes pass unchanged.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(const std::string& prefix, const fs::path& base) {
  std::string tmpl = (base / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so tmpl must be writable and holds the real folder name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload leaves a failed removal unreported; an exception leaving a destructor
  // would end the test process.
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting lets callers compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path MemoryBackedTempBase() {
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  // Creating entries in a folder takes both write and search permission.
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
  return fs::temp_directory_path();
}

}  // namespace testsupport
