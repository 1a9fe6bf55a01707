#include "library/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace vantor::sys
