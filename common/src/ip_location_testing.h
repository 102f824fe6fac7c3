#pragma once
// Test helper: builds IP-location database files in the reader's layout, with
// every record form, so tests need no real database.

#include <iconv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cdn_common::testing {

// UTF-8 -> GB2312 bytes (glibc iconv).
inline std::string toGb2312(const std::string& utf8) {
  iconv_t cd = iconv_open("gb2312", "utf-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no gb2312 converter");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inleft = utf8.size();
  char* outp = out.data();
  size_t outleft = out.size();
  const size_t rc = iconv(cd, &in, &inleft, &outp, &outleft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("text not representable in gb2312");
  out.resize(out.size() - outleft);
  return out;
}

class IpDbBuilder {
 public:
  // How a record holds its main text.
  enum class MainForm {
    kInline,          // texts right after the record's last address
    kPointer01,       // 0x01 P: main text inline at P, second after it
    kPointer01Sub02,  // 0x01 P, P holds 0x02 C: main at C, second by the area rule at P + 4
    kPointer02,       // 0x02 C: main at C, second by the area rule at record + 8
  };
  // How the area rule finds the second text.
  enum class SecondForm { kInline, kPointer01, kPointer02 };

  struct Range {
    uint32_t first;
    uint32_t last;
    std::string main;  // raw bytes (GB2312)
    std::string second;
    MainForm main_form = MainForm::kInline;
    SecondForm second_form = SecondForm::kInline;
  };

  static uint32_t ip(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
  }

  IpDbBuilder& add(Range r) {
    ranges_.push_back(std::move(r));
    return *this;
  }

  // The file's bytes; ranges are written in the order added (add them sorted).
  std::string build() const {
    std::string data(8, '\0');
    std::vector<uint32_t> records;
    for (const Range& r : ranges_) records.push_back(writeRange(data, r));
    const uint32_t first = static_cast<uint32_t>(data.size());
    for (size_t i = 0; i < ranges_.size(); ++i) {
      put32(data, ranges_[i].first);
      put24(data, records[i]);
    }
    const uint32_t last = ranges_.empty() ? first : first + static_cast<uint32_t>(7 * (ranges_.size() - 1));
    set32(data, 0, first);
    set32(data, 4, last);
    return data;
  }

  static std::string writeFile(const std::string& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static void put32(std::string& d, uint32_t v) {
    for (int i = 0; i < 4; ++i) d += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  static void put24(std::string& d, uint32_t v) {
    for (int i = 0; i < 3; ++i) d += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  static void set32(std::string& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  }

 private:
  static uint32_t text(std::string& d, const std::string& t) {
    const uint32_t at = static_cast<uint32_t>(d.size());
    d += t;
    d += '\0';
    return at;
  }

  // Writes the second text by the area rule at the current end of `d`;
  // pointed-to texts must already be in place (`target`).
  static void area(std::string& d, const Range& r, uint32_t target) {
    switch (r.second_form) {
      case SecondForm::kInline:
        text(d, r.second);
        break;
      case SecondForm::kPointer01:
        d += '\x01';
        put24(d, target);
        break;
      case SecondForm::kPointer02:
        d += '\x02';
        put24(d, target);
        break;
    }
  }

  static uint32_t writeRange(std::string& d, const Range& r) {
    // Texts that something points to go first.
    const uint32_t second_at = r.second_form != SecondForm::kInline ? text(d, r.second) : 0;
    uint32_t main_at = 0;
    if (r.main_form == MainForm::kPointer01Sub02 || r.main_form == MainForm::kPointer02) main_at = text(d, r.main);
    uint32_t p = 0;
    if (r.main_form == MainForm::kPointer01) {
      p = text(d, r.main);
      area(d, r, second_at);
    } else if (r.main_form == MainForm::kPointer01Sub02) {
      p = static_cast<uint32_t>(d.size());
      d += '\x02';
      put24(d, main_at);
      area(d, r, second_at);
    }
    const uint32_t record = static_cast<uint32_t>(d.size());
    put32(d, r.last);
    switch (r.main_form) {
      case MainForm::kInline:
        text(d, r.main);
        area(d, r, second_at);
        break;
      case MainForm::kPointer01:
      case MainForm::kPointer01Sub02:
        d += '\x01';
        put24(d, p);
        break;
      case MainForm::kPointer02:
        d += '\x02';
        put24(d, main_at);
        area(d, r, second_at);
        break;
    }
    return record;
  }

  std::vector<Range> ranges_;
};

}  // namespace cdn_common::testing
