// Sealed payloads: RFC 9180 A.3.1 step by step, then the seal's wire form and size rules,
// read back by an opener written here from the RFC's steps (the Python opener beside this
// file is the independent one).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cmath>

#include "common/base64.h"
#include "common/text.h"
#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/key_minter.h"
#include "internal/qeltanalytics/opener.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Inflate;
using testing::Recipient;
using testing::Unhex;

// RFC 9180 A.3.1: DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
const std::string kInfo = Unhex("4f6465206f6e2061204772656369616e2055726e");
// Fixing the ephemeral private key takes away the only random input of the seal, so each later
// step has exactly one right answer and can be compared byte for byte.
const std::string kSkEm = Unhex("4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb");
// Only the first 16 of the 65 bytes of the encapsulated key are listed. The leading 04 marks an
// uncompressed P-256 point.
const char* kEncPrefix = "04a92719c6195d5085104f469a8b9814";
const char* kSharedSecret = "c0d4c6b69f584fcc50373fdff939af8c9e2f1525aa4f0e4fb22f4098a510591a";
const char* kKey = "868c066ef58aae6dc589b6cfdd18f97e";
const char* kBaseNonce = "4e0bc5018beba4bf004cca59";
const std::string kAad0 = Unhex("436f756e742d30");
const std::string kPt = Unhex("4265617574792069732074727574682c20747275746820626561757479");
// These are 45 bytes: the 29 bytes of kPt encrypted, then the 16-byte GCM tag.
const char* kCt =
    "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f39513434";

// Each step feeds the next: Encap's shared secret goes into Schedule, and the key and nonce from
// there go into AeadSeal. Comparing after every step shows which one went wrong, where the
// ciphertext alone would only say that something did.
TEST(Seal, RfcVectorStepByStep) {
  Result<Pkey> eph = P256FromPrivate(kSkEm);
  ASSERT_TRUE(eph.ok()) << eph.error().text();
  Result<Encapsulated> encap = Encap(eph->get(), testing::VectorRecipientPoint());
  ASSERT_TRUE(encap.ok()) << encap.error().text();
  EXPECT_EQ(HexLower(encap->enc).substr(0, 32), kEncPrefix);
  EXPECT_EQ(encap->enc.size(), 65u);
  EXPECT_EQ(HexLower(encap->shared.view()), kSharedSecret);

  Result<KeyNonce> kn = Schedule(encap->shared, kInfo);
  ASSERT_TRUE(kn.ok());
  EXPECT_EQ(HexLower(kn->key.view()), kKey);
  EXPECT_EQ(HexLower(kn->base_nonce.view()), kBaseNonce);

  Result<std::string> ct = AeadSeal(kn->key, kn->base_nonce, kAad0, kPt);
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(HexLower(*ct), kCt);
  EXPECT_EQ(HexLower(KeyId(testing::VectorRecipientPoint())), testing::kVectorSkidHex);
}

TEST(Seal, LabeledStepsHaveTheirLengths) {
  // A length of 0 gives the full 32 bytes of a SHA-256 result, and 16 gives an AES-128 key's
  // worth. A length of 33 is one byte more than a single hash output holds, and it is refused
  // rather than cut or padded.
  EXPECT_EQ(Labeled(kHpkeSuite, "", "psk_id_hash", "", 0)->size(), 32u);
  EXPECT_EQ(Labeled(kHpkeSuite, "k", "key", "", 16)->size(), 16u);
  EXPECT_FALSE(Labeled(kHpkeSuite, "k", "key", "", 33).ok());
}

TEST(Seal, BlobLayoutWithAFixedEphemeralKey) {
  std::string skid = KeyId(testing::VectorRecipientPoint());
  // The key id appears in two forms: SealBlob takes the raw 8 bytes, while SealAad writes them as
  // 16 lowercase hex digits on its last line.
  std::string aad = SealAad("log", "log", "share.stats", skid);
  EXPECT_EQ(aad, "qelt-analytics-aad-1\nlog\nlog\nshare.stats\n8710cee59cfe355a");
  Result<Pkey> eph = P256FromPrivate(kSkEm);
  ASSERT_TRUE(eph.ok());
  Result<std::string> blob = SealBlob(testing::VectorRecipientPoint(), skid, aad, kPt, kPlainJson, eph->get());
  ASSERT_TRUE(blob.ok());
  // The 90 bytes around the payload are 1 for the encoding, 8 for the key id, 65 for the
  // encapsulated key and 16 for the GCM tag. The key id therefore starts at 1, the encapsulated
  // key at 9 and the ciphertext at 74; the 29 bytes of kPt make a blob of 119.
  ASSERT_EQ(blob->size(), kPt.size() + 90);
  EXPECT_EQ(uint8_t((*blob)[0]), 1);
  EXPECT_EQ(blob->substr(1, 8), skid);
  EXPECT_EQ(HexLower(blob->substr(9, 16)), kEncPrefix);
}

