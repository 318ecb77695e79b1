#include "sync-proto/lib.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"

namespace nivra::sync_proto {
namespace {

Bytes unhex(std::string_view text) {
  if (text.empty()) return {};
  Bytes out(text.size() / 2);
  size_t len = 0;
  EXPECT_EQ(
      sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr), 0)
      << text;
  out.resize(len);
  return out;
}

Key32 key32(std::string_view text) {
  Bytes b = unhex(text);
  Key32 out{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), out.begin());
  return out;
}

DeviceKeys keys_from(std::string_view seed_hex, uint8_t seal_fill = 7) {
  std::array<uint8_t, 64> bytes{};
  Key32 seed = key32(seed_hex);
  std::copy(seed.begin(), seed.end(), bytes.begin());
  std::fill(bytes.begin() + 32, bytes.end(), seal_fill);
  return DeviceKeys::from_bytes(bytes);
}

DeviceKeys random_keys() {
  auto keys = DeviceKeys::generate();
  EXPECT_TRUE(keys.ok());
  return *keys;
}

// ---- standard vectors ----

TEST(Ed25519, Rfc8032Vectors1To3) {
  struct Vector {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    const DeviceKeys keys = keys_from(v.seed);
    const Bytes msg = unhex(v.msg);
    EXPECT_EQ(hex(keys.sign_pk()), v.pk);
    const Signature sig = keys.sign(msg);
    EXPECT_EQ(hex(sig), v.sig);
    EXPECT_TRUE(verify(keys.sign_pk(), msg, sig).ok());
  }
}

