/*
 * Finds the location texts of an IPv4 address by binary search in a memory-mapped file and turns
 * them into UTF-8 fields. Loading maps and checks the file first, then publishes it through an
 * atomic shared pointer. A lookup copies that pointer once and works on its copy to the end, so it
 * needs no lock and its memory cannot be unmapped under it. Writers take a mutex among themselves.
 * File reads in a lookup go through Reader, which refuses offsets outside the mapping.
 */
#include "common/src/ip_location.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace cdn_common {

// Owns one mapped file and unmaps it on destruction. Copying is forbidden because two owners would
// unmap the same memory twice.
struct IpLocation::Mapping {
  const unsigned char* base = nullptr;
  size_t size = 0;
  uint32_t first = 0;  // offset of the first index entry
  uint32_t last = 0;   // offset of the last index entry
  uint32_t count = 0;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != nullptr) munmap(const_cast<unsigned char*>(base), size);
  }
};

namespace {

constexpr size_t kIndexEntrySize = 7;
// Output limit in bytes for one converted text. Chinese characters in GB2312 take three bytes each
// in UTF-8, so 85 of them fit.
constexpr size_t kConvertedMax = 255;

// Serialises init/destroy/reload; lookups never take it.
std::mutex& writerMutex() {
  static std::mutex mu;
  return mu;
}

// Bounds-checked view of one mapping.
class Reader {
 public:
  explicit Reader(const IpLocation::Mapping& m) : m_(m) {}

  // Subtracts instead of adding, so a large offset cannot wrap round. With size 100, offset 97 and
  // len 4, only 3 bytes remain and the answer is false.
  bool has(uint64_t offset, uint64_t len) const { return offset <= m_.size && len <= m_.size - offset; }
  bool u32(uint64_t offset, uint32_t* out) const {
    if (!has(offset, 4)) return false;
    *out = IpLocation::getLong4(m_.base + offset);
    return true;
  }
  bool u24(uint64_t offset, uint32_t* out) const {
    if (!has(offset, 3)) return false;
    *out = IpLocation::getLong3(m_.base + offset);
    return true;
  }
  bool byte(uint64_t offset, unsigned char* out) const {
    if (!has(offset, 1)) return false;
    *out = m_.base[offset];
    return true;
  }
  // The zero-terminated text at `offset`; false when it runs off the file.
  bool text(uint64_t offset, std::string_view* out) const {
    if (offset >= m_.size) return false;
    // The search stops at the end of the mapping. The resulting view points into the mapped file,
    // so it is valid only while the caller holds its snapshot.
    const void* nul = std::memchr(m_.base + offset, 0, m_.size - offset);
    if (nul == nullptr) return false;
    *out = std::string_view(reinterpret_cast<const char*>(m_.base + offset),
                            static_cast<const unsigned char*>(nul) - (m_.base + offset));
    return true;
  }
  // Area rule: 0x01/0x02 and a u24 offset point elsewhere, else the text is inline.
  bool area(uint64_t offset, std::string_view* out) const {
    unsigned char mode;
    if (!byte(offset, &mode)) return false;
    // The target of the redirect is read as plain text, so redirects are not followed any further.
    // For inline text the byte just read is its first character, hence the unchanged offset below.
    if (mode == 0x01 || mode == 0x02) {
      uint32_t at;
      return u24(offset + 1, &at) && text(at, out);
    }
    return text(offset, out);
  }

