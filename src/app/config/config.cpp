// Loading the configuration file onto the Config record.
//
// The document is read with yaml-cpp and walked by hand so that keys match the
// record's field names in any letter case and values convert leniently (a
// quoted number for an integer field), with an error that names the key when a
// value cannot be converted.
#include "app/config/config.h"

#include <sys/sysinfo.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/config/file.h"
#include "library/log/log.h"
#include "library/text/ascii.h"
#include "library/text/integer.h"

namespace vantor::config {
namespace {

std::string quote(std::string_view s) {
  std::string out;
  log::AppendJSONString(out, s);
  return out;
}

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    default:
      return "a scalar";
  }
}

// A plain (unquoted) scalar that YAML reads as a floating-point number.
bool parsePlainFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  // strtod also reads hexadecimal floats and "infinity"; YAML does not.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  *out = v;
  return true;
}

Error convertInt(const YAML::Node& n, const std::string& key, int64_t* out) {
  if (n.IsNull()) {
    *out = 0;
    return {};
  }
  if (!n.IsScalar()) {
    return Error::New("'" + key + "' expects an integer, got " + kindName(n));
  }
  const std::string& text = n.Scalar();
  bool quoted = n.Tag() == "!";
  if (quoted && text.empty()) {
    *out = 0;
    return {};
  }
  // Decimal with an optional sign, or with a 0x, 0o, 0b or leading-0 (octal)
  // prefix; no underscores.
  if (text::ParseInt64(text, {.basePrefix = true}, out) == text::ParseIntStatus::kOK) return {};
  if (!quoted) {
    if (text == "true" || text == "True" || text == "TRUE") {
      *out = 1;
      return {};
    }
    if (text == "false" || text == "False" || text == "FALSE") {
      *out = 0;
      return {};
    }
    double f = 0;
    if (parsePlainFloat(text, &f) && f > -9.2e18 && f < 9.2e18) {
      *out = static_cast<int64_t>(f);
      return {};
    }
  }
  return Error::New("'" + key + "' expects an integer, got " + quote(text));
}

Error convertString(const YAML::Node& n, const std::string& key, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return {};
  }
  if (!n.IsScalar()) {
    return Error::New("'" + key + "' expects a text, got " + kindName(n));
  }
  *out = n.Scalar();
  return {};
}

// One field of a section: its name and how to store a value into it.
struct FieldDef {
  std::string_view name;
  std::function<Error(const YAML::Node&, const std::string&, Config&)> set;
};

FieldDef strField(std::string_view name, std::string* (*at)(Config&)) {
  return {name, [at](const YAML::Node& n, const std::string& key, Config& c) {
            return convertString(n, key, at(c));
          }};
}
FieldDef intField(std::string_view name, int64_t* (*at)(Config&)) {
  return {name, [at](const YAML::Node& n, const std::string& key, Config& c) {
            return convertInt(n, key, at(c));
          }};
}
// An integer that a negative value makes meaningless (a rate, a count).
FieldDef nonNegativeIntField(std::string_view name, int64_t* (*at)(Config&)) {
  return {
      name, [at](const YAML::Node& n, const std::string& key, Config& c) {
        if (Error err = convertInt(n, key, at(c))) return err;
        if (*at(c) < 0) {
          return Error::New("'" + key + "' must not be negative, got " + std::to_string(*at(c)));
        }
        return Error();
      }};
}

// A percentage, 0 to 100.
FieldDef percentField(std::string_view name, int64_t* (*at)(Config&)) {
  return {name, [at](const YAML::Node& n, const std::string& key, Config& c) {
            int64_t v = 0;
            if (Error err = convertInt(n, key, &v)) return err;
            if (v < 0 || v > 100) {
              return Error::New("'" + key + "' must be a percentage from 0 to 100, got " +
                                std::to_string(v));
            }
            *at(c) = v;
            return Error();
          }};
}

// Seconds that must not be negative, where 0 (or an empty value) asks for
// `def`.
FieldDef secondsOrDefault(std::string_view name, int64_t* (*at)(Config&), int64_t def) {
  return {name, [at, def](const YAML::Node& n, const std::string& key, Config& c) {
            int64_t v = 0;
            if (Error err = convertInt(n, key, &v)) return err;
            if (v < 0) {
              return Error::New("'" + key + "' must not be negative, got " + std::to_string(v));
            }
            *at(c) = v == 0 ? def : v;
            return Error();
          }};
}

