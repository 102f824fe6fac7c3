#include "common/src/tsext/txn_ext.h"

#include <ts/ts.h>
#include <tscpp/api/Transaction.h>

namespace tsext {

std::string getHostByEffectiveUrl(atscppapi::Transaction& transaction) {
  auto txn = static_cast<TSHttpTxn>(transaction.getAtsHandle());
  int length = 0;
  char* url = TSHttpTxnEffectiveUrlStringGet(txn, &length);
  if (url == nullptr) return {};
  std::string text(url, static_cast<std::size_t>(length));
  TSfree(url);
  return hostOfUrl(text);
}

int getCacheStatus(atscppapi::Transaction& transaction) {
  auto txn = static_cast<TSHttpTxn>(transaction.getAtsHandle());
  int status = 0;
  if (TSHttpTxnCacheLookupStatusGet(txn, &status) != TS_SUCCESS) return -1;
  return status;
}

}  // namespace tsext
