/*
 * Finds the mounted file system that holds a file and works out how full it is.
 * FindPartForContainPath reads the mount table, has ParseMounts split it, lets
 * FindMountForContainPath choose an entry and asks statvfs about that mount point. Paths are
 * compared as text, both sides first brought by Folder to a form that ends in a slash.
 */
#include "sysInfo/disk/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "pkg/xfs/xfs.h"

namespace sysinfo::disk {
namespace {

// The first digit may be at most 3, so the value fits one byte: "\040" gives 0 * 64 + 4 * 8 + 0 =
// 32, a space. A backslash without three such digits after it is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](size_t k, char hi) { return s[k] >= '0' && s[k] <= hi; };
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Clean form with a "/" appended.
std::string Folder(const std::string& path) {
  std::string clean = xfs::Clean(path);
  if (clean.empty() || clean.back() != '/') clean += '/';
  return clean;
}

// Counts slashes in Folder's form: "/" is 1 and "/data/" is 2, which leaves 0 free to mean that no
// mount was found.
int Depth(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '/';
  return n;
}

}  // namespace

xerrors::Result<std::vector<Mount>> ParseMounts(const std::string& text) {
  std::vector<Mount> out;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty() || f[0][0] == '#') continue;
    if (f.size() < 4) return xerrors::Error::Plain("mount table line " + std::to_string(number) + ": too few fields");
    // Decoding comes after the split into words, so an escaped space stays inside its field.
    Mount m{Unescape(f[0]), Unescape(f[1]), f[2], f[3], 0, 0};
    if (f.size() > 4) m.dump = std::atoi(f[4].c_str());
    if (f.size() > 5) m.pass = std::atoi(f[5].c_str());
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<Mount, bool> FindMountForContainPath(const std::vector<Mount>& mounts, const std::string& path) {
  // Drops what follows the last slash: "/data" is looked up as "/", but "/data/" as "/data/".
  const auto slash = path.find_last_of('/');
  const std::string target = Folder(slash == std::string::npos ? "" : path.substr(0, slash + 1));
  Mount chosen;
  int depth = 0;
  for (const auto& m : mounts) {
    const std::string point = Folder(m.mountPoint);
    // The closing slash on both sides keeps a mount at "/dat" from claiming "/data/x".
    if (target.rfind(point, 0) != 0) continue;
    if (const int d = Depth(point); d > depth) {
      depth = d;
      chosen = m;
    }
  }
  return {chosen, depth > 0};
}

xerrors::Result<Usage> FindPartForContainPath(const std::string& path, const std::string& root) {
  const std::string table = root + "/proc/mounts";
  std::ifstream in(table);
  if (!in) return xerrors::Error::FromErrno("open " + table, errno);
  std::stringstream text;
  text << in.rdbuf();
  auto mounts = ParseMounts(text.str());
  if (!mounts.ok()) return mounts.error();
  auto [mount, found] = FindMountForContainPath(*mounts, path);
  if (!found) return xerrors::Error::Plain("[path: \"" + path + "\"]: 为查询到该文件的挂在设备");
  struct statvfs st {};
  if (statvfs(mount.mountPoint.c_str(), &st) != 0) return xerrors::Error::FromErrno("statvfs " + mount.mountPoint, errno);
  Usage u;
  u.path = mount.mountPoint;
  u.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bavail leaves out the blocks reserved for root, while used is counted from f_bfree, so used
  // + free can be less than total. With 100 blocks, 20 free and 15 available, used is 80 and the
  // percentage is 80 / 95, about 84.2.
  u.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  u.used = (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * st.f_frsize;
  const uint64_t usable = u.used + u.free;
  u.usedPercent = usable == 0 ? 0 : static_cast<double>(u.used) / static_cast<double>(usable) * 100;
  return u;
}

}  // namespace sysinfo::disk