// The service's side: a recipient key pair and an opener.
// A JSON text value whose encoding is exactly n bytes.
Json TextOfJsonSize(size_t n) { return Json(std::string(n - 2, 'x')); }

// Measures the decoded bytes, since the limits passed to Seal count those and not the longer
// base64 text. The text has to decode: an empty or refused seal needs its own check first.
size_t BlobSize(const std::string& text) { return Base64URLDecode(text)->size(); }

// Seal is given no ephemeral key here, so two calls with the same input must still give different
// text while opening to the same payload. The payload is 17 bytes and the blob 107, which is not a
// multiple of 3, so padded base64 would end in '=' and the search for it means something.
TEST(Seal, TwoSealsOfOneValueDiffer) {
  Recipient r;
  Json value = {{"a", 1}, {"b", "two"}};
  std::string a = Seal(r.app, "log", "log", "share.stats", value, 4096);
  std::string b = Seal(r.app, "log", "log", "share.stats", value, 4096);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_EQ(BlobSize(a), Encode(value)->size() + 90);
  EXPECT_EQ(BlobSize(b), Encode(value)->size() + 90);
  std::string aad = SealAad("log", "log", "share.stats", r.app.skid);
  EXPECT_EQ(r.Open(a, aad)->payload, R"({"a":1,"b":"two"})");
  EXPECT_EQ(r.Open(b, aad)->payload, R"({"a":1,"b":"two"})");
}

TEST(Seal, TheKeyIdIsInTheBlobAndTheAad) {
  Recipient r;
  std::string sealed = Seal(r.app, "title", "error", "fp1", Json("boom"), 1024);
  std::string blob = *Base64URLDecode(sealed);
  // The digest is computed here straight from the public key's bytes and not through KeyId, so a
  // mistake in KeyId cannot hide on both sides of the comparison.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(r.app.pub.data()), r.app.pub.size(), digest);
  EXPECT_EQ(blob.substr(1, 8), std::string(reinterpret_cast<char*>(digest), 8));
  std::string aad = SealAad("title", "error", "fp1", r.app.skid);
  EXPECT_EQ(aad.substr(aad.rfind('\n') + 1), HexLower(std::string(reinterpret_cast<char*>(digest), 8)));
  ASSERT_TRUE(r.Open(sealed, aad));
}

TEST(Seal, EveryChangedAadLineFailsToOpen) {
  Recipient r;
  std::string sealed = Seal(r.app, "detail", "crash", "fp9", Json("trace"), 262144);
  std::string other_skid = KeyId(testing::VectorRecipientPoint());
  EXPECT_TRUE(r.Open(sealed, SealAad("detail", "crash", "fp9", r.app.skid)));
  EXPECT_FALSE(r.Open(sealed, SealAad("title", "crash", "fp9", r.app.skid)));
  EXPECT_FALSE(r.Open(sealed, SealAad("detail", "hang", "fp9", r.app.skid)));
  EXPECT_FALSE(r.Open(sealed, SealAad("detail", "crash", "fp8", r.app.skid)));
  // Written by hand because SealAad has no argument for the version line. Everything but the
  // version is right, so the refusal shows that this line is bound as well.
  EXPECT_FALSE(r.Open(sealed, "qelt-analytics-aad-2\ndetail\ncrash\nfp9\n" + HexLower(r.app.skid)));
  EXPECT_FALSE(r.Open(sealed, SealAad("detail", "crash", "fp9", r.app.skid) + "\n"));
  // Sealed to the key id line of another key: the opener's own check aside, GCM refuses it.
  EXPECT_FALSE(r.Open(sealed, SealAad("detail", "crash", "fp9", other_skid)));
}

// The border lies between 4096 and 4097 bytes of encoded JSON, quotes included: 4094 letters are
// sent as they are and 4095 are deflated. A run of one letter shrinks a great deal, which is why
// the second blob must be smaller than its plain size.
TEST(Seal, DetailsOver4096BytesAreDeflated) {
  Recipient r;
  std::string aad = SealAad("detail", "error", "fp", r.app.skid);
  std::string at = Seal(r.app, "detail", "error", "fp", TextOfJsonSize(4096), 65536);
  auto opened = r.Open(at, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->encoding, 1);
  EXPECT_EQ(opened->payload.size(), 4096u);
  EXPECT_EQ(BlobSize(at), 4096u + 90);

  std::string over = Seal(r.app, "detail", "error", "fp", TextOfJsonSize(4097), 65536);
  opened = r.Open(over, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->encoding, 2);
  EXPECT_EQ(Inflate(opened->payload), *Encode(TextOfJsonSize(4097)));
  EXPECT_LT(BlobSize(over), 4097u + 90);

  // Titles and log properties are never deflated.
  std::string title = Seal(r.app, "title", "share", "s1", TextOfJsonSize(4097), 262144);
  EXPECT_EQ(uint8_t((*Base64URLDecode(title))[0]), 1);
  // A log property cannot be tried above 4096 bytes as the title was: its limit of 4096 leaves
  // room for 4006 bytes of payload, so 4000 is near the largest that still seals.
  std::string log = Seal(r.app, "log", "log", "k", TextOfJsonSize(4000), 4096);
  EXPECT_EQ(uint8_t((*Base64URLDecode(log))[0]), 1);
}

