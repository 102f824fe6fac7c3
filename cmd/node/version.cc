/*
 * Serves the revision and build time, fixed by macros at compile time, to callers, an output
 * stream and the plain log.
 */
#include "cmd/node/version.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "pkg/app/plainlog.h"

#ifndef CORVANE_GIT_VERSION
#define CORVANE_GIT_VERSION "v2.0.0"
#endif
#ifndef CORVANE_BUILD_TIME
#define CORVANE_BUILD_TIME ""
#endif

namespace version {

const std::string& GitVersion() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::string v = CORVANE_GIT_VERSION;
  return v;
}

const std::string& BuildTime() {
  static const std::string t = CORVANE_BUILD_TIME;
  return t;
}

void WriteVersion(std::ostream& out, const std::string& build_time) {
  out << "Version: " << kVersion << "\n";
  out << "Git Version: " << GitVersion() << "\n";
  if (!build_time.empty()) out << "build at: " << build_time << "\n";
}

void PrintVersion() {
  WriteVersion(std::cout, BuildTime());
  // std::_Exit runs no destructors or exit handlers, so the C++ and C buffers are flushed by hand
  // first.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

void Hello() {
  app::PlainLog(std::string("version: ") + kVersion);
  app::PlainLog("git version: " + GitVersion());
  app::PlainLog("built at: " + BuildTime());
}

}  // namespace version
