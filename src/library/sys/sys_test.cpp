#include "library/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/sys/testing.h"

namespace vantor::sys {
namespace {

TEST(ErrnoTextTest, LowerCasesTheFirstLetterButNotAnAcronym) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EREMOTEIO), "remote I/O error");
  EXPECT_EQ(ErrnoText(73), "RFS specific error");  // ERFS on Linux
}

// A pipe much smaller than the data, non-blocking on the writing side: the
// writes come back short and with EAGAIN until the reader catches up.
TEST(WriteAllTest, WholeBufferThroughAFullNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(p[1], data), 0);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(got == data);
}

TEST(WriteAllTest, ReportsTheErrno) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write, no call made
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_EQ(testing::SendAll(sv[0], "to nobody"), EPIPE);  // and no SIGPIPE
  ::close(sv[0]);
}

TEST(SplitHostPortTest, ListenAddressForms) {
  struct Case {
    const char* addr;
    const char* host;  // or the error's text
    const char* port;  // nullptr: an error
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53"},
      {"ns1.example:5353", "ns1.example", "5353"},
      {":53", "", "53"},  // every local address
      {"[::1]:53", "::1", "53"},
      {"[::]:53", "::", "53"},
      {"127.0.0.1:", "127.0.0.1", ""},  // the port is the caller's to judge
      {":", "", ""},
      {"127.0.0.1:port", "127.0.0.1", "port"},
      {"127.0.0.1", "missing port in address", nullptr},
      {"", "missing port in address", nullptr},
      {"[::1:53", "missing ']' in address", nullptr},
      {"[::1]", "missing ']' in address", nullptr},  // its last colon is inside the brackets
      {"[::1]x:53", "missing ']' in address", nullptr},
      {"::1:53", "too many colons in address", nullptr},
      {"a:b:c", "too many colons in address", nullptr},
  };
  for (const Case& c : cases) {
    Result<HostPort> got = SplitHostPort(c.addr);
    if (c.port == nullptr) {
      ASSERT_FALSE(got.ok()) << c.addr;
      EXPECT_EQ(got.error().text(), c.host) << c.addr;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.addr << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

TEST(FolderOfTest, TheTextBeforeTheLastSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"snap.bin", "."},
      {"", "."},
      {"/snap.bin", "/"},
      {"/var/lib/vantor/snap.bin", "/var/lib/vantor"},
      {"data/snap.bin", "data"},
      {"./snap.bin", "."},
      {"../snap.bin", ".."},
      {"/var/lib/vantor/", "/var/lib/vantor"},  // a trailing slash: the text before it
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(FolderOf(path), want) << path;
}

}  // namespace
}  // namespace vantor::sys