// With a limit of 1024 a payload of 934 gives 934 + 90 = 1024 and passes, while 935 gives 1025 and
// comes back as the empty text. A value at the limit is accepted, one byte over is refused whole
// and never shortened.
TEST(Seal, TheLimitIsThePayloadPlus90) {
  Recipient r;
  EXPECT_EQ(BlobSize(Seal(r.app, "title", "error", "fp", TextOfJsonSize(934), 1024)), 1024u);
  EXPECT_EQ(Seal(r.app, "title", "error", "fp", TextOfJsonSize(935), 1024), "");
  EXPECT_EQ(BlobSize(Seal(r.app, "log", "log", "k", TextOfJsonSize(4006), 4096)), 4096u);
  EXPECT_EQ(Seal(r.app, "log", "log", "k", TextOfJsonSize(4007), 4096), "");
}

TEST(Seal, AnErrorDetailIsMeasuredCompressed) {
  // Random base64 letters deflate to about three quarters: find the longest such text
  // whose JSON deflates to at most 65,446 bytes.
  std::string noise(120000, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<uint8_t*>(noise.data()), int(noise.size())), 1);
  std::string letters = Base64URLEncode(noise).substr(0, 100000);
  // Measures a prefix through the same Encode and Deflate the seal relies on, so the search finds
  // the border for the zlib in use. The 65446 below is the limit of 65536 less the 90 bytes around
  // the payload.
  auto deflated = [&](size_t n) { return Deflate(*Encode(Json(letters.substr(0, n))))->size(); };
  // The lower end is already above 65536 letters, so whatever length is found is too long to fit
  // uncompressed. At about three quarters, 66,000 letters deflate to some 49,500 bytes and 100,000
  // to some 75,000, which puts the border between the two ends.
  size_t lo = 66000, hi = letters.size();
  ASSERT_LE(deflated(lo), 65446u);
  ASSERT_GT(deflated(hi), 65446u);
  // At every turn lo fits and hi does not, so the loop ends on two neighbouring lengths on either
  // side of the border, even if the deflated size does not grow evenly in between.
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    (deflated(mid) <= 65446 ? lo : hi) = mid;
  }
  Recipient r;
  Json fits = Json(letters.substr(0, lo));
  ASSERT_GT(Encode(fits)->size(), 65536u);
  std::string sealed = Seal(r.app, "detail", "error", "fp", fits, 65536);
  ASSERT_FALSE(sealed.empty());
  EXPECT_LE(BlobSize(sealed), 65536u);
  auto opened = r.Open(sealed, SealAad("detail", "error", "fp", r.app.skid));
  ASSERT_TRUE(opened);
  EXPECT_EQ(Inflate(opened->payload), *Encode(fits));
  EXPECT_EQ(Seal(r.app, "detail", "error", "fp", Json(letters.substr(0, hi)), 65536), "");
}

TEST(Seal, ValuesThatCannotBeEncodedGiveTheEmptyText) {
  Recipient r;
  // JSON has no way to write NaN or infinity. The whole value is given up, also when the bad
  // number sits deep inside an otherwise good object as in the next case.
  EXPECT_EQ(Seal(r.app, "log", "log", "k", Json(NAN), 4096), "");
  EXPECT_EQ(Seal(r.app, "log", "log", "k", Json{{"a", {1, INFINITY}}}, 4096), "");
  // Invalid UTF-8 is replaced, not refused, and keys are sorted.
  std::string sealed = Seal(r.app, "log", "log", "k", Json{{"z", 1}, {"a", std::string("x\xff")}}, 4096);
  auto opened = r.Open(sealed, SealAad("log", "log", "k", r.app.skid));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, "{\"a\":\"x\xef\xbf\xbd\",\"z\":1}");
}

TEST(Seal, ABadRecipientKeyIsRefused) {
  Result<Pkey> eph = P256Generate();
  ASSERT_TRUE(eph.ok());
  // The length and the leading 04 are those of an uncompressed point, but the coordinates are not
  // on the curve, so checking the shape alone would let this through.
  EXPECT_FALSE(Encap(eph->get(), std::string(65, '\x04')).ok());
  EXPECT_FALSE(Encap(eph->get(), testing::VectorRecipientPoint().substr(0, 64)).ok());
  EXPECT_FALSE(P256FromPrivate(std::string(32, '\0')).ok());
  EXPECT_FALSE(P256FromPrivate(std::string(32, '\xff')).ok());  // above the group order
}

}  // namespace
}  // namespace orvy::qeltanalytics