// true or false (any letter case), 1 or 0; empty: false.
FieldDef boolField(std::string_view name, bool* (*at)(Config&)) {
  return {name, [at](const YAML::Node& n, const std::string& key, Config& c) {
            std::string text;
            if (Error err = convertString(n, key, &text)) return err;
            const std::string lower = text::ToLowerASCII(text);
            if (lower == "true" || lower == "1") {
              *at(c) = true;
            } else if (lower == "false" || lower == "0" || lower.empty()) {
              *at(c) = false;
            } else {
              return Error::New("'" + key + "' expects true or false, got " + quote(text));
            }
            return Error();
          }};
}

// The CPUs of a Linux CPU list ("0-3,6"): each below the machine's CPU
// count, none named twice, in the order given.
Result<std::vector<int>> parseCPUList(std::string_view text) {
  const auto syntax = [&] {
    return Error::New("expects a CPU list such as \"0-3,6\", got " + quote(text));
  };
  const int64_t count = ::get_nprocs_conf();
  std::vector<int> cpus;
  if (text.empty()) return cpus;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = text.substr(from, comma - from);
    const size_t dash = part.find('-');
    int64_t first = 0, last = 0;
    if (text::ParseInt64(part.substr(0, dash), text::IntSyntax{}, &first) !=
        text::ParseIntStatus::kOK) {
      return syntax();
    }
    last = first;
    if (dash != std::string_view::npos && text::ParseInt64(part.substr(dash + 1), text::IntSyntax{},
                                                           &last) != text::ParseIntStatus::kOK) {
      return syntax();
    }
    if (first < 0 || last < first) return syntax();
    for (int64_t cpu = first; cpu <= last; ++cpu) {
      if (cpu >= count) {
        return Error::New("names CPU " + std::to_string(cpu) + ", this machine has CPUs 0 to " +
                          std::to_string(count - 1));
      }
      if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
        return Error::New("names CPU " + std::to_string(cpu) + " twice");
      }
      cpus.push_back(static_cast<int>(cpu));
    }
    from = comma + 1;
  }
  return cpus;
}

FieldDef cpuListField(std::string_view name, std::vector<int>* (*at)(Config&)) {
  return {name, [at](const YAML::Node& n, const std::string& key, Config& c) {
            std::string text;
            if (Error err = convertString(n, key, &text)) return err;
            Result<std::vector<int>> cpus = parseCPUList(text);
            if (!cpus.ok()) return Error::New("'" + key + "' " + cpus.error().text());
            *at(c) = std::move(*cpus);
            return Error();
          }};
}

FieldDef keyFilesField(std::string_view name, std::vector<KeyFile>* (*at)(Config&)) {
  return {name, [at](const YAML::Node& n, const std::string& key, Config& c) {
            std::string text;
            if (Error err = convertString(n, key, &text)) return err;
            Result<std::vector<KeyFile>> files = ParseKeyFiles(text);
            if (!files.ok()) return Error::New("'" + key + "' " + files.error().text());
            *at(c) = std::move(*files);
            return Error();
          }};
}

struct SectionDef {
  std::string_view name;
  std::vector<FieldDef> fields;
};

