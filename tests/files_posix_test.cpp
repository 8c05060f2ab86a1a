// The files of --in and --out: files past 4 GiB (sparse, so they take no room), which a 32-bit build
// reads and truncates only with 64-bit offsets, and a failed fstat, which must not pass for "not a
// regular file".
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

#if defined(__GLIBC__)
// glibc lets this program's own fstat take the place of the library's for every caller; another C
// library may name or bind it otherwise, and there the failed-fstat case is left out.
#define ZEL_FAKE_FSTAT 1

namespace {

// The fstat call (counted from 1 once set) that fails with EOVERFLOW, as a 32-bit build's fstat of a
// file past 2 GiB did; 0 for none.
std::atomic<int> failingFstat{0};
std::atomic<int> fstatCalls{0};

// The name the C library's headers give fstat here: with 64-bit offsets on glibc it is fstat64.
#if defined(__USE_FILE_OFFSET64)
constexpr const char* kFstatSymbol = "fstat64";
#else
constexpr const char* kFstatSymbol = "fstat";
#endif

}  // namespace

// Takes the place of the C library's fstat in this program, the files layer's calls among them.
extern "C" int fstat(int fd, struct stat* st) noexcept {
  static const auto next = reinterpret_cast<int (*)(int, struct stat*)>(dlsym(RTLD_NEXT, kFstatSymbol));
  const int failing = failingFstat.load();
  if (failing != 0 && ++fstatCalls == failing) {
    errno = EOVERFLOW;
    return -1;
  }
  return next(fd, st);
}
#endif

namespace {

constexpr int64_t kPast4GiB = (int64_t{5} << 30) + 3;  // 5 GiB and an odd few bytes

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "zel-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    for (const std::string& f : made_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  // A sparse file of `size` bytes that ends in "end".
  std::string Sparse(const char* name, int64_t size) {
    std::string path = dir_ + "/" + name;
    made_.push_back(path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "end", 3, size - 3), 3);
    close(fd);
    return path;
  }

  static int64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }

  // The number the next open takes: a failed open that closed what it opened leaves it free.
  static int NextFreeDescriptor() {
    const int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
  }

#if ZEL_FAKE_FSTAT
  void FailFstat(int call) {
    fstatCalls = 0;
    failingFstat = call;
  }
#endif

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(FilesTest, InputPast4GiBOpensAndReadsToItsEnd) {
  const std::string big = Sparse("big.txt", kPast4GiB);
  int fd = -1;
  ASSERT_FALSE(OpenInputFile(big, fd));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lseek(fd, -3, SEEK_END), kPast4GiB - 3);
  char tail[4] = {};
  EXPECT_EQ(read(fd, tail, 3), 3);
  EXPECT_STREQ(tail, "end");
  close(fd);
}

TEST_F(FilesTest, OutputPast4GiBKeepsItsBytesUntilTheFirstWriteThenIsEmptied) {
  const std::string input = Sparse("in.txt", 10);
  const std::string old = Sparse("old.csv", kPast4GiB);
  int in = -1, fd = -1;
  ASSERT_FALSE(OpenInputFile(input, in));
  ASSERT_FALSE(OpenOutputFile(old, in, fd));
  EXPECT_EQ(SizeOf(old), kPast4GiB);
  ASSERT_FALSE(TruncateBeforeFirstWrite(fd));
  EXPECT_EQ(SizeOf(old), 0);
  close(fd);
  close(in);
}

TEST_F(FilesTest, OutputPast4GiBThatIsTheInputIsRefusedWhole) {
  const std::string big = Sparse("big.txt", kPast4GiB);
  int in = -1, fd = -1;
  ASSERT_FALSE(OpenInputFile(big, in));
  const Error err = OpenOutputFile(big, in, fd);
  EXPECT_EQ(err.Text(), "it is the input file");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(SizeOf(big), kPast4GiB);
  close(in);
}

#if ZEL_FAKE_FSTAT
TEST_F(FilesTest, FailedFstatIsTheErrorAndLeavesNothingOpenOrTruncated) {
  const std::string input = Sparse("in.txt", 10);
  const std::string old = Sparse("old.csv", 100);
  int in = -1;
  ASSERT_FALSE(OpenInputFile(input, in));
  struct Case {
    const char* what;
    int failingCall;  // the fstat that fails, in the order the layer makes them
    bool output;
  };
  for (const Case& c : {Case{"the input's own", 1, false}, Case{"the output's own", 1, true},
                        Case{"the input's, for the same-file check", 2, true}}) {
    SCOPED_TRACE(c.what);
    const int next = NextFreeDescriptor();
    int fd = -2;
    FailFstat(c.failingCall);
    const Error err = c.output ? OpenOutputFile(old, in, fd) : OpenInputFile(input, fd);
    FailFstat(0);
    EXPECT_EQ(err.Text(), SystemErrorText(EOVERFLOW));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(NextFreeDescriptor(), next);
    // Neither truncated now nor waiting to be at the next write.
    EXPECT_FALSE(TruncateBeforeFirstWrite(next));
    EXPECT_EQ(SizeOf(old), 100);
  }
  close(in);
}
#endif

}  // namespace