 private:
  const IpLocation::Mapping& m_;
};

// Returns 0, a negative code of this class or a positive errno, so the caller can tell them apart.
// out is set only on success.
int mapFile(const std::string& path, std::shared_ptr<const IpLocation::Mapping>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed, so the descriptor is not kept.
  const int map_err = errno;
  ::close(fd);
  if (base == MAP_FAILED) return map_err;

  auto m = std::make_shared<IpLocation::Mapping>();
  m->base = static_cast<const unsigned char*>(base);
  m->size = static_cast<size_t>(st.st_size);
  Reader r(*m);
  // The index must start behind the 8-byte header, span whole 7-byte steps and have its last entry
  // inside the file; together these bound every entry between. Record offsets are checked only
  // when a lookup follows them.
  if (!r.u32(0, &m->first) || !r.u32(4, &m->last) || m->first > m->last || m->first < 8 ||
      (m->last - m->first) % kIndexEntrySize != 0 || !r.has(m->last, kIndexEntrySize)) {
    return IpLocation::kCorrupt;  // m unmaps on the way out
  }
  // Both ends are entries, hence the + 1: first 8 and last 22 give 14 / 7 + 1 = 3.
  m->count = static_cast<uint32_t>((m->last - m->first) / kIndexEntrySize + 1);
  *out = std::move(m);
  return IpLocation::kOk;
}

// Converter from GB2312 to UTF-8 kept per thread: iconv descriptors are not
// shareable between threads, and opening one per text costs more than the
// conversion itself.
class Gb2312Converter {
 public:
  Gb2312Converter() : cd_(iconv_open("utf-8", "gb2312")) {}
  ~Gb2312Converter() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts with an open descriptor into out (at most outlen bytes); returns the
// number of bytes written. Stops quietly at the first bad or incomplete
// sequence or when the next character no longer fits.
size_t convertWith(iconv_t cd, const char* in, size_t inlen, char* out, size_t outlen) {
  // The descriptor is reused, and an earlier conversion may have stopped partway, so its state
  // must not leak into this text.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char* inp = const_cast<char*>(in);
  char* outp = out;
  size_t inleft = inlen;
  size_t outleft = outlen;
  // The result is ignored on purpose: whatever was converted before a stop counts, and outleft
  // tells how much. With outlen 255 and outleft 249, 6 bytes were written.
  iconv(cd, &inp, &inleft, &outp, &outleft);
  return outlen - outleft;
}

}  // namespace

uint32_t IpLocation::getLong4(const unsigned char* p) {
  // Built byte by byte, so neither alignment nor the host's byte order matters; 7-byte entries are
  // often unaligned. The casts come before the shifts because a top byte of 0x80 or more would
  // otherwise reach the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t IpLocation::getLong3(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

void split(std::vector<std::string>& out, std::string text, const std::string& separators) {
  if (separators.empty()) {
    out.push_back(std::move(text));
    return;
  }
  // Every separator acts as the main one.
  size_t start = 0;
  // Empty pieces are kept, since fields are later found by position: "a||b" gives a, "" and b.
  for (size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) != std::string::npos) {
      out.emplace_back(text, start, i - start);
      start = i + 1;
    }
  }
  out.emplace_back(text, start);
}

IpLocation& IpLocation::getInstance() {
  static IpLocation instance;
  return instance;
}

IpLocation::IpLocation() = default;
IpLocation::~IpLocation() = default;

bool IpLocation::initialized() const { return mapping_.load() != nullptr; }

int IpLocation::init(const std::string& path) {
  if (path.empty()) return kEmptyPath;
  // Held from the check to the store, so two callers cannot both map a file.
  std::lock_guard<std::mutex> lock(writerMutex());
  if (mapping_.load() != nullptr) return kOk;  // a loaded file stays until destroy()
  std::shared_ptr<const Mapping> m;
  if (const int rc = mapFile(path, &m); rc != kOk) return rc;
  mapping_.store(std::move(m));
  return kOk;
}

void IpLocation::destroy() {
  std::lock_guard<std::mutex> lock(writerMutex());
  mapping_.store(nullptr);  // unmapped when the last running lookup lets go
}

int IpLocation::reload(const std::string& path) {
  std::lock_guard<std::mutex> lock(writerMutex());
  if (path.empty()) {
    mapping_.store(nullptr);
    return kEmptyPath;
  }
  std::shared_ptr<const Mapping> m;
  const int rc = mapFile(path, &m);
  // Until this store, lookups go on using the old file. A failed load empties the database instead
  // of keeping the old one.
  mapping_.store(rc == kOk ? std::move(m) : nullptr);
  return rc;
}