const std::vector<SectionDef>& sections() {
  static const std::vector<SectionDef> kSections = {
      {"App",
       {strField("Addr", [](Config& c) { return &c.App.Addr; }),
        strField("SnapshotPath", [](Config& c) { return &c.App.SnapshotPath; }),
        strField("MetricsAddr", [](Config& c) { return &c.App.MetricsAddr; }),
        cpuListField("UDPCPUs", [](Config& c) { return &c.App.UDPCPUs; }),
        strField("XDPInterface", [](Config& c) { return &c.App.XDPInterface; }),
        nonNegativeIntField("XDPQueues", [](Config& c) { return &c.App.XDPQueues; }),
        percentField("MaxShrinkPercent", [](Config& c) { return &c.App.MaxShrinkPercent; }),
        boolField("StartFromSnapshot", [](Config& c) { return &c.App.StartFromSnapshot; }),
        secondsOrDefault(
            "SnapshotMaxAge", [](Config& c) { return &c.App.SnapshotMaxAge; },
            kDefaultSnapshotMaxAge)}},
      {"Log", {strField("Level", [](Config& c) { return &c.Log.Level; })}},
      {"DB",
       {
           strField("DBType", [](Config& c) { return &c.DB.DBType; }),
           strField("Host", [](Config& c) { return &c.DB.Host; }),
           intField("Port", [](Config& c) { return &c.DB.Port; }),
           strField("User", [](Config& c) { return &c.DB.User; }),
           strField("Password", [](Config& c) { return &c.DB.Password; }),
           strField("DBName", [](Config& c) { return &c.DB.DBName; }),
           intField("MaxIdleConns", [](Config& c) { return &c.DB.MaxIdleConns; }),
           intField("MaxOpenConns", [](Config& c) { return &c.DB.MaxOpenConns; }),
           intField("ConnMaxLifetime", [](Config& c) { return &c.DB.ConnMaxLifetime; }),
           strField("SSLMode", [](Config& c) { return &c.DB.SSLMode; }),
           strField("CAFile", [](Config& c) { return &c.DB.CAFile; }),
           strField("LogLevel", [](Config& c) { return &c.DB.LogLevel; }),
           secondsOrDefault(
               "Timeout", [](Config& c) { return &c.DB.Timeout; }, kDefaultDBTimeout),
           nonNegativeIntField("LoadRowsPerSecond",
                               [](Config& c) { return &c.DB.LoadRowsPerSecond; }),
       }},
      {"RabbitMQ",
       {
           strField("Url", [](Config& c) { return &c.RabbitMQ.Url; }),
           strField("QueueName", [](Config& c) { return &c.RabbitMQ.QueueName; }),
           strField("ExchangeName", [](Config& c) { return &c.RabbitMQ.ExchangeName; }),
           strField("ExchangeType", [](Config& c) { return &c.RabbitMQ.ExchangeType; }),
           strField("ConsumerTag", [](Config& c) { return &c.RabbitMQ.ConsumerTag; }),
           strField("CAFile", [](Config& c) { return &c.RabbitMQ.CAFile; }),
       }},
      {"Report",
       {strField("Host", [](Config& c) { return &c.Report.Host; }),
        strField("CAFile", [](Config& c) { return &c.Report.CAFile; })}},
      {"Record", {strField("SOA", [](Config& c) { return &c.Record.SOA; })}},
      {"DNSSEC",
       {
           keyFilesField("KeyFiles", [](Config& c) { return &c.DNSSEC.KeyFiles; }),
           nonNegativeIntField("CacheMB", [](Config& c) { return &c.DNSSEC.CacheMB; }),
       }},
      {"RateLimit",
       {
           nonNegativeIntField("ResponsesPerSecond",
                               [](Config& c) { return &c.RateLimit.ResponsesPerSecond; }),
           nonNegativeIntField("Slip", [](Config& c) { return &c.RateLimit.Slip; }),
       }},
  };
  return kSections;
}

// Where the errors of keys go: with `collect` set, each is appended there and
// the walk goes on; without it, the first one ends the walk.
struct KeyErrors {
  std::vector<KeyError>* collect = nullptr;

  // True when the walk must stop with `err`.
  bool stop(std::string key, const Error& err) const {
    if (!err) return false;
    if (collect == nullptr) return true;
    collect->push_back(KeyError{std::move(key), err});
    return false;
  }
};

Error unmarshalSection(const SectionDef& sec, const YAML::Node& node, Config& cfg,
                       const KeyErrors& errs) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) {
    Error err =
        Error::New("'" + std::string(sec.name) + "' expects a mapping, got " + kindName(node));
    return errs.stop(std::string(sec.name), err) ? err : Error();
  }
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    for (const FieldDef& f : sec.fields) {
      if (!text::EqualFoldASCII(key, f.name)) continue;
      std::string path = std::string(sec.name) + "." + std::string(f.name);
      Error err = f.set(kv.second, path, cfg);
      if (errs.stop(path, err)) return err;
    }
  }
  return {};
}

std::string_view extension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
}

