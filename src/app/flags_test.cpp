#include "app/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vantor::app {
namespace {

using ::testing::MatchesRegex;

TEST(ParseFlags, Forms) {
  struct Case {
    std::vector<std::string_view> args;
    FlagsOutcome want;
    std::string conf;
    bool version;
    std::string message;
  } cases[] = {
      {{}, FlagsOutcome::kRun, "configs/config.yaml", false, ""},
      {{"-conf", "a.yaml"}, FlagsOutcome::kRun, "a.yaml", false, ""},
      {{"-conf=a.yaml"}, FlagsOutcome::kRun, "a.yaml", false, ""},
      {{"--conf", "a.yaml"}, FlagsOutcome::kRun, "a.yaml", false, ""},
      {{"--conf=b=c.yaml"}, FlagsOutcome::kRun, "b=c.yaml", false, ""},
      {{"-conf", "-version"}, FlagsOutcome::kRun, "-version", false, ""},
      {{"-conf="}, FlagsOutcome::kRun, "", false, ""},
      {{"-version"}, FlagsOutcome::kRun, "configs/config.yaml", true, ""},
      {{"--version=false", "-conf", "x"}, FlagsOutcome::kRun, "x", false, ""},
      {{"-version=T"}, FlagsOutcome::kRun, "configs/config.yaml", true, ""},
      {{"-conf", "a", "-conf", "b"}, FlagsOutcome::kRun, "b", false, ""},
      // Flags end at "--" or the first argument that is not a flag.
      {{"--", "-nosuch"}, FlagsOutcome::kRun, "configs/config.yaml", false, ""},
      {{"run", "-version"}, FlagsOutcome::kRun, "configs/config.yaml", false, ""},
      {{"-", "-version"}, FlagsOutcome::kRun, "configs/config.yaml", false, ""},
      {{"-h"}, FlagsOutcome::kHelp, "configs/config.yaml", false, ""},
      {{"--help"}, FlagsOutcome::kHelp, "configs/config.yaml", false, ""},
      {{"-nosuch"}, FlagsOutcome::kError, "", false, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, FlagsOutcome::kError, "", false, "flag provided but not defined: -nosuch"},
      {{"-conf"}, FlagsOutcome::kError, "", false, "flag needs an argument: -conf"},
      {{"-version=maybe"},
       FlagsOutcome::kError,
       "",
       false,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---conf"}, FlagsOutcome::kError, "", false, "bad flag syntax: ---conf"},
      {{"-=x"}, FlagsOutcome::kError, "", false, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    std::string where;
    for (auto a : c.args) where += std::string(a) + " ";
    Flags flags;
    std::string message;
    FlagsOutcome got = ParseFlags(c.args, flags, message);
    EXPECT_EQ(got, c.want) << where;
    if (got == FlagsOutcome::kRun) {
      EXPECT_EQ(flags.Conf, c.conf) << where;
      EXPECT_EQ(flags.Version, c.version) << where;
    }
    if (got == FlagsOutcome::kError) {
      EXPECT_EQ(message, c.message) << where;
    }
  }
}

struct Output {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the built binary in a fresh empty folder (no configs/ there).
Output runBinary(const std::string& args) {
  char tmpl[] = "/tmp/vantor-flags-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string cmd = "cd " + dir + " && " + VANTOR_BIN + " " + args + " >out 2>err </dev/null";
  int rc = std::system(cmd.c_str());
  Output o;
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = slurp(dir + "/out");
  o.err = slurp(dir + "/err");
  std::system(("rm -rf " + dir).c_str());
  return o;
}

TEST(ParseFlags, CheckSwitch) {
  struct Case {
    std::vector<std::string_view> args;
    FlagsOutcome want;
    bool check;
  } cases[] = {
      {{"-check", "-conf", "x.yaml"}, FlagsOutcome::kRun, true},
      {{"--check=false"}, FlagsOutcome::kRun, false},
      {{"-conf", "-check"}, FlagsOutcome::kRun, false},  // the value of -conf
      {{"-check=maybe"}, FlagsOutcome::kError, false},
  };
  for (const Case& c : cases) {
    Flags flags;
    std::string message;
    EXPECT_EQ(ParseFlags(c.args, flags, message), c.want) << c.args[0];
    EXPECT_EQ(flags.Check, c.check) << c.args[0];
  }
  Flags flags;
  std::string message;
  std::vector<std::string_view> bad = {"-check=maybe"};
  ParseFlags(bad, flags, message);
  EXPECT_EQ(message, "invalid boolean value \"maybe\" for -check: parse error");
}

TEST(Binary, HelpErrorsAndVersion) {
  const std::string usage = Usage(VANTOR_BIN);
  EXPECT_EQ(usage,
            std::string("Usage of ") + VANTOR_BIN +
                ":\n  -check\n    \tcheck the configuration file, the database and the "
                "broker, then exit\n  -conf string\n    \tconfig file path, eg: -conf "
                "configs/config.yaml "
                "(default \"configs/config.yaml\")\n  -ds string\n    \tprint the DS records "
                "of a domain for its registrar (DNSSEC.KeyFiles), then exit\n  -version\n"
                "    \tshow version\n");

  Output help = runBinary("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage);
  EXPECT_EQ(help.out, "");

  Output bad = runBinary("-nosuch");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -nosuch\n" + usage);

  // -version needs no configuration file: the folder has none.
  Output version = runBinary("-version -conf missing.yaml");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out,
              MatchesRegex("version:[^\n]*\ngitCommit:[0-9a-f]*\n"
                           "buildDate:([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})?\n"));
  EXPECT_EQ(version.err, "");

  Output missing = runBinary("-conf missing.yaml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "read config failedopen missing.yaml: no such file or directory\n"));
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace vantor::app
