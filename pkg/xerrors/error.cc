/*
 * Implements errors as handles to a shared, constant record, where a null handle means "no error".
 * The factories fill a new record, and the With functions copy the record and change the copy, so
 * handles given out earlier keep what they had. Only the metadata map can change afterwards, under
 * its own lock, and records that point to the same map see the change. Comparison and conversion
 * treat a foreign error as code 500 with an empty reason.
 */
#include "pkg/xerrors/error.h"

#include <cstring>

#include <fmt/format.h>

namespace xerrors {

struct Error::Rep {
  bool structured = true;
  // Plain leaves this default in place, so code() on a foreign error is 500 even before
  // conversion.
  int32_t code = 500;
  std::string reason;
  std::string message;
  std::shared_ptr<SharedMetadata> metadata;
  Error cause;
};

void SharedMetadata::Set(const std::string& key, std::string value) {
  std::lock_guard l(mu_);
  map_[key] = std::move(value);
}

std::string SharedMetadata::Get(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? std::string() : it->second;
}

bool SharedMetadata::Contains(const std::string& key) const {
  std::lock_guard l(mu_);
  return map_.count(key) != 0;
}

// The copy is made under the lock, so callers can iterate over it while other threads go on
// calling Set.
Metadata SharedMetadata::Snapshot() const {
  std::lock_guard l(mu_);
  return map_;
}

Error Error::New(int32_t code, std::string reason, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->code = code;
  rep->reason = std::move(reason);
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Plain(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->structured = false;
  rep->message = std::move(text);
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view what, int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return Plain(fmt::format("{}: {}", what, text));
}

namespace {
// The accessors return references, so a null handle needs objects that outlive the call to refer
// to.
const std::string kEmpty;
const std::shared_ptr<SharedMetadata> kNoMetadata;
const Error kNoError;
}  // namespace

bool Error::structured() const { return rep_ && rep_->structured; }
int32_t Error::code() const { return rep_ ? rep_->code : 0; }
const std::string& Error::reason() const { return rep_ ? rep_->reason : kEmpty; }
const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }
const std::shared_ptr<SharedMetadata>& Error::metadata() const { return rep_ ? rep_->metadata : kNoMetadata; }
const Error& Error::cause() const { return rep_ ? rep_->cause : kNoError; }

std::string Error::Meta(const std::string& key) const {
  if (!rep_ || !rep_->metadata) return {};
  return rep_->metadata->Get(key);
}

Error Error::WithMetadataMap(std::shared_ptr<SharedMetadata> metadata) const {
  // Needs a real error: a null handle has no record to copy. The same holds for WithCause.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->metadata = std::move(metadata);
  return Error(std::move(rep));
}

Error Error::WithMetadata(Metadata metadata) const {
  return WithMetadataMap(std::make_shared<SharedMetadata>(std::move(metadata)));
}

Error Error::WithCause(Error cause) const {
  auto rep = std::make_shared<Rep>(*rep_);
  // A map of its own: a later Set on the new error's map does not show in the original, unlike
  // with WithMetadataMap.
  rep->metadata = std::make_shared<SharedMetadata>(rep_->metadata ? rep_->metadata->Snapshot() : Metadata());
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

std::string Error::ToString() const {
  if (!rep_) return "<nil>";
  if (!rep_->structured) return rep_->message;
  std::string meta = "map[";
  if (rep_->metadata) {
    bool first = true;
    for (const auto& [k, v] : rep_->metadata->Snapshot()) {
      if (!first) meta += ' ';
      first = false;
      meta += k + ":" + v;
    }
  }
  meta += "]";
  // The cause prints itself through the same function, so a chain of causes nests to its end.
  return fmt::format("error: code = {} reason = {} message = {} metadata = {} cause = {}", rep_->code,
                     rep_->reason, rep_->message, meta, rep_->cause ? rep_->cause.ToString() : "<nil>");
}

bool Error::Is(const Error& other) const {
  // With a null on either side, the two are equal only if both are null.
  if (!rep_ || !other.rep_) return rep_ == other.rep_;
  // Messages play no part, so two foreign errors compare equal whatever their texts: both convert
  // to 500 and "".
  return FromError(*this).code() == FromError(other).code() &&
         FromError(*this).reason() == FromError(other).reason();
}

Error FromError(const Error& err) {
  if (!err || err.structured()) return err;
  return Error::New(500, "", err.message());
}

}  // namespace xerrors