TEST(X25519, Rfc7748Vectors) {
  // Section 5.2; the second u-coordinate has its top bit set, which is ignored.
  EXPECT_EQ(hex(x25519(key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(hex(x25519(key32("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                       key32("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
  // The iterated test: k = u = 9, then k, u = X25519(k, u), k.
  Key32 k{9};
  Key32 u{9};
  for (int i = 1; i <= 1000; ++i) {
    const Key32 next = x25519(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

  // Section 6.1.
  const Key32 a = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_base(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_base(b)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(x25519(a, x25519_base(b))), shared);
  EXPECT_EQ(hex(x25519(b, x25519_base(a))), shared);
}

TEST(X25519, SmallOrderPointGivesZerosAndIsUsed) {
  const Key32 scalar = key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const Key32 zero{};
  const Key32 one{1};
  EXPECT_EQ(x25519(scalar, zero), zero);
  EXPECT_EQ(x25519(scalar, one), zero);
  // A box sealed to such a key is still made (the shared secret is all zeros).
  auto box = seal(zero, as_bytes("ctx"), as_bytes("hello"));
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box->size(), 5 + kSealOverhead);
}

TEST(Hkdf, Rfc5869TestCase1FirstBlock) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = unhex("000102030405060708090a0b0c");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // The 42-byte output begins with the one block this code derives.
  EXPECT_EQ(hex(hkdf_sha256_32(salt, ikm, info)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(XChaCha20Poly1305, DraftAeadVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes out(plaintext.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &len, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
      ad.data(), ad.size(), nullptr, nonce.data(), key.data());
  EXPECT_EQ(
      hex(out),
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
}

// ---- sealed box ----

TEST(SealedBox, KnownBytesFromFixedEphemeralAndNonce) {
  // Recomputes the format from its parts: E = X25519(e, 9), the key from HKDF over the shared
  // secret, and the AEAD with associated data E || context.
  const Key32 e = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<uint8_t, 24> nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  const Key32 bob = x25519_base(b);
  const Bytes box = seal_with(e, nonce, bob, as_bytes("context"), as_bytes("secret text"));

  const Key32 big_e = x25519_base(e);
  EXPECT_TRUE(std::equal(big_e.begin(), big_e.end(), box.begin()));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), box.begin() + 32));
  Bytes salt(big_e.begin(), big_e.end());
  salt.insert(salt.end(), bob.begin(), bob.end());
  const Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const Key32 key = hkdf_sha256_32(salt, shared, as_bytes("nivra-sealed-box/v1"));
  EXPECT_EQ(sealed_box_key(shared, big_e, bob), key);
  Bytes ad(big_e.begin(), big_e.end());
  ad.insert(ad.end(), {'c', 'o', 'n', 't', 'e', 'x', 't'});
  Bytes plain(box.size() - kSealOverhead);
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, box.data() + 56,
                                                       box.size() - 56, ad.data(), ad.size(),
                                                       nonce.data(), key.data()),
            0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "secret text");

  auto opened = open_sealed(b, as_bytes("context"), box);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret text");
}

TEST(SealedBox, RoundTripsAndRefusesEveryChange) {
  const DeviceKeys keys = random_keys();
  const auto ctx = as_bytes("nivra-remote message\nabc");
  auto box = seal(keys.seal_pk(), ctx, as_bytes("hello, world"));
  ASSERT_TRUE(box.ok());
  ASSERT_EQ(box->size(), 12 + kSealOverhead);
  auto plain = open_sealed(keys.seal_secret(), ctx, *box);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello, world");

  EXPECT_EQ(open_sealed(keys.seal_secret(), as_bytes("other"), *box).error(), ProtoError::Decrypt);
  EXPECT_EQ(open_sealed(random_keys().seal_secret(), ctx, *box).error(), ProtoError::Decrypt);
  for (size_t i = 0; i < box->size(); ++i) {  // E, nonce, ciphertext and tag
    Bytes changed = *box;
    changed[i] ^= 0x01;
    EXPECT_EQ(open_sealed(keys.seal_secret(), ctx, changed).error(), ProtoError::Decrypt) << i;
  }
  Bytes shorter(box->begin(), box->end() - 1);
  EXPECT_EQ(open_sealed(keys.seal_secret(), ctx, shorter).error(), ProtoError::Decrypt);
}

TEST(SealedBox, SizeLimitsAndFreshness) {
  const DeviceKeys keys = random_keys();
  const auto ctx = as_bytes("c");
  auto empty = seal(keys.seal_pk(), ctx, {});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 72u);
  auto opened = open_sealed(keys.seal_secret(), ctx, *empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());

  EXPECT_EQ(open_sealed(keys.seal_secret(), ctx, Bytes(72, 0)).error(), ProtoError::Decrypt);
  const Bytes short_box(71, 0);
  EXPECT_EQ(open_sealed(keys.seal_secret(), ctx, short_box).error(), ProtoError::Malformed);
  EXPECT_EQ(to_string(open_sealed(keys.seal_secret(), ctx, {}).error()),
            "malformed key or signature");

  // Two seals of the same plaintext share no part.
  auto a = seal(keys.seal_pk(), ctx, as_bytes("same plaintext here"));
  auto b = seal(keys.seal_pk(), ctx, as_bytes("same plaintext here"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + 32, b->begin()));
  EXPECT_FALSE(std::equal(a->begin() + 32, a->begin() + 56, b->begin() + 32));
  EXPECT_FALSE(std::equal(a->begin() + 56, a->end(), b->begin() + 56));
}

// ---- verification ----

TEST(Verify, StrictRefusals) {
  const DeviceKeys keys =
      keys_from("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Key32 pk = keys.sign_pk();
  const auto msg = as_bytes("message");
  const Signature sig = keys.sign(msg);
  ASSERT_TRUE(verify(pk, msg, sig).ok());

  // y = 2 has no x on the curve: the key does not decode.
  const Key32 not_a_point{2};
  // Canonical encodings of small-order points: the neutral element and a point of order 8.
  const Key32 neutral{1};
  const Key32 order8 = key32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

  // S + L: the same equation, but S not below the group order.
  Signature s_plus_l = sig;
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
    s_plus_l[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  Signature small_r = sig;
  std::copy(neutral.begin(), neutral.end(), small_r.begin());
  Signature flipped = sig;
  flipped[5] ^= 0x40;

  auto key_of = [](const char* hex_text) {
    Key32 k{};
    const Bytes b = unhex(hex_text);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
  };
  const Key32 minus_zero_x =
      key_of("0100000000000000000000000000000000000000000000000000000000000080");
  const Key32 y_is_p = key_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Key32 y_is_p_plus_1 =
      key_of("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Key32 y_is_p_minus_1_signed =
      key_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  const Key32 all_ff = key_of("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

  struct Case {
    const char* name;
    Key32 key;
    std::string message;
    Signature signature;
    ProtoError expected;
  };
  const Case cases[] = {
      {"key not a point", not_a_point, "message", sig, ProtoError::Malformed},
      {"neutral key", neutral, "message", sig, ProtoError::BadSignature},
      {"order-8 key", order8, "message", sig, ProtoError::BadSignature},
      {"S at or above L", pk, "message", s_plus_l, ProtoError::BadSignature},
      {"small-order R", pk, "message", small_r, ProtoError::BadSignature},
      {"another message", pk, "messagf", sig, ProtoError::BadSignature},
      {"changed R", pk, "message", flipped, ProtoError::BadSignature},
      // Encodings that strict decoding refuses although a lenient decoder finds a point.
      {"x = 0 with the sign bit set", minus_zero_x, "message", sig, ProtoError::Malformed},
      {"y = p", y_is_p, "message", sig, ProtoError::Malformed},
      {"y = p + 1", y_is_p_plus_1, "message", sig, ProtoError::Malformed},
      {"y = p - 1 with the sign bit set", y_is_p_minus_1_signed, "message", sig,
       ProtoError::Malformed},
      {"32 x ff", all_ff, "message", sig, ProtoError::Malformed},
  };
  for (const Case& c : cases) {
    auto r = verify(c.key, as_bytes(c.message), c.signature);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  EXPECT_EQ(text(ProtoError::BadSignature), "bad signature");

  // A small-order key with a signature that satisfies the equation is still refused:
  // R = [S]B - [k]A with A the neutral element and S = 0 gives R = neutral.
  Signature zero_s{};
  std::copy(neutral.begin(), neutral.end(), zero_s.begin());
  EXPECT_EQ(verify(neutral, msg, zero_s).error(), ProtoError::BadSignature);
}

// ---- keys ----

TEST(DeviceKeys, AnyBytesAreUsableKeys) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x5a}}) {
    std::array<uint8_t, 64> bytes{};
    bytes.fill(fill);
    const DeviceKeys keys = DeviceKeys::from_bytes(bytes);
    EXPECT_EQ(keys.bytes(), bytes);
    EXPECT_EQ(keys.sign_pk(), DeviceKeys::from_bytes(bytes).sign_pk());
    const Signature sig = keys.sign(std::string_view("x"));
    EXPECT_TRUE(verify(keys.sign_pk(), as_bytes("x"), sig).ok());
    auto box = seal(keys.seal_pk(), {}, as_bytes("p"));
    ASSERT_TRUE(box.ok());
    EXPECT_TRUE(open_sealed(keys.seal_secret(), {}, *box).ok());
  }
}

TEST(DeviceKeys, GenerateDrawsFreshKeysAndWipeZeroes) {
  DeviceKeys a = random_keys();
  const DeviceKeys b = random_keys();
  EXPECT_NE(a.bytes(), b.bytes());
  EXPECT_EQ(hex(a.seal_pk()), hex(x25519_base(a.seal_secret())));
  a.wipe();
  EXPECT_EQ(a.bytes(), (std::array<uint8_t, 64>{}));
}

TEST(RandBytes, FillsBeyondOneCall) {
  auto big = rand_bytes<600>();  // more than getentropy's 256 per call
  ASSERT_TRUE(big.ok());
  // Each 256-byte piece was filled (an all-zero tail would mean a skipped piece).
  EXPECT_TRUE(std::any_of(big->begin() + 512, big->end(), [](uint8_t b) { return b != 0; }));
  auto a = rand_bytes<16>();
  auto b = rand_bytes<16>();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(rand_bytes<0>().ok());
}

// ---- signed-request text and encodings ----

TEST(CanonicalRequest, SixLinesWithoutFinalLineFeed) {
  EXPECT_EQ(canonical_request("post", "/v1/rc/inbox?wait=25", 1700000000, "bm9uY2U=", ""),
            "nivra-sync/v1\nPOST\n/v1/rc/inbox?wait=25\n1700000000\nbm9uY2U=\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(canonical_request("gEt-x", "/p", -42, "n", "abc"),
            "nivra-sync/v1\nGET-X\n/p\n-42\nn\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(canonical_request("get", "/", INT64_MIN, "", ""),
            "nivra-sync/v1\nGET\n/\n-9223372036854775808\n\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Encodings, Unb64_32AndHex) {
  Key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  const std::string text = base::b64(k);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  ASSERT_TRUE(unb64_32(text).ok());
  EXPECT_EQ(*unb64_32(text), k);

  std::string spare_bits = text;
  spare_bits[42] = static_cast<char>(spare_bits[42] + 1);  // a low bit that carries no data
  const std::string refused[] = {
      text.substr(0, 43),                // padding left out
      spare_bits,                        // non-zero spare bits
      base::b64(Bytes(31, 1)),           // 31 bytes
      base::b64(Bytes(33, 1)),           // 33 bytes
      std::string(" ").append(text, 1),  // white space
      "",
  };
  for (const std::string& t : refused) {
    auto r = unb64_32(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error(), ProtoError::Malformed) << t;
  }

  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "000fa0ff");
  EXPECT_EQ(hex({}), "");
}

TEST(ProtoErrorText, AllFour) {
  EXPECT_EQ(to_string(ProtoError::Randomness), "randomness unavailable");
  EXPECT_EQ(to_string(ProtoError::Malformed), "malformed key or signature");
  EXPECT_EQ(to_string(ProtoError::BadSignature), "bad signature");
  EXPECT_EQ(to_string(ProtoError::Decrypt), "decryption failed");
}

}  // namespace
}  // namespace nivra::sync_proto
