/*
 * Pins HMAC-SHA-256, AES-GCM and the frame key derivation to known answers, then checks that
 * ciphers can be shared between threads. The GCM tests go through an operation object: BeginSeal
 * or BeginOpen takes the nonce, additional data goes in before the text, Crypt rewrites the
 * caller's buffer in place, and FinishSeal or FinishOpen produces or checks the tag. Because of
 * the in-place step, each test works on its own copy of the constants.
 */
#include "media/sealing/frame_cipher.h"

#include <gtest/gtest.h>

#include <thread>

#include "media/sealing/sealed_frame.h"
#include "test_bytes.h"

namespace orvy::media {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Text;

// The names are the RFC's own case numbers. Cases 6 and 7 use 131-byte keys, longer than SHA-256's
// 64-byte block, so they cover the path where the key is hashed first.
TEST(FrameCipher, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const Case cases[] = {
      {"1", Bytes(20, 0x0b), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa),
       Text("This is a test using a larger than block-size key and a larger than block-size data. "
            "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    auto mac = HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac.ok()) << c.name;
    EXPECT_EQ(Bytes(mac->begin(), mac->end()), Hex(c.mac)) << "test case " << c.name;
  }
}

// Test case 4 of the published GCM vectors (McGrew and Viega: AES-128, 96-bit IV,
// additional data), with the tag cut to our 12 bytes.
const Bytes kGcmKey = Hex("feffe9928665731c6d6a8f9467308308");
const Bytes kGcmIv = Hex("cafebabefacedbaddecaf888");
const Bytes kGcmAad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// 60 bytes: three full AES blocks and a last one of 12 bytes, so the partial block is covered as
// well.
const Bytes kGcmPlain = Hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const Bytes kGcmCipher = Hex(
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091");
const Bytes kGcmTag = Hex("5bc94fbc3221a5db94fae95a");

// std::copy does not check the room in the target, so a FrameKey must hold at least the 16 bytes
// of the AES-128 key.
FrameCipher GcmCipher() {
  FrameKey key;
  std::copy(kGcmKey.begin(), kGcmKey.end(), key.begin());
  return FrameCipher(key);
}

TEST(FrameCipher, AesGcmMatchesPublishedCase) {
  FrameCipher cipher = GcmCipher();
  std::span<const uint8_t, kNonceSize> iv(kGcmIv.data(), kNonceSize);

  // Additional data and text in uneven pieces, as frames with clear ranges feed them.
  Bytes text = kGcmPlain;
  // Crypt overwrites its input, so after sealing, text holds the ciphertext that the opening half
  // below starts from.
  auto seal = cipher.BeginSeal(iv);
  ASSERT_TRUE(seal.ok());
  ASSERT_TRUE(seal->Aad(std::span(kGcmAad).first(7)).ok());
  ASSERT_TRUE(seal->Aad(std::span(kGcmAad).subspan(7)).ok());
  // Pieces of 5, 30 and 25 bytes. The cuts at 5 and 35 fall inside 16-byte blocks, so the key
  // stream has to carry on in mid-block from one call to the next.
  ASSERT_TRUE(seal->Crypt(std::span(text).first(5)).ok());
  ASSERT_TRUE(seal->Crypt(std::span(text).subspan(5, 30)).ok());
  ASSERT_TRUE(seal->Crypt(std::span(text).subspan(35)).ok());
  uint8_t tag[kTagSize];
  ASSERT_TRUE(seal->FinishSeal(tag).ok());
  EXPECT_EQ(text, kGcmCipher);
  EXPECT_EQ(Bytes(tag, tag + kTagSize), kGcmTag);

  auto open = cipher.BeginOpen(iv);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open->Aad(kGcmAad).ok());
  // Decryption comes before the tag check, so the text counts as genuine once FinishOpen has
  // succeeded and not earlier.
  ASSERT_TRUE(open->Crypt(text).ok());
  ASSERT_TRUE(open->FinishOpen(std::span<const uint8_t, kTagSize>(kGcmTag.data(), kTagSize)).ok());
  EXPECT_EQ(text, kGcmPlain);
}

TEST(FrameCipher, WrongTagIsTheAuthenticationError) {
  FrameCipher cipher = GcmCipher();
  std::span<const uint8_t, kNonceSize> iv(kGcmIv.data(), kNonceSize);
  Bytes bad_tag = kGcmTag;
  // One flipped bit in the last byte (5a becomes 5b) is enough. It also shows that all 12 bytes
  // are compared, not just a leading part.
  bad_tag[11] ^= 1;
  Bytes text = kGcmCipher;
  auto open = cipher.BeginOpen(iv);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open->Aad(kGcmAad).ok());
  ASSERT_TRUE(open->Crypt(text).ok());
  Status st = open->FinishOpen(std::span<const uint8_t, kTagSize>(bad_tag.data(), kTagSize));
  ASSERT_FALSE(st.ok());
  // The text is compared too, so a failure of some other kind does not pass for a wrong tag.
  EXPECT_EQ(st.error().text(), kAuthFailed);
}

TEST(FrameCipher, FrameKeyDerivation) {
  // Computed by frame_vectors.py.
  Bytes base = Hex("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(FrameKeyLabel().size(), 14u);
  auto g0 = DeriveFrameKey(base, 0);
  // The same base key with generations 0 and 1 must give unrelated frame keys.
  auto g1 = DeriveFrameKey(base, 1);
  ASSERT_TRUE(g0.ok() && g1.ok());
  EXPECT_EQ(Bytes(g0->begin(), g0->end()), Hex("a306fbe6a0feb32194ae19b374e26882"));
  EXPECT_EQ(Bytes(g1->begin(), g1->end()), Hex("3806f99b548d3cf1bf3d9064247ef9ed"));
}

// Many threads use the same ciphers at once, switching between them, each on its own
// context: every result must match what one thread computes alone.
TEST(FrameCipher, SharedBetweenThreads) {
  FrameKey ka{}, kb{};
  ka.fill(0x11);
  kb.fill(0x22);
  FrameCipher a(ka), b(kb);
  // Seals 64 bytes of the counter's value and appends the tag, 76 bytes in all; a failed step
  // gives an empty result. Key, nonce and text depend on the arguments alone, so repeating a call
  // must repeat its bytes.
  auto seal = [](const FrameCipher& c, uint32_t counter) {
    Bytes text(64, static_cast<uint8_t>(counter));
    auto op = c.BeginSeal(FrameNonce(counter));
    uint8_t tag[kTagSize];
    if (!op.ok() || !op->Crypt(text).ok() || !op->FinishSeal(tag).ok()) return Bytes{};
    text.insert(text.end(), tag, tag + kTagSize);
    return text;
  };
  // Computed before any thread starts and only read afterwards, so the threads need no lock for
  // it.
  std::vector<Bytes> want_a, want_b;
  for (uint32_t i = 0; i < 200; ++i) {
    want_a.push_back(seal(a, i));
    want_b.push_back(seal(b, i));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (uint32_t i = 0; i < 200; ++i) {
          // Two of three seals use a. Thread 0 takes b at 0, 3, 6 and thread 1 at 2, 5, 8, so
          // threads are on different ciphers at the same counter and each keeps switching.
          bool use_a = (i + static_cast<uint32_t>(t)) % 3 != 0;
          if (seal(use_a ? a : b, i) != (use_a ? want_a[i] : want_b[i])) ++mismatches;
        }
      }
    });
  }
  // The joins must come before the count is read, and before the ciphers and expected results go
  // out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace orvy::media
