#include "cmd/node/wire.h"

#include <signal.h>

#include "pkg/app/plainlog.h"

namespace node {

namespace {

// Until the wiring builds the agent's structured logger, these entries go to
// the plain diagnostic log.
void LogInfo(const std::string& msg) { app::PlainLog(msg); }
void LogError(const std::string& msg, const xerrors::Error& err) {
  app::PlainLog(msg + " error=" + err.ToString());
}

}  // namespace

xerrors::Error ReloadConfig(conf::Wrapper& wrapper, const std::string& path) {
  LogInfo("收到SIGUSR1信号");
  auto next = conf::LoadFile(path);
  if (!next.ok()) {
    LogError("读取修改后的配置文件失败", next.error());
    return next.error();
  }
  if (auto err = wrapper.Set(std::move(*next)); err) {
    LogError("应用新的配置文件失败", err);
    return err;
  }
  return {};
}

xerrors::Result<std::unique_ptr<app::App>> WireApp(std::shared_ptr<conf::Wrapper> wrapper, const Options& opts) {
  // The start snapshot: every component is built from this one copy; only
  // the wrapper (given to the watchers) sees later changes.
  const conf::Conf snapshot = wrapper->Load();
  (void)snapshot;

  auto application = std::make_unique<app::App>();

  application->RegisterSingle(SIGUSR1, [wrapper, path = opts.config_path](int, const app::ShutdownFunc&) {
    ReloadConfig(*wrapper, path);
    return xerrors::Error();  // a failed reload keeps the agent running
  });

  // SIGHUP asks for a graceful upgrade: shut the services down, then hand the
  // listening socket to a new copy of the program. The upgrade handle does
  // not exist yet, so only the first half happens and the agent stops; the
  // handle's HandleSIGHUP replaces this handler when it is wired.
  application->RegisterSingle(SIGHUP, [](int, const app::ShutdownFunc& shutdown) {
    shutdown();
    app::PlainLog("收到SIGHUP信号: no upgrade handle is wired, the agent stops without upgrading");
    return xerrors::Error();
  });

  return application;
}

}  // namespace node
