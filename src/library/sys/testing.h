// Test helpers at the system-call edge. FreeLoopbackPort is header-only;
// SendAll is in vantor_sys_testing (testing.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string_view>

namespace vantor::sys::testing {

// sys::WriteAll for a connected socket, with send(MSG_NOSIGNAL): a peer that
// has gone away gives EPIPE instead of SIGPIPE.
int SendAll(int fd, std::string_view data);

// A port on 127.0.0.1 that is free for both TCP and UDP a moment ago, for a
// server a test starts later. It is drawn at random from below the kernel's
// ephemeral range: outgoing connections (the server's own, or any other
// test's running alongside) take their local ports from that range, so a port
// the kernel handed out there could be taken again before the server binds
// it. 0 when no free port was found.
inline int FreeLoopbackPort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 11000) low = 32768;  // a range that starts this low leaves no room: assume the default
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<int> pick(10000, low - 1);
  auto free = [](int type, int port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int i = 0; i < 200; ++i) {
    const int port = pick(rng);
    if (free(SOCK_STREAM, port) && free(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

}  // namespace vantor::sys::testing