Result<Config> unmarshal(std::string_view yaml, const KeyErrors& errs) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Error::Wrap("read config failed", Error::New(e.what()));
  }
  Config cfg;
  if (!root || root.IsNull()) return cfg;  // an empty document leaves every field empty
  if (!root.IsMap()) {
    return Error::Wrap("read config failed",
                       Error::New(std::string("the document is ") + kindName(root) +
                                  ", not a mapping of sections"));
  }
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      Error err;
      if (text::EqualFoldASCII(key, "ReCacheInterval")) {
        err = convertInt(kv.second, "ReCacheInterval", &cfg.ReCacheInterval);
        if (!errs.stop("ReCacheInterval", err)) err = Error();
      } else {
        for (const SectionDef& sec : sections()) {
          if (text::EqualFoldASCII(key, sec.name) && !err)
            err = unmarshalSection(sec, kv.second, cfg, errs);
        }
      }
      if (err) return Error::Wrap("unmarshal config failed", err);
    }
  } catch (const YAML::Exception& e) {
    return Error::Wrap("unmarshal config failed", Error::New(e.what()));
  }
  return cfg;
}

}  // namespace

std::string_view KeyRoleName(KeyRole role) {
  switch (role) {
    case KeyRole::kCSK:
      return "csk";
    case KeyRole::kKSK:
      return "ksk";
    case KeyRole::kZSK:
      return "zsk";
    case KeyRole::kPublish:
      return "publish";
  }
  return "csk";
}

Result<std::vector<KeyFile>> ParseKeyFiles(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::vector<KeyFile> files;
  if (trim(text).empty()) return files;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    std::string_view entry = trim(
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (entry.empty()) return Error::New("has an empty entry");
    KeyFile f;
    std::string_view path = entry;
    const size_t colon = entry.rfind(':');
    if (colon != std::string_view::npos && entry.find('/', colon) == std::string_view::npos) {
      const std::string_view role = entry.substr(colon + 1);
      path = entry.substr(0, colon);
      bool known = false;
      for (KeyRole r : {KeyRole::kCSK, KeyRole::kKSK, KeyRole::kZSK, KeyRole::kPublish}) {
        if (text::EqualFoldASCII(role, KeyRoleName(r))) {
          f.Role = r;
          known = true;
        }
      }
      if (!known) {
        return Error::New("has an unknown role " + log::JSONString(role) + " in " +
                          log::JSONString(entry) + ": csk, ksk, zsk or publish");
      }
    }
    if (path.empty()) return Error::New("has an entry without a path: " + log::JSONString(entry));
    f.Path = std::string(path);
    files.push_back(std::move(f));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return files;
}

std::vector<std::string> KeyNames() {
  std::vector<std::string> out;
  for (const SectionDef& sec : sections()) {
    for (const FieldDef& f : sec.fields)
      out.push_back(std::string(sec.name) + "." + std::string(f.name));
  }
  out.emplace_back("ReCacheInterval");
  return out;
}

Result<Config> Unmarshal(std::string_view yaml) { return unmarshal(yaml, KeyErrors{}); }

Result<Config> Unmarshal(std::string_view yaml, std::vector<KeyError>& keyErrors) {
  return unmarshal(yaml, KeyErrors{&keyErrors});
}

Result<std::string> ReadConfigFile(std::string_view path) {
  if (path.empty()) {
    return Error::Wrap("read config failed", Error::New("no configuration file given"));
  }
  std::string_view ext = extension(path);
  if (!text::EqualFoldASCII(ext, "yaml") && !text::EqualFoldASCII(ext, "yml")) {
    return Error::Wrap("read config failed",
                       Error::New("unsupported config type " + quote(ext) +
                                  ": the file name must end in .yaml or .yml"));
  }
  Result<std::string> text = readFile(path);
  if (!text.ok()) return Error::Wrap("read config failed", text.error());
  return text;
}

Result<Config> Load(std::string_view path) {
  Result<std::string> text = ReadConfigFile(path);
  if (!text.ok()) return text.error();
  Result<Config> cfg = Unmarshal(*text);
  if (!cfg.ok()) return cfg;
  for (const Problem& p : Validate(*cfg)) {
    if (p.When == Enforced::kAtStart) return Error::Wrap("config: ", Error::New(p.Text));
  }
  if (Error err = rabbitMQQueueRandName(path, *cfg)) return err;
  return cfg;
}

}  // namespace vantor::config
