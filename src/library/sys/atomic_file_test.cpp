/*
 * Runs ReplaceFile on real files in a fresh folder under /tmp that the fixture makes and removes
 * for each test. A fixed umask of 022 makes the expected permission bits predictable. The tables
 * of cases go through a whole replacement, then check the result struct, the file's content and
 * mode, and the names in the folder, so a stray temporary file shows up.
 */
#include "library/sys/atomic_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/sys/sys.h"

namespace vantor::sys {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/file.txt";
    // The umask belongs to the whole process, so the old one is saved here and TearDown puts it
    // back.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }

  void put(const std::string& text, mode_t mode) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    // The mode is set after the write because creating a file applies the umask, and truncating an
    // existing one keeps its old bits.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t modeOf() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  std::string dir_, path_;
  mode_t oldMask_ = 0;
};

ReplaceResult writeText(const std::string& path, const ReplaceOptions& opts,
                        const std::string& text) {
  return ReplaceFile(path, opts, [&](int fd) { return WriteAll(fd, text); });
}

TEST_F(ReplaceFileTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    ReplaceOptions opts;
    int oldMode;  // -1: no file before
    mode_t want;
  };
  // Under umask 022, 0666 becomes 0644. The last case tells fchmod from a plain open: without the
  // exact bits it would end as 0644, not 0666.
  const Case cases[] = {
      // mode less the umask (022), whatever the old file had
      {"new file", {.mode = 0666}, -1, 0644},
      {"over a file", {.mode = 0666}, 0600, 0644},
      {"unique temporary", {.mode = 0666, .uniqueTemp = true}, 0600, 0644},
      // the old file's bits, or mode, exactly: no umask
      {"keep mode", {.keepMode = true}, 0640, 0640},
      {"keep mode, unique temporary", {.keepMode = true, .uniqueTemp = true}, 0604, 0604},
      {"keep mode, no file before", {.mode = 0666, .keepMode = true}, -1, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a target, so -1 really means no old file and no mode carries over
    // from the case before.
    fs::remove(path_);
    if (c.oldMode >= 0) put("old content", static_cast<mode_t>(c.oldMode));
    const ReplaceResult r = writeText(path_, c.opts, "new content");
    ASSERT_TRUE(r.ok()) << static_cast<int>(r.failed) << " " << ErrnoText(r.err);
    EXPECT_EQ(content(), "new content");
    EXPECT_EQ(modeOf(), c.want);
    EXPECT_EQ(names(), std::vector<std::string>{"file.txt"});
    if (c.opts.uniqueTemp) {
      // rfind with position 0 can match only at the start, so this is a prefix check; the next
      // line fixes the length of the random tail.
      EXPECT_EQ(r.tmp.rfind(dir_ + "/.file.txt.tmp-", 0), 0u) << r.tmp;
      EXPECT_EQ(r.tmp.size(), dir_.size() + std::string("/.file.txt.tmp-XXXXXX").size());
    } else {
      EXPECT_EQ(r.tmp, path_ + ".tmp");
    }
  }
}

TEST_F(ReplaceFileTest, WriterGetsTheTemporaryFileToReadBack) {
  // A writer may read what it wrote (the snapshot's checksum does).
  const ReplaceResult r = ReplaceFile(path_, {}, [](int fd) {
    if (int err = WriteAll(fd, "abc")) return err;
    char back[3];
    // WriteAll leaves the offset at 3; pread names offset 0 itself, so no seek is needed.
    return ::pread(fd, back, 3, 0) == 3 && std::string(back, 3) == "abc" ? 0 : EIO;
  });
  EXPECT_TRUE(r.ok()) << ErrnoText(r.err);
  EXPECT_EQ(content(), "abc");
}

TEST_F(ReplaceFileTest, FailureLeavesTheOldFile) {
  struct Case {
    const char* name;
    // Relative to dir_; empty means path_.
    std::string path;
    ReplaceOptions opts;
    int writeErr;  // what the writer returns
    ReplaceStep step;
    int err;
  };
  const Case cases[] = {
      {"writer gives up", "", {}, ECANCELED, ReplaceStep::kWrite, ECANCELED},
      {"writer gives up, unique", "", {.uniqueTemp = true}, EIO, ReplaceStep::kWrite, EIO},
      {"no such folder", "missing/file.txt", {}, 0, ReplaceStep::kCreate, ENOENT},
      {"no such folder, unique",
       "missing/file.txt",
       {.uniqueTemp = true},
       0,
       ReplaceStep::kCreate,
       ENOENT},
      // A folder in the way: everything is written, the rename fails.
      {"rename over a folder", "sub", {}, 0, ReplaceStep::kRename, EISDIR},
  };
  // A plain file cannot be renamed over a folder, so the "sub" case gets through write, fsync and
  // close before it fails with EISDIR.
  ASSERT_TRUE(fs::create_directory(dir_ + "/sub"));
  std::ofstream(dir_ + "/sub/inside") << "x";  // not empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // file.txt is rewritten for every case, even where the target is another path, so the content
    // and mode checks below hold for the whole table.
    put("old content", 0640);
    const std::string path = c.path.empty() ? path_ : dir_ + "/" + c.path;
    const ReplaceResult r = ReplaceFile(path, c.opts, [&](int fd) {
      if (int err = WriteAll(fd, "partial")) return err;
      return c.writeErr;
    });
    EXPECT_EQ(r.failed, c.step);
    EXPECT_EQ(r.err, c.err) << ErrnoText(r.err);
    EXPECT_FALSE(r.tmp.empty());
    EXPECT_FALSE(fs::exists(r.tmp)) << r.tmp;
    EXPECT_EQ(content(), "old content");
    EXPECT_EQ(modeOf(), 0640u);
    // The directory iterator gives no fixed order, so the names are sorted before comparing.
    std::vector<std::string> got = names();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"file.txt", "sub"}));
  }
}

}  // namespace
}  // namespace vantor::sys
