#pragma once
// Test doubles of xfs: a FileSystem and a File that pass every call on to a
// real one, so a test overrides only the calls it makes fail or records
// (header only; the test links xfs).
//
// Thread safety: as the wrapped object's.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/xfs/xfs.h"

namespace testsupport {

class ForwardingFile : public xfs::File {
 public:
  explicit ForwardingFile(std::unique_ptr<xfs::File> f) : f_(std::move(f)) {}
  xerrors::Error Write(std::string_view data) override { return f_->Write(data); }
  xerrors::Result<xfs::FileInfo> Stat() override { return f_->Stat(); }
  xerrors::Error Chmod(uint32_t mode) override { return f_->Chmod(mode); }
  xerrors::Error Chown(int uid, int gid) override { return f_->Chown(uid, gid); }
  xerrors::Error Sync() override { return f_->Sync(); }
  xerrors::Error Close() override { return f_->Close(); }

 protected:
  std::unique_ptr<xfs::File> f_;
};

class ForwardingFs : public xfs::FileSystem {
 public:
  explicit ForwardingFs(xfs::FileSystem& fs = xfs::OsFs()) : fs_(fs) {}
  xerrors::Result<xfs::FileInfo> Stat(const std::string& p) override { return fs_.Stat(p); }
  xerrors::Result<xfs::FileInfo> Lstat(const std::string& p) override { return fs_.Lstat(p); }
  xerrors::Result<std::string> Readlink(const std::string& p) override { return fs_.Readlink(p); }
  xerrors::Error Mkdir(const std::string& p, uint32_t mode) override { return fs_.Mkdir(p, mode); }
  xerrors::Error MkdirAll(const std::string& p, uint32_t mode) override { return fs_.MkdirAll(p, mode); }
  xerrors::Result<std::unique_ptr<xfs::File>> OpenFile(const std::string& p, int flags, uint32_t mode) override {
    return fs_.OpenFile(p, flags, mode);
  }
  xerrors::Error Chmod(const std::string& p, uint32_t mode) override { return fs_.Chmod(p, mode); }
  xerrors::Error Chown(const std::string& p, int uid, int gid) override { return fs_.Chown(p, uid, gid); }
  xerrors::Error Rename(const std::string& from, const std::string& to) override { return fs_.Rename(from, to); }
  xerrors::Error Remove(const std::string& p) override { return fs_.Remove(p); }

 protected:
  xfs::FileSystem& fs_;
};

}  // namespace testsupport
