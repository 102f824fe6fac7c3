#include "common/rabbitmq/stdlog.h"

#include "common/rabbitmq/url.h"
#include "pkg/stdlog/stdlog.h"
#include "pkg/xnet/url/url.h"

namespace rabbitmq {

LogFunc StandardLog(xsync::Clock& clock) {
  return [&clock](std::string_view line) {
    stdlog::WriteAt(clock.WallNow(), url::RedactURLs(line));
  };
}

}  // namespace rabbitmq
