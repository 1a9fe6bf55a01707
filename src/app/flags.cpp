#include "app/flags.h"

namespace vantor::app {
namespace {

bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

FlagsOutcome ParseFlags(std::span<const std::string_view> args, Flags& flags,
                        std::string& message) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return FlagsOutcome::kRun;  // first non-flag
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return FlagsOutcome::kRun;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + std::string(arg);
      return FlagsOutcome::kError;
    }
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "conf" || name == "ds") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          message = "flag needs an argument: -" + std::string(name);
          return FlagsOutcome::kError;
        }
        value = args[++i];
      }
      (name == "conf" ? flags.Conf : flags.DS) = std::string(value);
    } else if (name == "version" || name == "check") {
      bool v = true;
      if (hasValue && !parseBool(value, &v)) {
        message = "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                  ": parse error";
        return FlagsOutcome::kError;
      }
      (name == "version" ? flags.Version : flags.Check) = v;
    } else if (name == "h" || name == "help") {
      return FlagsOutcome::kHelp;
    } else {
      message = "flag provided but not defined: -" + std::string(name);
      return FlagsOutcome::kError;
    }
  }
  return FlagsOutcome::kRun;
}

std::string Usage(std::string_view prog) {
  std::string out = "Usage of " + std::string(prog) + ":\n";
  out +=
      "  -check\n"
      "    \tcheck the configuration file, the database and the broker, then exit\n"
      "  -conf string\n"
      "    \tconfig file path, eg: -conf configs/config.yaml (default \"configs/config.yaml\")\n"
      "  -ds string\n"
      "    \tprint the DS records of a domain for its registrar (DNSSEC.KeyFiles), then exit\n"
      "  -version\n"
      "    \tshow version\n";
  return out;
}

}  // namespace vantor::app
