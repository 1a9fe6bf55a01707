// The node's command line: -conf PATH, -check, -ds DOMAIN and -version.
//
// Parsing follows the usual flag-package rules: a flag is written with one or
// two dashes; a value follows as the next argument or after "="; a switch
// (-check, -version) takes no separate argument but accepts "=true"/"=false"; "--"
// or the first argument that is not a flag ends the flags; -h and -help
// ask for the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantor::app {

struct Flags {
  std::string Conf = "configs/config.yaml";
  bool Version = false;
  bool Check = false;  // check the configuration, its database and broker, then exit
  // Print the DS records of this domain for its registrar, then exit.
  std::string DS;
};

enum class FlagsOutcome {
  kRun,    // flags parsed; carry on
  kHelp,   // -h or -help: print the usage, exit 0
  kError,  // a bad flag: print `message` and the usage, exit 2
};

// Parses the arguments after the program name into `flags`. On kError,
// `message` holds the one-line error ("flag provided but not defined: -x").
FlagsOutcome ParseFlags(std::span<const std::string_view> args, Flags& flags, std::string& message);

// The usage text listing the flags, headed "Usage of <prog>:".
std::string Usage(std::string_view prog);

}  // namespace vantor::app
