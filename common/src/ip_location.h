#pragma once
// IP-location database reader: where an IPv4 address lies (continent,
// country, province, city, coordinates...), from a read-only file mapped
// whole into memory and searched in place.
//
// File layout (little-endian; offsets from the start of the file):
//   header  u32 offset of the first index entry, u32 offset of the last one
//   index   7-byte entries sorted by start address: u32 first address of the
//           range, u24 offset of the range's record
//   record  u32 last address of the range, then the location part:
//           0x01 u24 P  -> texts at P (P may hold 0x02 u24 C: main text at C,
//                          second text by the area rule at P + 4)
//           0x02 u24 C  -> main text at C, second text by the area rule at +8
//           otherwise   -> main text inline, second text right after it
//   area    0x01/0x02 u24 offset -> text there, else the text inline
//   text    zero-terminated GB2312, fields separated by "|"
// Every offset is checked against the mapping; a file that points outside
// itself is refused at load or gives kCorrupt for the record concerned.
//
// One process-wide instance (getInstance), empty until the plug-in's
// "_update_ip_data" command loads a file. Lookups take a reference-counted
// snapshot of the mapping, so a reload never unmaps memory under a running
// lookup: the old mapping goes when its last lookup ends.
//
// Thread safety: every method may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cdn_common {

// One lookup result: the fields of the record's two texts, in UTF-8.
// Users create it with 14 empty fields; a failed lookup leaves it unchanged.
struct Location {
  static constexpr size_t kFieldCount = 14;
  static constexpr size_t kContinent = 0;
  static constexpr size_t kCountry = 1;
  static constexpr size_t kCountryCode = 3;
  static constexpr size_t kProvince = 5;
  static constexpr size_t kCity = 6;
  static constexpr size_t kLatitude = 12;
  static constexpr size_t kLongitude = 13;

  std::vector<std::string> fields = std::vector<std::string>(kFieldCount);
};

// Appends the fields of `text` to `out`. Every character of `separators` is a
// separator (the first is the main one); "a|b|" gives a, b and "", an empty
// text gives one empty field. `separators` must not be empty.
void split(std::vector<std::string>& out, std::string text, const std::string& separators);

class IpLocation {
 public:
  // Result codes of init and query.
  static constexpr int kOk = 0;
  static constexpr int kEmptyPath = -1;     // init: no path given
  static constexpr int kEmptyAddress = -2;  // query: empty address text
  static constexpr int kNotLoaded = -3;     // query: no database loaded
  static constexpr int kNoRecord = -4;      // query: empty main text, or fewer than 14 fields
  static constexpr int kNotFound = -5;      // query: the address lies in no range
  static constexpr int kCorrupt = -6;       // init/query: an offset points outside the file

  static IpLocation& getInstance();

  IpLocation();
  ~IpLocation();
  IpLocation(const IpLocation&) = delete;
  IpLocation& operator=(const IpLocation&) = delete;

  bool initialized() const;

  // Maps the database at `path` when nothing is loaded yet (a loaded file
  // stays loaded and the path is then not opened). 0 on success, kEmptyPath,
  // kCorrupt for a malformed header/index, or the errno of open/fstat/mmap.
  int init(const std::string& path);
  // Forgets the loaded database (lookups in progress keep their snapshot).
  void destroy();
  // destroy() then init(path), with no moment in between at which lookups
  // see no database when the new file loads.
  int reload(const std::string& path);

  // The raw GB2312 main and second texts of the address's record. An empty
  // text leaves its output unchanged.
  int query(std::string& main_text, std::string& second_text, std::string_view address) const;
  // The record's fields in UTF-8; replaces location.fields on success only.
  int query(Location& location, std::string_view address) const;

  // GB2312 -> UTF-8 of at most 255 output bytes; stops without error at the
  // first invalid or incomplete sequence. 1 when no converter is available
  // (output unchanged), else 0.
  static int gb2312ToUtf8(std::string& out, std::string_view in);
  // Converts `in` into `out` (zeroed first, at most outlen bytes) from one
  // character set to another; 1 when the converter cannot be opened.
  static int convert(const char* from_charset, const char* to_charset, const char* in, size_t inlen, char* out,
                     size_t outlen);

  // Readers of the file layout over a byte buffer (bounds checked by callers).
  static uint32_t getLong4(const unsigned char* p);
  static uint32_t getLong3(const unsigned char* p);

  struct Mapping;

 private:
  std::atomic<std::shared_ptr<const Mapping>> mapping_;
};

}  // namespace cdn_common
