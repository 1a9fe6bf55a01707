#include "common/tls/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/sys/testing.h"

namespace vantor::tls::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs one openssl command with its messages appended to the folder's log.
Error openssl(const std::string& dir, const std::string& args) {
  const std::string log = dir + "/openssl.log";
  const std::string cmd = "openssl " + args + " >>" + log + " 2>&1 </dev/null";
  if (std::system(cmd.c_str()) == 0) return Error();
  // The text up to the first space names the subcommand, such as "req". The log is appended to, so
  // it also shows the output of earlier commands.
  return Error::New("openssl " + args.substr(0, args.find(' ')) + " failed: " + readAll(log));
}

// Only builds the arguments of a self-signed CA request. They pass through a shell, so the single
// quotes keep a name with spaces in one piece.
std::string newCA(const std::string& dir, const std::string& name, const std::string& cn) {
  return "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir + "/" +
         name + ".key -out " + dir + "/" + name + ".pem -days 2 -subj '/CN=" + cn +
         "' -addext 'basicConstraints=critical,CA:TRUE' -addext "
         "'keyUsage=critical,keyCertSign,cRLSign'";
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so it has to run on the
// thread where the call failed.
std::string sslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Returns a connected socket that the caller must close, or -1.
int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool OpensslAvailable(std::string* why) {
  if (std::system("command -v openssl >/dev/null 2>&1") == 0) return true;
  *why = "the openssl command is not installed";
  return false;
}

Result<std::unique_ptr<Certs>> Certs::Make() {
  std::string tmpl = "/tmp/vantor-tls-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr)
    return Error::New("cannot create a folder for the certificates");
  // From here on an early return destroys the object, and its destructor removes the folder with
  // whatever was written.
  std::unique_ptr<Certs> c(new Certs());
  c->Dir = tmpl;
  const std::string& d = c->Dir;
  c->CAFile = d + "/ca.pem";
  c->OtherCAFile = d + "/other.pem";
  c->CertFile = d + "/server.pem";
  c->KeyFile = d + "/server.key";
  std::ofstream(d + "/server.ext") << "subjectAltName=DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\n"
                                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=serverAuth\n";
  // The order matters: the last command signs server.csr with ca.pem and ca.key, which the first
  // and third commands create.
  for (const std::string& args :
       {newCA(d, "ca", "Vantor Test CA"), newCA(d, "other", "Unrelated Test CA"),
        "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + c->KeyFile +
            " -out " + d + "/server.csr -subj /CN=localhost",
        "x509 -req -in " + d + "/server.csr -CA " + c->CAFile + " -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -out " + c->CertFile + " -extfile " + d +
            "/server.ext"}) {
    if (Error err = openssl(d, args)) return err;
  }
  return c;
}

Certs::~Certs() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing a filesystem
  // error out of the destructor.
  std::filesystem::remove_all(Dir, ec);
}

Result<std::unique_ptr<Relay>> Relay::Start(const std::string& certFile, const std::string& keyFile,
                                            uint16_t backendPort) {
  // A peer that goes away mid-write must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  // Early returns below run the destructor on a half-built relay. It copes through the defaults:
  // no joinable thread, listenFd_ at -1 and a null ctx_.
  std::unique_ptr<Relay> r(new Relay());
  r->backendPort_ = backendPort;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error::New("SSL_CTX_new: " + sslError());
  r->ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error::New("load the relay's certificate: " + sslError());
  }
  r->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then reads
  // back which.
  if (r->listenFd_ < 0 || bind(r->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(r->listenFd_, 16) != 0 ||
      getsockname(r->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Error::New("relay listen: " + std::string(strerror(errno)));
  }
  r->port_ = ntohs(a.sin_port);
  // The thread keeps a raw pointer to the relay. Returning the unique_ptr moves only the pointer,
  // so the object's address stays valid.
  r->acceptor_ = std::thread(&Relay::acceptLoop, r.get());
  return r;
}

Relay::~Relay() {
  stop_ = true;
  // Joining the acceptor first ensures that no worker or socket is added after the lists are
  // handled below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    MutexLock lk(mu_);
    // Shutdown wakes a worker blocked on its client but leaves the descriptor open, since serve
    // closes it itself.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, because each worker takes it on its way out. The context is freed only
  // after they have finished with it.
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void Relay::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop_ even when no client connects.
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held across both insertions, so a worker that ends at once cannot look for its socket before
    // it is listed.
    MutexLock lk(mu_);
    open_.push_back(fd);
    workers_.emplace_back(&Relay::serve, this, fd);
  }
}

void Relay::serve(int fd) {
  // A client that stops talking cannot hold a worker for long.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    handshakes_++;
    const int back = connectLoopback(backendPort_);
    char buf[16384];
    while (back >= 0 && !stop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
      const bool pending = SSL_pending(ssl) > 0;
      if (!pending && poll(p, 2, 100) < 0 && errno != EINTR) break;
      if (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 ||
            sys::testing::SendAll(back, std::string_view(buf, static_cast<size_t>(n))) != 0)
          break;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = read(back, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      }
    }
    if (back >= 0) close(back);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  MutexLock lk(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  close(fd);
}

}  // namespace vantor::tls::testing
