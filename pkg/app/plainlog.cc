#include "pkg/app/plainlog.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/stdlog/stdlog.h"

namespace app {

void PlainLog(std::string_view text) { stdlog::Write(text); }

void PlainFatal(std::string_view line) {
  PlainLog(line);
  // Other threads may be running; end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace app
