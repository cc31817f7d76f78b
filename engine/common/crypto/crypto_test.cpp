// Known answers: MD5 (RFC 1321), HMAC-MD5 (RFC 2104), AES-128-CFB128 (SP 800-38A F.3.13); the
// AEAD answers were computed with Python's cryptography package; SHAKE128 is checked against
// OpenSSL's one-shot output across many block boundaries.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/aes_cfb.h"
#include "engine/common/crypto/digest.h"
#include "engine/common/crypto/hex.h"
#include "engine/common/crypto/fnv.h"
#include "engine/common/crypto/shake.h"

namespace ondrix::common::crypto {
namespace {

// Reads two digits per byte, so "2b7e" becomes 0x2b, 0x7e. An odd last digit is dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ToHex(std::span<const uint8_t> b) { return common::crypto::HexString(b); }

// Views the text's own bytes without a copy, so the result must not outlive the text.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Md5, KnownAnswersAndContinuedComputation) {
  EXPECT_EQ(ToHex(Md5Sum(Bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  Md5 m;
  m.Update(Bytes("a"));
  // Taking a digest after "a" must not end the computation: adding "bc" afterwards still has to
  // give the digest of "abc".
  Digest16 first = m.Sum();
  m.Update(Bytes("bc"));
  EXPECT_EQ(first, Md5Sum(Bytes("a")));
  EXPECT_EQ(ToHex(m.Sum()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HmacMd5, Rfc2104Answer) {
  std::vector<uint8_t> key(16, 0x0b);
  EXPECT_EQ(ToHex(HmacMd5(key, Bytes("Hi There"))), "9294727a3638bb1c13f48ef8158bfc9d");
}

TEST(AesCfbStream, Sp80038aVectorInAnyPieces) {
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string want = "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b";
  // Cut 0 makes the first call empty, 1 and 15 split inside the first 16-byte block, and 17 splits
  // one byte into the second. The cipher state therefore has to carry over in the middle of a
  // block.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{15}, size_t{17}}) {
    auto data = plain;
    AesCfbStream enc(key, iv, AesCfbStream::Direction::Encrypt);
    enc.Process(std::span(data).first(cut));
    enc.Process(std::span(data).subspan(cut));
    EXPECT_EQ(ToHex(data), want) << cut;
    AesCfbStream dec(key, iv, AesCfbStream::Direction::Decrypt);
    dec.Process(std::span(data).first(cut));
    dec.Process(std::span(data).subspan(cut));
    EXPECT_EQ(data, plain) << cut;
  }
}

// Inputs for one cipher. key_size also selects the factory in the test, and sealed is the expected
// ciphertext followed by its tag, in hex.
struct AeadCase {
  const char* name;
  size_t key_size;
  const char* sealed;
};

class AeadTest : public ::testing::TestWithParam<AeadCase> {};

TEST_P(AeadTest, SealsKnownAnswerOpensAndRejectsTampering) {
  std::vector<uint8_t> key(GetParam().key_size);
  // Key bytes count up from 0 and nonce bytes from 100. The expected answers belong to exactly
  // these inputs, so changing either means computing the answers again.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> nonce(12);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(100 + i);
  auto aead = key.size() == 16 ? Aead::Aes128Gcm(key) : Aead::Chacha20Poly1305(key);
  std::string_view plain = "trellin chunk payload";
  std::vector<uint8_t> buf(Bytes(plain).begin(), Bytes(plain).end());
  // The 21-byte text grows to 37 bytes, which leaves room for the 16-byte tag behind it when
  // sealing in place.
  buf.resize(plain.size() + Aead::kOverhead);
  aead->Seal(nonce, std::span(buf).first(plain.size()), buf);  // in place
  EXPECT_EQ(ToHex(buf), GetParam().sealed);
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(aead->Open(nonce, buf, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // Seal again after an open: the object keeps serving both directions.
  std::vector<uint8_t> again(plain.size() + Aead::kOverhead);
  aead->Seal(nonce, Bytes(plain), again);
  EXPECT_EQ(again, buf);
  // Byte 3 lies in the ciphertext, and a single changed bit there must spoil the tag. It is
  // restored before the nonce is altered, so each rejection has one cause.
  buf[3] ^= 1;
  EXPECT_FALSE(aead->Open(nonce, buf, opened));
  buf[3] ^= 1;
  nonce[0] ^= 1;
  EXPECT_FALSE(aead->Open(nonce, buf, opened));
  // 15 bytes cannot hold a tag, so Open returns false before it checks the output size; the empty
  // output span does not end the process.
  EXPECT_FALSE(aead->Open(nonce, std::span(buf).first(15), std::span<uint8_t>()));
}

// The last argument names each run after its cipher. Test names must be unique and free of spaces
// and punctuation such as dashes.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, AeadTest,
    ::testing::Values(
        AeadCase{"Aes128Gcm", 16, "6e102bc9b76bd6daf856227eedea5b8d49e4179ef6dcce53e9db6d577d2efec7c101a6d813"},
        AeadCase{"Chacha20Poly1305", 32, "4063dea6f4cc187298b6601199a9a8f209aafd55fbca82c94a42eea1435a008487c5ad03db"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reference output: all n bytes are drawn by one final call, so the length has to be known in
// advance.
std::vector<uint8_t> OpenSslShake(std::span<const uint8_t> seed, size_t n) {
  std::vector<uint8_t> out(n);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
  EVP_DigestUpdate(c, seed.data(), seed.size());
  EVP_DigestFinalXOF(c, out.data(), n);
  EVP_MD_CTX_free(c);
  return out;
}

TEST(Shake128Stream, MatchesOneShotOutputAcrossBlocks) {
  std::vector<uint8_t> iv(16);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i);
  Shake128Stream first(iv);
  // The first two bytes of the stream are 0x98 and 0x48, joined high byte first.
  EXPECT_EQ(first.ReadUint16BE(), 0x9848);  // hashlib.shake_128(bytes(range(16)))
  // These sizes probe the padding. At 167 both padding marks fall on the last byte of the block,
  // at 168 the padding needs a block of its own, and 400 absorbs two full blocks and 64 bytes
  // more. Size 0 absorbs padding alone.
  for (size_t seed_size : {size_t{0}, size_t{16}, size_t{167}, size_t{168}, size_t{400}}) {
    std::vector<uint8_t> seed(seed_size, 0xa5);
    auto want = OpenSslShake(seed, 2000);
    Shake128Stream s(seed);
    std::vector<uint8_t> got;
    // Odd piece sizes cross the 168-byte rate boundary at every offset.
    for (size_t piece = 1; got.size() < want.size(); piece = piece % 13 + 1) {
      // Piece sizes run from 1 to 13 and start over; the last piece is cut so that got ends at
      // exactly 2000 bytes.
      std::vector<uint8_t> b(std::min(piece, want.size() - got.size()));
      s.Read(b);
      got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, want) << seed_size;
  }
}

TEST(Fnv1a, KnownAnswers) {
  // Empty input returns the offset basis unchanged. For "a" the single step is (0x811c9dc5 ^ 0x61)
  // * 0x01000193, kept to 32 bits, which gives 0xe40c292c.
  EXPECT_EQ(Fnv1a({}), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a(Bytes("a")), 0xe40c292cu);
  EXPECT_EQ(Fnv1a(Bytes("foobar")), 0xbf9cf968u);
}

}  // namespace
}  // namespace ondrix::common::crypto
