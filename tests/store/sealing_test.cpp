// Model file envelope: 12-byte nonce, ciphertext, 16-byte tag, key = hex MD5 of the passphrase.
#include "store/sealing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/consolelog.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

namespace enc = zolt::store::sealing;
const std::string kPass = "Tqf3957#@";

// createHash returns the digest as lowercase hex, two characters per byte, so every passphrase,
// the empty one included, gives a 32-character key.
TEST(Encryption, KeyIsLowerHexMd5OfThePassphrase) {
  EXPECT_EQ(enc::createHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(enc::createHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(enc::createHash(kPass).size(), 32u);
}

// "model text" is 10 bytes, so each envelope is 12 + 10 + 16 = 38 bytes. The two envelopes must
// differ while both still decrypt, so each call has to draw its own nonce.
TEST(Encryption, SameTextTwiceGivesDifferentEnvelopesThatBothOpen) {
  auto a = enc::encrypt("model text", kPass);
  auto b = enc::encrypt("model text", kPass);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(a.value.size(), 12u + 10u + 16u);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(enc::decrypt(a.value, kPass), "model text");
  EXPECT_EQ(enc::decrypt(b.value, kPass), "model text");
  EXPECT_EQ(enc::decrypt(a.value, "other"), "");  // wrong passphrase: empty, no error
}

// The "abc" envelope is 12 + 3 + 16 = 31 bytes. The cases are: nothing, 5 bytes, the nonce alone,
// 27 bytes (one short of the 28-byte minimum), and 30 bytes with the tag cut. Each one decrypts to
// empty bytes.
TEST(Encryption, ShortOrDamagedInputsOpenToEmptyBytes) {
  auto a = enc::encrypt("abc", kPass);
  ASSERT_FALSE(a.err);
  for (const std::string& bad : {std::string(), std::string(5, 'x'), a.value.substr(0, 12), a.value.substr(0, 27),
                                 a.value.substr(0, a.value.size() - 1)})
    EXPECT_EQ(enc::decrypt(bad, kPass), "") << bad.size();
}

// Each test gets its own temporary directory, which is removed with everything in it afterwards.
class EncryptedFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zolttest::MakeTempDir("enc-"); }
  void TearDown() override { zolttest::RemoveTree(dir_); }
  std::string dir_;
};

// 28 = 12-byte nonce + 0 ciphertext bytes + 16-byte tag. EncryptFile returns a false error on
// success.
TEST_F(EncryptedFile, EmptyPlainTextMakesA28ByteFile) {
  const std::string path = dir_ + "/empty_jsonlrg";
  ASSERT_FALSE(enc::EncryptFile(path, "", kPass));
  EXPECT_EQ(zolttest::ReadText(path).size(), 28u);
  auto r = enc::DecryptFile(path, kPass);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
}

TEST_F(EncryptedFile, FlippedByteDecryptsToEmptyWithoutError) {
  const std::string path = dir_ + "/m_jsongp";
  ASSERT_FALSE(enc::EncryptFile(path, "{\"tree\":[1,2,3]}", kPass));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back. With a mask of
  // 022 the file must be 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));
  std::string bytes = zolttest::ReadText(path);
  // The plain text is 16 bytes, so the file is 44 bytes and ciphertext runs from offset 12 to 27.
  // Flipping the low bit at each offset must leave an empty result and no error.
  for (size_t at : {size_t(0), size_t(13), bytes.size() - 1}) {  // nonce, ciphertext, tag
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    zolttest::WriteText(path, damaged);
    auto r = enc::DecryptFile(path, kPass);
    EXPECT_FALSE(r.err) << at;
    EXPECT_EQ(r.value, "") << at;
  }
  // Writing the untouched bytes back shows that the damage, not the passphrase, caused the empty
  // results.
  zolttest::WriteText(path, bytes);
  EXPECT_EQ(enc::DecryptFile(path, kPass).value, "{\"tree\":[1,2,3]}");
}

TEST_F(EncryptedFile, MissingFileAndUncreatableFileAreErrors) {
  platform::ConsoleCapture cap;
  auto r = enc::DecryptFile(dir_ + "/none", kPass);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(cap.Text(), "ERROR: Cannot read file:  open " + dir_ + "/none: no such file or directory\n");
  // A path under directories that don't exist can't be created, so EncryptFile returns a true
  // error.
  EXPECT_TRUE(enc::EncryptFile(dir_ + "/no/dir/x", "abc", kPass));
}

}  // namespace
