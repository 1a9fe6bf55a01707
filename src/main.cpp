// Entry point: reads the command line, prints the version, checks the
// configuration (-check) or loads it, then builds and runs the node. The one
// place that ends the process: on a failure to start, and with the status of
// the node's run (a part that fails while serving has the node stopped through
// its stop hooks, and the run returns 1; no part ends the process itself).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/check/check.h"
#include "app/config/config.h"
#include "app/flags.h"
#include "app/run.h"
#include "app/version.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

namespace {

// Every TCP connection holds a descriptor: raise the soft limit on open files
// to the hard one, so the connection bound, not a default of 1024, decides.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor;
  std::string_view prog = argc > 0 ? argv[0] : "vantor";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  app::Flags flags;
  std::string message;
  switch (app::ParseFlags(args, flags, message)) {
    case app::FlagsOutcome::kHelp:
      (void)sys::WriteAll(STDERR_FILENO, app::Usage(prog));
      return 0;
    case app::FlagsOutcome::kError:
      (void)sys::WriteAll(STDERR_FILENO, message + "\n" + app::Usage(prog));
      return 2;
    case app::FlagsOutcome::kRun:
      break;
  }

  if (flags.Version) {
    std::string out = "version:" + std::string(app::Version()) +
                      "\ngitCommit:" + std::string(app::GitCommit()) +
                      "\nbuildDate:" + std::string(app::BuildDate()) + "\n";
    (void)sys::WriteAll(STDOUT_FILENO, out);
    return 0;
  }

  if (flags.Check) return check::Run(flags.Conf, STDOUT_FILENO);
  if (!flags.DS.empty()) return check::PrintDS(flags.Conf, flags.DS, STDOUT_FILENO);

  // Before anything slow: a SIGHUP during the initial load must not end the
  // node; its reload runs once the node serves.
  app::CatchReloadSignal();
  raiseOpenFileLimit();
  Result<config::Config> cfg = config::Load(flags.Conf);
  if (!cfg.ok()) {
    log::Plain(cfg.error().text());
    return 1;
  }
  Result<std::unique_ptr<app::App>> node = app::New(std::move(*cfg), std::string(flags.Conf));
  if (!node.ok()) {
    app::WriteFatal(node.error());
    log::Flush();
    return 1;
  }
  const int status = (*node)->Run();
  if (status != 0) {
    // A stop that did not finish may have left a part running: end without
    // waiting for it, once the log is written (bounded wait).
    log::Flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Every part has stopped: destroying the node joins what is left and
  // closes the database.
  node->reset();
  log::Flush();
  return 0;
}