int IpLocation::query(std::string& main_text, std::string& second_text, std::string_view address) const {
  if (address.empty()) return kEmptyAddress;
  const std::shared_ptr<const Mapping> m = mapping_.load();  // keeps the mapping alive for this lookup
  if (m == nullptr || m->count == 0) return kNotLoaded;
  const Reader r(*m);

  // inet_addr's answer for anything that is not IPv4 text is 255.255.255.255.
  const uint32_t ip = ntohl(inet_addr(std::string(address).c_str()));

  // Signed, because high becomes -1 when the address lies below the first range.
  int64_t low = 0;
  int64_t high = static_cast<int64_t>(m->count) - 1;
  uint32_t record = 0;
  bool found = false;
  while (low <= high) {
    const int64_t mid = (low + high) / 2;
    const uint64_t entry = m->first + static_cast<uint64_t>(mid) * kIndexEntrySize;
    uint32_t start, offset, end;
    if (!r.u32(entry, &start) || !r.u24(entry + 4, &offset)) return kCorrupt;
    if (start > ip) {
      high = mid - 1;
      continue;
    }
    if (!r.u32(offset, &end)) return kCorrupt;
    // The start is already known to be at or below the address, so an end at or above it settles
    // the match. Otherwise the range lies wholly below and the search moves right.
    if (end >= ip) {
      record = offset;
      found = true;
      break;
    }
    low = mid + 1;
  }
  // An address in no range has no location (it is not the first entry's).
  if (!found) return kNotFound;

  unsigned char mode;
  if (!r.byte(record + 4ull, &mode)) return kCorrupt;
  std::string_view main, second;
  if (mode == 0x01) {
    uint32_t p;
    unsigned char sub;
    if (!r.u24(record + 5ull, &p) || !r.byte(p, &sub)) return kCorrupt;
    // With 0x02 the main text is elsewhere and the second follows the 4 bytes of marker and
    // offset. Otherwise the main text starts at p itself and the second follows its terminating
    // zero.
    if (sub == 0x02) {
      uint32_t c;
      if (!r.u24(p + 1ull, &c) || !r.text(c, &main) || !r.area(p + 4ull, &second)) return kCorrupt;
    } else {
      if (!r.text(p, &main)) return kCorrupt;
      if (main.empty()) return kNoRecord;
      if (!r.area(p + main.size() + 1ull, &second)) return kCorrupt;
    }
  } else if (mode == 0x02) {
    uint32_t c;
    // The 8 bytes skipped are the end address (4), the marker (1) and the offset (3).
    if (!r.u24(record + 5ull, &c) || !r.text(c, &main) || !r.area(record + 8ull, &second)) return kCorrupt;
  } else {
    if (!r.text(record + 4ull, &main)) return kCorrupt;
    // Only an inline main text is refused when empty; a redirected one that is empty still gives
    // kOk and leaves main_text as it was.
    if (main.empty()) return kNoRecord;
    if (!r.area(record + 4ull + main.size() + 1, &second)) return kCorrupt;
  }
  // Outputs are touched only after every check has passed, and the bytes are copied before the
  // snapshot is released.
  if (!main.empty()) main_text.assign(main);
  if (!second.empty()) second_text.assign(second);
  return kOk;
}

int IpLocation::query(Location& location, std::string_view address) const {
  std::string main, second;
  if (const int rc = query(main, second, address); rc != kOk) return rc;
  std::vector<std::string> fields;
  std::string converted;
  gb2312ToUtf8(converted, main);
  split(fields, std::move(converted), "|");
  // The string was moved from, so its content is unspecified, and the conversion leaves it alone
  // when no converter is available.
  converted.clear();
  gb2312ToUtf8(converted, second);
  split(fields, std::move(converted), "|");
  // Both texts share one list: 10 fields from the first and 4 from the second make 14. A
  // conversion that stopped early also loses the separators behind that point, so it can end here
  // too.
  if (fields.size() < Location::kFieldCount) return kNoRecord;
  location.fields = std::move(fields);
  return kOk;
}

int IpLocation::gb2312ToUtf8(std::string& out, std::string_view in) {
  // Opened at a thread's first conversion and closed when the thread ends.
  thread_local Gb2312Converter converter;
  if (!converter.ok()) return 1;
  char buf[kConvertedMax] = {};
  const size_t n = convertWith(converter.get(), in.data(), in.size(), buf, sizeof buf);
  out.assign(buf, n);
  return 0;
}

int IpLocation::convert(const char* from_charset, const char* to_charset, const char* in, size_t inlen, char* out,
                        size_t outlen) {
  iconv_t cd = iconv_open(to_charset, from_charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 1;
  // A result shorter than outlen is thereby zero-terminated; one that fills the buffer is not.
  std::memset(out, 0, outlen);
  convertWith(cd, in, inlen, out, outlen);
  iconv_close(cd);
  return 0;
}

}  // namespace cdn_common
