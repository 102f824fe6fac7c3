#include "internal/data/data.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "internal/data/storemodel/storemodel.h"

namespace data {

std::shared_ptr<Data> Data::New(std::shared_ptr<kv::DB> kvDb) {
  return std::shared_ptr<Data>(new Data(std::move(kvDb)));
}

xsync::Context Data::Ctx() { return sessions::SetBblot(xsync::Context::Background(), kvDb_); }

xsync::Context Data::From(const xsync::Context& ctx) {
  if (sessions::GetBblot(ctx).second) return ctx;
  return sessions::SetBblot(ctx, kvDb_);
}

xerrors::Result<std::shared_ptr<kv::DB>> OpenConfigDB(const std::string& savePath, kv::Options options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir(savePath.empty() ? "." : savePath);
  // Folders are created one by one so each gets 0755 (umask permitting).
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (at.empty() || fs::is_directory(at, ec)) continue;
    if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return xerrors::Error::FromErrno("mkdir " + at.string(), errno);
  }
  bool indexed = false;
  for (const auto& spec : options.indexes) indexed |= spec.bucket == storemodel::kMetaBucket;
  if (!indexed) options.indexes.push_back(storemodel::MetadataIndex());
  return kv::DB::Open((dir / kConfigDBName).string(), std::move(options));
}

}  // namespace data
