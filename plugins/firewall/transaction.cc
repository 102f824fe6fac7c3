/*
 * Fills the thread's leased path and query buffers on first read and serves later reads from them;
 * on destruction, buffers marked as reused are trimmed.
 */
#include "plugins/firewall/transaction.h"

namespace firewall {

Transaction::~Transaction() {
  if (!buffers_ || !(*buffers_).reused()) return;
  for (std::string& text : (**buffers_).texts) cdn_common::trimKeptBuffer(text);
}

std::string& Transaction::freshBuffer(unsigned bit) const {
  if (!buffers_) buffers_.emplace();
  std::string& text = (**buffers_).texts[bit];
  // A leased buffer may still hold an earlier request's text, and the append functions only add.
  text.clear();
  read_ |= static_cast<uint8_t>(1u << bit);
  return text;
}

const std::string& Transaction::currentPath() const {
  if ((read_ & (1u << kPathBit)) == 0) appendPath(freshBuffer(kPathBit));
  return (**buffers_).texts[kPathBit];
}

const std::string& Transaction::currentQuery() const {
  if ((read_ & (1u << kQueryBit)) == 0) appendQuery(freshBuffer(kQueryBit));
  return (**buffers_).texts[kQueryBit];
}

}  // namespace firewall
