// The queue-name rewrite: on its first start a node completes its AMQP queue
// name with a timestamp and a random number and records it in its
// configuration file, so that it keeps consuming the same queue of its own
// across restarts.
//
// The file is edited as text: libfyaml gives the exact byte range of the
// queueName scalar, only those bytes are replaced, and the result is parsed
// again to check it holds the new name. Comments, key order, indentation and
// quoting of everything else stay as they were.
#include <libfyaml.h>
#include <time.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <memory>
#include <random>

#include "app/config/config.h"
#include "app/config/file.h"
#include "library/text/ascii.h"

namespace vantor::config {
namespace {

bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` holds a name this rewrite completed: an underscore, 14 digits,
// an underscore and 2 digits, anywhere in it. The usual form is a word
// character before that underscore (\w+_\d{14}_\d{2}); the underscore may also
// start the name or follow another character, because a configured name that
// is empty or ends in a character such as '-' is completed the same way, and
// such a name must be recognised too: otherwise it would be extended again at
// every start and the node would declare a new queue each time.
bool hasCompletedName(std::string_view s) {
  constexpr size_t kTail = 1 + 14 + 1 + 2;
  for (size_t i = 0; i + kTail <= s.size(); ++i) {
    if (s[i] != '_') continue;
    bool ok = true;
    for (size_t j = 1; j <= 14 && ok; ++j) ok = isDigit(s[i + j]);
    ok = ok && s[i + 15] == '_' && isDigit(s[i + 16]) && isDigit(s[i + 17]);
    if (ok) return true;
  }
  return false;
}

std::string localTimestamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  size_t n = ::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

struct DocDeleter {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};
using DocPtr = std::unique_ptr<fy_document, DocDeleter>;

DocPtr parseDocument(const std::string& text) {
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  return DocPtr(fy_document_build_from_string(&cfg, text.data(), text.size()));
}

std::string_view scalarText(fy_node* n) {
  if (n == nullptr || fy_node_get_type(n) != FYNT_SCALAR) return {};
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

// The last pair of mapping `map` whose key is a scalar equal to `key` in any
// letter case: the one whose value the loader keeps.
fy_node_pair* findPair(fy_node* map, std::string_view key) {
  if (map == nullptr || fy_node_get_type(map) != FYNT_MAPPING) return nullptr;
  fy_node_pair* found = nullptr;
  void* iter = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &iter)) {
    fy_node* k = fy_node_pair_key(p);
    if (k != nullptr && !fy_node_is_alias(k) && fy_node_get_type(k) == FYNT_SCALAR &&
        text::EqualFoldASCII(scalarText(k), key)) {
      found = p;
    }
  }
  return found;
}

// The pair RabbitMQ -> QueueName, keys in any letter case, as the loader
// matches them: the last QueueName key of the last RabbitMQ section holding
// one, whose value is the one the node uses.
fy_node_pair* findQueueName(fy_document* doc) {
  fy_node* root = fy_document_root(doc);
  if (root == nullptr || fy_node_get_type(root) != FYNT_MAPPING) return nullptr;
  fy_node_pair* found = nullptr;
  void* iter = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(root, &iter)) {
    fy_node* k = fy_node_pair_key(p);
    if (k == nullptr || fy_node_is_alias(k) || fy_node_get_type(k) != FYNT_SCALAR ||
        !text::EqualFoldASCII(scalarText(k), "RabbitMQ")) {
      continue;
    }
    if (fy_node_pair* q = findPair(fy_node_pair_value(p), "QueueName")) found = q;
  }
  return found;
}

bool isPlainSafe(std::string_view s) {
  if (s.empty() || !(isWord(s[0]))) return false;
  for (char c : s) {
    if (!(isWord(c) || c == '.' || c == '-' || c == '/')) return false;
  }
  return true;
}

std::string doubleQuoted(std::string_view s, bool withQuotes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (withQuotes) out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  if (withQuotes) out += '"';
  return out;
}

// The text that replaces the scalar's bytes, written in the scalar's own style
// where that style can hold the name.
Result<std::string> renderIn(fy_node_style style, std::string_view name) {
  switch (style) {
    case FYNS_PLAIN:
    case FYNS_ANY:
      return isPlainSafe(name) ? std::string(name) : doubleQuoted(name, true);
    case FYNS_DOUBLE_QUOTED:
      return doubleQuoted(name, false);
    case FYNS_SINGLE_QUOTED: {
      std::string out;
      for (char c : name) {
        out += c;
        if (c == '\'') out += '\'';
      }
      return out;
    }
    default:
      return Error::New("the queueName value is a block scalar; write it on one line");
  }
}

// The new file text with the value of RabbitMQ.QueueName set to `name`, or
// the unchanged text when the file has no such key.
Result<std::string> replaceQueueName(fy_document* doc, const std::string& text,
                                     std::string_view name) {
  fy_node_pair* pair = findQueueName(doc);
  if (pair == nullptr) return text;
  fy_node* value = fy_node_pair_value(pair);
  if (value != nullptr && (fy_node_is_alias(value) || fy_node_get_type(value) != FYNT_SCALAR)) {
    return text;
  }
  fy_token* tok = value ? fy_node_get_scalar_token(value) : nullptr;
  std::string out;
  if (tok != nullptr) {
    const fy_mark* start = fy_token_start_mark(tok);
    const fy_mark* end = fy_token_end_mark(tok);
    Result<std::string> rendered = renderIn(fy_node_get_style(value), name);
    if (!rendered.ok()) return rendered.error();
    out = text.substr(0, start->input_pos) + *rendered + text.substr(end->input_pos);
  } else {
    // "queueName:" with no value: write the name right after the colon.
    fy_token* ktok = fy_node_get_scalar_token(fy_node_pair_key(pair));
    const fy_mark* kend = ktok ? fy_token_end_mark(ktok) : nullptr;
    size_t pos = kend ? kend->input_pos : text.size();
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) ++pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size() || text[pos] != ':') {
      return Error::New("cannot find where the queueName value goes");
    }
    ++pos;
    Result<std::string> rendered = renderIn(FYNS_PLAIN, name);
    out = text.substr(0, pos) + " " + *rendered + text.substr(pos);
  }

  // The edited text must parse and hold exactly the new name.
  DocPtr check = parseDocument(out);
  fy_node_pair* again = check ? findQueueName(check.get()) : nullptr;
  if (again == nullptr || scalarText(fy_node_pair_value(again)) != name) {
    return Error::New("the edited file does not read back the new queue name");
  }
  return out;
}

bool isEmptyDocument(const std::string& text) {
  try {
    YAML::Node n = YAML::Load(text);
    return !n || n.IsNull();
  } catch (const YAML::Exception&) {
    return false;
  }
}

// The file text with `name` recorded as the queue name, or the unchanged
// text when the file has nowhere to hold it (an empty or comment-only file,
// no RabbitMQ.QueueName key in any letter case).
Result<std::string> recordQueueName(const std::string& text, std::string_view name) {
  if (isEmptyDocument(text)) return text;
  DocPtr doc = parseDocument(text);
  if (!doc) {
    return Error::Wrap("unmarshal rabbitmq failed", Error::New("the file is not valid YAML"));
  }
  Result<std::string> edited = replaceQueueName(doc.get(), text, name);
  if (!edited.ok()) return Error::Wrap("marshal rabbitmq failed", edited.error());
  return edited;
}

// The completed form of a queue name.
std::string completeQueueName(std::string_view queue) {
  std::string name(queue);
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name + "_" + localTimestamp() + "_" + std::to_string(randInt(10, 99));
}

}  // namespace

int64_t randInt(int64_t min, int64_t max) {
  if (min >= max || min < 0) return max;
  auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  std::uniform_int_distribution<int64_t> dist(min, max - 1);
  return dist(gen);
}

Error rabbitMQQueueRandName(std::string_view path, Config& cfg) {
  std::string& queue = cfg.RabbitMQ.QueueName;
  if (hasCompletedName(queue)) return {};

  std::string name = completeQueueName(queue);
  queue = name;

  Result<std::string> text = readFile(path);
  if (!text.ok()) return Error::Wrap("read config file failed", text.error());
  Result<std::string> edited = recordQueueName(*text, name);
  if (!edited.ok()) return edited.error();
  if (*edited == *text) return {};  // nowhere in the file to record the name
  if (Error err = replaceFile(path, *edited)) return Error::Wrap("write rabbitmq failed", err);
  return {};
}

bool isQueueNameCompletion(std::string_view running, std::string_view configured) {
  if (hasCompletedName(configured)) return false;
  std::string_view base = configured;
  while (!base.empty() && base.back() == '_') base.remove_suffix(1);
  constexpr size_t kTail = 1 + 14 + 1 + 2;  // "_" timestamp "_" number
  if (running.size() != base.size() + kTail || !running.starts_with(base)) return false;
  return hasCompletedName(running.substr(base.size()));
}

Result<QueueNameRewrite> planQueueNameRewrite(std::string_view text, std::string_view queue) {
  if (hasCompletedName(queue)) return QueueNameRewrite::kCompleted;
  const std::string before(text);
  Result<std::string> edited = recordQueueName(before, completeQueueName(queue));
  if (!edited.ok()) return edited.error();
  return *edited == before ? QueueNameRewrite::kNotRecorded : QueueNameRewrite::kRecorded;
}

}  // namespace vantor::config
