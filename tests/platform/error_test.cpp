// Error codes, Result construction, and the codes the file reads report.
#include "platform/error.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using platform::Error;
using platform::Result;
using Code = Error::Code;

TEST(Error, CodesAndTexts) {
  struct Case {
    Error err;
    Code code;
    bool set;
  };
  // Error::Of with kNone and a text still yields kOther, because an error carrying a text must
  // test true.
  const Case cases[] = {
      {Error(), Code::kNone, false},
      {Error::Of("x"), Code::kOther, true},
      {Error::Of(Code::kNone, "x"), Code::kOther, true},  // a text is never "no error"
      {Error::NotFound("x"), Code::kNotFound, true},
      {Error::Corrupt("x"), Code::kCorrupt, true},
      {Error::Io("x"), Code::kIo, true},
      {Error::InvalidInput("x"), Code::kInvalidInput, true},
  };
  // An unset error tests false and has an empty text; every set case here carries the text "x".
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(static_cast<bool>(c.err), c.set);
    EXPECT_EQ(c.err.text(), c.set ? "x" : "");
  }
  EXPECT_TRUE(Error::NotFound("x").IsNotFound());
  EXPECT_FALSE(Error::NotFound("x").IsCorrupt());
  EXPECT_TRUE(Error::Corrupt("x").IsCorrupt());
}

// A Result can be returned from a bare error (its value is default-built), from a value and an
// error together, or from a value alone; Halves(4) gives {2, 2}.
Result<std::vector<int>> Halves(int n) {
  if (n % 2) return Error::InvalidInput("odd");
  // 0 is even, so it passes the odd check above and reaches this branch.
  if (n == 0) return {{}, Error::Of("zero")};  // a sentinel beside the error
  return std::vector<int>(2, n / 2);
}

Result<std::string> Named(bool ok) {
  if (!ok) return Error::NotFound("none");
  return "name";  // converts to the value type
}

TEST(Result, ComesFromAValueOrAnError) {
  auto even = Halves(4);
  EXPECT_FALSE(even.err);
  EXPECT_EQ(even.value, (std::vector<int>{2, 2}));

  auto odd = Halves(3);
  EXPECT_EQ(odd.err.code(), Code::kInvalidInput);
  EXPECT_TRUE(odd.value.empty());

  auto zero = Halves(0);
  EXPECT_EQ(zero.err.text(), "zero");

  EXPECT_EQ(Named(true).value, "name");
  EXPECT_TRUE(Named(false).err.IsNotFound());
  EXPECT_EQ(Named(false).value, "");

  // A value and an error can be set together, and a default Result holds 0 with no error.
  Result<double> both{-1, Error::Of("failed")};
  EXPECT_EQ(both.value, -1);
  EXPECT_TRUE(both.err);
  Result<double> none;
  EXPECT_EQ(none.value, 0);
  EXPECT_FALSE(none.err);
}

TEST(FileErrors, MissingIsNotFoundOthersAreIoOrRefusedInput) {
  const std::string dir = zolttest::MakeTempDir("errors-");
  ASSERT_FALSE(platform::WriteFile(dir + "/f", "12345"));
  std::filesystem::create_directory(dir + "/d");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(platform::ReadFile(dir + "/none").err.code(), Code::kNotFound);
  EXPECT_EQ(platform::ReadFile(dir + "/none/x").err.code(), Code::kNotFound);
  // A regular file used as a folder on the path is reported as not found rather than as an I/O
  // error.
  EXPECT_EQ(platform::ReadFile(dir + "/f/x").err.code(), Code::kNotFound);  // a file on the way
  // ReadFile reports a directory as an I/O error, while ReadRegularFile refuses special files as
  // invalid input.
  EXPECT_EQ(platform::ReadFile(dir + "/d").err.code(), Code::kIo);
  EXPECT_EQ(platform::ReadRegularFile(dir + "/none", 10).err.code(), Code::kNotFound);
  EXPECT_EQ(platform::ReadRegularFile(dir + "/fifo", 10).err.code(), Code::kInvalidInput);
  // A limit of 4 bytes is below the 5 bytes of f, so the read is refused as invalid input.
  EXPECT_EQ(platform::ReadRegularFile(dir + "/f", 4).err.code(), Code::kInvalidInput);
  // Writes differ from reads: a directory in place or a missing parent folder both give kIo, not
  // kNotFound.
  EXPECT_EQ(platform::WriteFile(dir + "/d", "x").code(), Code::kIo);
  EXPECT_EQ(platform::WriteFile(dir + "/none/x", "x").code(), Code::kIo);
  zolttest::RemoveTree(dir);
}

}  // namespace
