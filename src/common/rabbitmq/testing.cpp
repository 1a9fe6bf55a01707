#include "common/rabbitmq/testing.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/rabbitmq/socket.h"
#include "library/log/log.h"
#include "library/sys/testing.h"

namespace vantor::rabbitmq::testing {

namespace {

constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";

// True when something accepts TCP connections on the loopback port.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string shellEnv(const std::string& dir, const std::string& node, int port, int dist) {
  return "RABBITMQ_NODENAME=" + node +
         " RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=" + std::to_string(port) +
         " RABBITMQ_DIST_PORT=" + std::to_string(dist) +
         " ERL_EPMD_ADDRESS=127.0.0.1 RABBITMQ_MNESIA_BASE=" + dir +
         "/mnesia RABBITMQ_LOG_BASE=" + dir + "/log RABBITMQ_PID_FILE=" + dir +
         "/pid RABBITMQ_ENABLED_PLUGINS_FILE=" + dir +
         "/enabled_plugins RABBITMQ_CONFIG_FILE=" + dir + "/rabbitmq HOME=" + dir;
}

}  // namespace

std::string SharedBrokerURL(bool* require) {
  const char* req = std::getenv("VANTOR_TEST_REQUIRE_SERVICES");
  *require = req != nullptr && std::string(req) == "1";
  const char* url = std::getenv("VANTOR_TEST_AMQP_URL");
  return url != nullptr ? url : "";
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> seq{0};
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

bool BrokerInstalled(std::string* why) {
  if (access(kServer, X_OK) == 0) return true;
  *why = std::string(kServer) + " is not installed";
  return false;
}

PrivateBroker::PrivateBroker(std::optional<BrokerTLS> tls) {
  dir_ = "/tmp/vantor-broker-" + UniqueName("t");
  node_ = "vt" + std::to_string(getpid()) + "x" + std::to_string(sys::testing::FreeLoopbackPort()) +
          "@localhost";
  port_ = sys::testing::FreeLoopbackPort();
  distPort_ = sys::testing::FreeLoopbackPort();
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  std::ofstream conf(dir_ + "/rabbitmq.conf");
  conf << "loopback_users = none\n";
  if (tls) {
    tlsPort_ = sys::testing::FreeLoopbackPort();
    conf << "listeners.ssl.1 = 127.0.0.1:" << tlsPort_ << "\n"
         << "ssl_options.cacertfile = " << tls->CAFile << "\n"
         << "ssl_options.certfile = " << tls->CertFile << "\n"
         << "ssl_options.keyfile = " << tls->KeyFile << "\n"
         << "ssl_options.verify = verify_none\n"
         << "ssl_options.fail_if_no_peer_cert = false\n";
  }
}

PrivateBroker::~PrivateBroker() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error PrivateBroker::Start() {
  const std::string env = shellEnv(dir_, node_, port_, distPort_);
  const std::string start =
      "env " + env + " setsid " + kServer + " >>" + dir_ + "/out.log 2>&1 </dev/null &";
  if (std::system(start.c_str()) != 0) return Error::New("cannot start rabbitmq-server");
  running_ = true;
  // Ready when an AMQP login succeeds and the TLS port takes connections.
  // Usually 12-15 s; allow for a machine busy with other servers' tests.
  for (int i = 0; i < 720; i++) {
    Publisher p(URL());
    if (p.ok() && (tlsPort_ == 0 || accepts(tlsPort_))) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Error::New("rabbitmq-server did not start; see " + dir_ + "/out.log");
}

void PrivateBroker::Stop() {
  if (!running_) return;
  running_ = false;
  std::ifstream f(dir_ + "/pid");
  pid_t pid = 0;
  for (int i = 0; i < 100 && !(f >> pid); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f = std::ifstream(dir_ + "/pid");
  }
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300 && kill(pid, 0) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::filesystem::remove(dir_ + "/pid");
}

std::string PrivateBroker::URL() const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/";
}

std::string PrivateBroker::TLSURL(std::string_view host, std::string_view password) const {
  return "amqps://guest:" + std::string(password) + "@" + std::string(host) + ":" +
         std::to_string(tlsPort_) + "/";
}

Publisher::Publisher(const std::string& url) {
  BrokerURL parsed;
  if (!parsed.Parse(url)) return;
  amqp_connection_state_t c = amqp_new_connection();
  LoginOptions opts;
  opts.timeout = timeval{5, 0};
  auto check = [](std::string_view step, const amqp_rpc_reply_t& r) {
    return r.reply_type == AMQP_RESPONSE_NORMAL ? Error()
                                                : Error::New(std::string(step) + " failed");
  };
  if (Login(c, parsed, opts, check)) {
    amqp_destroy_connection(c);
    return;
  }
  conn_ = c;
}

Publisher::~Publisher() {
  if (conn_ == nullptr) return;
  auto c = static_cast<amqp_connection_state_t>(conn_);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

Error Publisher::reply() {
  auto c = static_cast<amqp_connection_state_t>(conn_);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return Error();
  return Error::New("publisher rpc failed: " + std::to_string(r.reply_type));
}

Error Publisher::DeclareExchange(const std::string& name, const std::string& type, bool durable) {
  amqp_exchange_declare(static_cast<amqp_connection_state_t>(conn_), 1,
                        amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type.c_str()), 0,
                        durable, 0, 0, amqp_empty_table);
  return reply();
}

Error Publisher::DeleteExchange(const std::string& name) {
  amqp_exchange_delete(static_cast<amqp_connection_state_t>(conn_), 1,
                       amqp_cstring_bytes(name.c_str()), 0);
  return reply();
}

Error Publisher::DeleteQueue(const std::string& name) {
  amqp_queue_delete(static_cast<amqp_connection_state_t>(conn_), 1,
                    amqp_cstring_bytes(name.c_str()), 0, 0);
  return reply();
}

Error Publisher::Publish(const std::string& exchange, const std::string& key,
                         std::string_view body) {
  amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
  const int st = amqp_basic_publish(static_cast<amqp_connection_state_t>(conn_), 1,
                                    amqp_cstring_bytes(exchange.c_str()),
                                    amqp_cstring_bytes(key.c_str()), 0, 0, nullptr, b);
  return st == AMQP_STATUS_OK ? Error() : Error::New(amqp_error_string2(st));
}

StderrCapture::StderrCapture(int fd) : fd_(fd) {
  if (fd_ == STDOUT_FILENO) log::Flush();  // the process log: what is queued is not ours
  path_ = "/tmp/vantor-capture-" + UniqueName("c");
  const int file = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

StderrCapture::~StderrCapture() {
  if (fd_ == STDOUT_FILENO) log::Flush();
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
}

std::string StderrCapture::Text() const {
  if (fd_ == STDOUT_FILENO) log::Flush();  // the process log writes from its own thread
  std::ifstream f(path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int StderrCapture::Count(std::string_view needle) const {
  const std::string text = Text();
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

bool StderrCapture::WaitFor(std::string_view needle, int times,
                            std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vantor::rabbitmq::testing
