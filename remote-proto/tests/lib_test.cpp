#include "remote-proto/lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"

namespace nivra::remote_proto {
namespace {

using base::b64;
using sync_proto::as_bytes;

DeviceKeys random_keys() {
  auto keys = DeviceKeys::generate();
  EXPECT_TRUE(keys.ok());
  return *keys;
}

DeviceKeys fixed_keys(uint8_t fill) {
  std::array<uint8_t, 64> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(fill + i);
  return DeviceKeys::from_bytes(bytes);
}

// A sender and a recipient, and ways to seal hand-made records from one to the other.
class Messages : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  DeviceKeys sender = fixed_keys(1);
  DeviceKeys recipient = fixed_keys(101);

  // Seals any plaintext the way a sender would (box bound to the recipient's signing key).
  Bytes seal_text(std::string_view plaintext) const {
    auto box = sync_proto::seal(recipient.seal_pk(), message_context(recipient.sign_pk()),
                                as_bytes(plaintext));
    EXPECT_TRUE(box.ok());
    return *box;
  }

  // A record from `sender` with the given parts, signed over `signed_body` (the canonical body
  // unless a test wants otherwise) and carrying `body_text` as written.
  std::string record(std::string_view body_text, std::string_view signed_body, int64_t ts,
                     std::string to_sign = {}, std::string kind = "offer") const {
    if (to_sign.empty()) to_sign = b64(recipient.sign_pk());
    const std::string from_sign = b64(sender.sign_pk());
    const std::string from_seal = b64(sender.seal_pk());
    const std::string nonce = "AAECAwQFBgcICQoLDA0ODw==";
    const auto sig =
        sender.sign(signed_bytes(kind, from_sign, from_seal, to_sign, ts, nonce, signed_body));
    return "{\"from_sign\":\"" + from_sign + "\",\"from_seal\":\"" + from_seal +
           "\",\"to_sign\":\"" + to_sign + "\",\"kind\":\"" + kind +
           "\",\"body\":" + std::string(body_text) + ",\"ts\":" + std::to_string(ts) +
           ",\"nonce\":\"" + nonce + "\",\"sig\":\"" + b64(sig) + "\"}";
  }

  nivra::Result<Message, RemoteError> open(std::string_view plaintext, int64_t now = kNow) const {
    return open_message(recipient, seal_text(plaintext), now);
  }
};

TEST_F(Messages, SealedMessageOpensWithEveryPart) {
  const nlohmann::json body = {{"session", "s1"}, {"name", "Ana"}, {"sdp", "{}"}};
  auto sealed = seal_message(sender, recipient.sign_pk(), recipient.seal_pk(), "offer", body, kNow);
  ASSERT_TRUE(sealed.ok());
  auto msg = open_message(recipient, *sealed, kNow);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  EXPECT_EQ(msg->kind, "offer");
  EXPECT_EQ(msg->nonce.size(), 24u);
  ASSERT_TRUE(base::unb64(msg->nonce).has_value());
  EXPECT_EQ(base::unb64(msg->nonce)->size(), 16u);
  EXPECT_EQ(msg->body, body);
  EXPECT_EQ(msg->from_sign, sender.sign_pk());
  EXPECT_EQ(msg->from_seal, sender.seal_pk());
  EXPECT_EQ(msg->ts, kNow);

  // The plaintext is the record, written compact with its members in order.
  auto plain = sync_proto::open_sealed(recipient.seal_secret(),
                                       message_context(recipient.sign_pk()), *sealed);
  ASSERT_TRUE(plain.ok());
  const std::string text(plain->begin(), plain->end());
  EXPECT_EQ(sealed->size(), text.size() + sync_proto::kSealOverhead);
  EXPECT_TRUE(text.starts_with("{\"from_sign\":\"" + b64(sender.sign_pk()) + "\",\"from_seal\":\"" +
                               b64(sender.seal_pk()) + "\",\"to_sign\":\"" +
                               b64(recipient.sign_pk()) +
                               "\",\"kind\":\"offer\",\"body\":{\"name\":\"Ana\",\"sdp\":\"{}\","
                               "\"session\":\"s1\"},\"ts\":1700000000,\"nonce\":\""))
      << text;

  // Another device cannot open it.
  EXPECT_EQ(open_message(random_keys(), *sealed, kNow).error(), ProtoError::Decrypt);
  EXPECT_EQ(to_string(ProtoError::Decrypt), "decryption failed");
}

TEST_F(Messages, AKindThatIsNotUtf8IsNotSealed) {
  // It would be signed as its bytes but written into the record with U+FFFD in their place.
  for (std::string kind : {std::string("off\xFF"
                                       "er"),
                           std::string("\xC3"), std::string("\xED\xA0\x80")}) {
    auto sealed = seal_message(sender, recipient.sign_pk(), recipient.seal_pk(), kind,
                               nlohmann::json::object(), kNow);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), RemoteError::Malformed);
  }
  auto fine = seal_message(sender, recipient.sign_pk(), recipient.seal_pk(), "caf\xC3\xA9",
                           nlohmann::json::object(), kNow);
  ASSERT_TRUE(fine.ok());
  auto opened = open_message(recipient, *fine, kNow);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, "caf\xC3\xA9");
}

TEST_F(Messages, ChecksInOrder) {
  const std::string body = "{\"a\":1}";
  const std::string other = b64(random_keys().sign_pk());
  struct Case {
    const char* name;
    std::string plaintext;
    RemoteError expected;
  };
  const Case cases[] = {
      {"not for this device", record(body, body, kNow, other), RemoteError::NotForThisDevice},
      // The recipient is checked before the clock.
      {"other device and old", record(body, body, kNow - 500, other),
       RemoteError::NotForThisDevice},
      {"to_sign not Base64", record(body, body, kNow, "abc"), ProtoError::Malformed},
      {"too old", record(body, body, kNow - 121), RemoteError::Clock},
      {"from the future", record(body, body, kNow + 121), RemoteError::Clock},
      {"signed over another body", record(body, "{\"a\":2}", kNow), ProtoError::BadSignature},
  };
  for (const Case& c : cases) {
    auto msg = open(c.plaintext);
    ASSERT_FALSE(msg.ok()) << c.name;
    EXPECT_EQ(msg.error(), c.expected) << c.name << ": " << msg.error().text();
  }
  EXPECT_EQ(to_string(RemoteError::NotForThisDevice), "this message is not for this device");
  EXPECT_EQ(to_string(RemoteError::Clock),
            "the message is too old or from the future (check the clock)");
  EXPECT_EQ(to_string(RemoteError::Malformed), "malformed message");
  EXPECT_EQ(to_string(RemoteError(ProtoError::BadSignature)), "bad signature");

  // Boxes of 71 and 72 bytes, and an empty record.
  EXPECT_EQ(open_message(recipient, Bytes(71, 0), kNow).error(), ProtoError::Malformed);
  EXPECT_EQ(open_message(recipient, Bytes(72, 0), kNow).error(), ProtoError::Decrypt);
  EXPECT_EQ(open("").error(), RemoteError::Malformed);
}

TEST_F(Messages, ClockWindowOverTheWholeRange) {
  const std::string body = "null";
  struct Case {
    int64_t now;
    int64_t ts;
    bool ok;
  };
  const Case cases[] = {
      {kNow, kNow - 120, true},
      {kNow, kNow + 120, true},
      {kNow, kNow - 121, false},
      {kNow, kNow + 121, false},
      {kNow, INT64_MIN, false},
      {kNow, INT64_MAX, false},
      {INT64_MAX, INT64_MIN, false},
      {INT64_MIN, INT64_MAX, false},
      {INT64_MIN, INT64_MIN + 120, true},
      {INT64_MAX, INT64_MAX - 120, true},
      {INT64_MAX, INT64_MAX - 121, false},
      {-5, 115, true},
  };
  for (const Case& c : cases) {
    auto msg = open(record(body, body, c.ts), c.now);
    EXPECT_EQ(msg.ok(), c.ok) << c.now << " " << c.ts;
    if (!c.ok && !msg.ok()) {
      EXPECT_EQ(msg.error(), RemoteError::Clock);
    }
  }
}

TEST_F(Messages, RecordReading) {
  const std::string body = "{\"k\":\"v\"}";
  const std::string good = record(body, body, kNow);
  ASSERT_TRUE(open(good).ok());

  const auto replace = [&](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string sig_member = good.substr(good.find(",\"sig\":"));
  const std::string sig_text = sig_member.substr(8, 88);

  // The array form: the eight values in order.
  auto array_form = read_inner(good);
  ASSERT_TRUE(array_form.ok());
  const std::string array_text = "[\"" + array_form->from_sign + "\",\"" + array_form->from_seal +
                                 "\",\"" + array_form->to_sign + "\",\"offer\"," + body + "," +
                                 std::to_string(kNow) + ",\"" + array_form->nonce + "\",\"" +
                                 array_form->sig + "\"]";

  const std::string deep_body = std::string(126, '[') + std::string(126, ']');  // 127 deep
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');   // 128 deep

  struct Case {
    const char* name;
    std::string plaintext;
    bool ok;
    RemoteError expected = RemoteError::Malformed;
  };
  const Case cases[] = {
      {"extra member ignored", replace(good, "{", "{\"extra\":[1,{\"x\":null}],"), true},
      {"array form", array_text, true},
      {"array of seven", replace(array_text, ",\"" + array_form->sig + "\"]", "]"), false},
      {"white space around", " \n" + good + "\t ", true},
      {"nonce missing", replace(good, ",\"nonce\":\"AAECAwQFBgcICQoLDA0ODw==\"", ""), false},
      {"kind twice", replace(good, "{", "{\"kind\":\"offer\","), false},
      {"ts as 1.0e9 float", replace(good, "\"ts\":1700000000", "\"ts\":1700000000.0"), false},
      {"ts as text", replace(good, "\"ts\":1700000000", "\"ts\":\"1700000000\""), false},
      {"ts beyond i64", replace(good, "\"ts\":1700000000", "\"ts\":9223372036854775808"), false},
      {"kind a number", replace(good, "\"kind\":\"offer\"", "\"kind\":1"), false},
      {"trailing value", good + "{}", false},
      {"not JSON", "hello", false},
      {"a string", "\"x\"", false},
      {"body 127 deep", record(deep_body, deep_body, kNow), true},
      {"body 128 deep", record(too_deep, too_deep, kNow), false},
      // An integer beyond 64 bits cannot be rewritten in decimal: refused, not read as a float.
      {"body integer beyond u64", record("[18446744073709551616]", "[18446744073709551616]", kNow),
       false},
      {"body integer beyond i64",
       record("{\"a\":-9223372036854775809}", "{\"a\":-9223372036854775809}", kNow), false},
      {"body at the u64 limit", record("[18446744073709551615]", "[18446744073709551615]", kNow),
       true},
      {"body at the i64 limit",
       record("{\"a\":-9223372036854775808}", "{\"a\":-9223372036854775808}", kNow), true},
      {"sig of 63 bytes", replace(good, sig_text, b64(Bytes(63, 1))), false},
      {"sig of 65 bytes", replace(good, sig_text, b64(Bytes(65, 1))), false},
      {"sig not canonical Base64", replace(good, sig_text, sig_text.substr(0, 86)), false,
       ProtoError::Malformed},
      {"from_sign not Base64", replace(good, b64(sender.sign_pk()), "!!"), false,
       ProtoError::Malformed},
      {"from_sign not a point", replace(good, b64(sender.sign_pk()), b64(Key32{2})), false,
       ProtoError::Malformed},
      {"from_seal of 31 bytes", replace(good, b64(sender.seal_pk()), b64(Bytes(31, 1))), false,
       ProtoError::Malformed},
  };
  for (const Case& c : cases) {
    auto msg = open(c.plaintext);
    EXPECT_EQ(msg.ok(), c.ok) << c.name << (msg.ok() ? "" : ": " + to_string(msg.error()));
    if (!c.ok && !msg.ok()) {
      EXPECT_EQ(msg.error(), c.expected) << c.name;
    }
  }
}

TEST_F(Messages, BodyIsHashedInTheReceiversCanonicalRewriting) {
  const std::string canonical =
      "{\"a\":[1,\"\\u0001\\n\"],\"b\":\"caf\xc3\xa9\",\"c\":{\"x\":true}}";
  struct Case {
    const char* name;
    std::string written;
    std::string signed_form;
    bool ok;
  };
  const Case cases[] = {
      {"canonical", canonical, canonical, true},
      {"out of order, white space, escaped non-ASCII",
       " { \"c\" : {\"x\":true}, \"b\":\"caf\\u00e9\",\n \"a\":[ 1 , \"\\u0001\\u000a\"] }",
       canonical, true},
      {"signed over a non-canonical form", canonical,
       "{\"b\":\"caf\xc3\xa9\",\"a\":[1,\"\\u0001\\n\"],\"c\":{\"x\":true}}", false},
      // A repeated key keeps its last value and is hashed that way.
      {"repeated key", "{\"a\":1,\"a\":2}", "{\"a\":2}", true},
      {"repeated key signed over the first", "{\"a\":1,\"a\":2}", "{\"a\":1}", false},
  };
  for (const Case& c : cases) {
    auto msg = open(record(c.written, c.signed_form, kNow));
    EXPECT_EQ(msg.ok(), c.ok) << c.name << (msg.ok() ? "" : ": " + to_string(msg.error()));
    if (!c.ok && !msg.ok()) {
      EXPECT_EQ(msg.error(), ProtoError::BadSignature) << c.name;
    }
  }
  auto repeated = open(record("{\"a\":1,\"a\":2}", "{\"a\":2}", kNow));
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->body, nlohmann::json({{"a", 2}}));
}

TEST(MessageParts, SignedBytesAndContext) {
  EXPECT_EQ(signed_bytes("offer", "FS", "FX", "TS", -7, "NN", "{}"),
            "nivra-remote/v1\nmessage\noffer\nFS\nFX\nTS\n-7\nNN\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  const Key32 pk{0xAA, 0xBB};
  const auto ctx = message_context(pk);
  EXPECT_EQ(std::string(ctx.begin(), ctx.begin() + 21), "nivra-remote message\n");
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), ctx.begin() + 21));
}

TEST(SessionCode, DerivedFromKeysAndSalt) {
  Key32 sign{};
  Key32 seal{};
  sign.fill(1);
  seal.fill(2);
  std::array<uint8_t, 16> salt{};
  salt.fill(3);
  EXPECT_EQ(session_code(sign, seal, salt), "49403041");
  EXPECT_EQ(session_code(sign, seal, salt), session_code(sign, seal, salt));
  std::array<uint8_t, 16> small{};
  small[0] = 132;  // gives a number below 100,000
  EXPECT_EQ(session_code(sign, seal, small), "00012885");
  std::array<uint8_t, 16> other = salt;
  other[15] ^= 1;
  EXPECT_NE(session_code(sign, seal, other), session_code(sign, seal, salt));
}

TEST(DisplayForms, IdAndCode) {
  const std::pair<std::string, std::string> ids[] = {
      {"123456789", "123 456 789"},
      {"123-456 789", "123 456 789"},
      {"1234567890", "123 456 789 0"},
      {"12", "12"},
      {"abc", ""},
      {"", ""},
      {"1 2 3 4", "123 4"},
  };
  for (const auto& [in, out] : ids) EXPECT_EQ(format_id(in), out) << in;
  const std::pair<std::string, std::string> codes[] = {
      {"12345678", "1234 5678"},
      {"1234567", "1234567"},
      {"123456789", "123456789"},
      {"", ""},
      {"abc\xc3\xa9"
       "xyz",
       "abc\xc3\xa9xyz"},  // the fifth byte inside a character
      {"abcd\xc3\xa9yz", "abcd \xc3\xa9yz"},
  };
  for (const auto& [in, out] : codes) EXPECT_EQ(format_code(in), out) << in;
}

// ---- bodies ----

nivra::Result<Offer, std::string> read_offer(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return nivra::fail(v.error());
  return Offer::read(*v);
}

TEST(OfferBody, Reading) {
  struct Case {
    const char* text;
    bool ok;
    bool unattended = false;
    const char* totp = "";
  };
  const Case cases[] = {
      {R"({"session":"s","name":"n","sdp":"d"})", true},
      {R"({"future":[1],"sdp":"d","name":"n","session":"s"})", true},
      {R"({"session":"s","name":"n","sdp":"d","unattended":null})", true},
      {R"({"session":"s","name":"n","sdp":"d","unattended":{"password":"p"}})", true, true, ""},
      {R"({"session":"s","name":"n","sdp":"d","unattended":{"password":"p","totp":"123"}})", true,
       true, "123"},
      {R"({"session":"s","name":"n","sdp":"d","unattended":["p","9"]})", true, true, "9"},
      {R"(["s","n","d"])", true},
      {R"(["s","n","d",null])", true},
      {R"(["s","n","d",["p"]])", true, true, ""},
      {R"({"session":"s","name":5,"sdp":"d"})", false},
      {R"({"session":"s","name":"n"})", false},
      {R"({"session":"s","session":"s","name":"n","sdp":"d"})", false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":{"password":"p"},"unattended":null})",
       false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":5})", false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":{"totp":"1"}})", false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":{"password":1}})", false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":{"password":"p","password":"q"}})",
       false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":[]})", false},
      {R"({"session":"s","name":"n","sdp":"d","unattended":["p","t","x"]})", false},
      {R"(["s","n"])", false},
      {R"(["s","n","d",null,"x"])", false},
      {R"("offer")", false},
      {"3", false},
      {"true", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    auto offer = read_offer(c.text);
    ASSERT_EQ(offer.ok(), c.ok) << c.text << (offer.ok() ? "" : ": " + offer.error());
    if (!c.ok) continue;
    EXPECT_EQ(offer->session, "s");
    EXPECT_EQ(offer->name, "n");
    EXPECT_EQ(offer->sdp, "d");
    ASSERT_EQ(offer->unattended.has_value(), c.unattended) << c.text;
    if (c.unattended) {
      EXPECT_EQ(offer->unattended->password, "p");
      EXPECT_EQ(offer->unattended->totp, c.totp);
    }
  }
  EXPECT_EQ(read_offer(R"({"session":"s","name":"n"})").error(), "missing field `sdp`");
  EXPECT_EQ(read_offer(R"({"name":"n"})").error(), "missing field `session`");
  EXPECT_EQ(read_offer(R"({"sdp":"a","sdp":"b"})").error(), "duplicate field `sdp`");
}

TEST(OfferBody, FromAnOpenedMessageBody) {
  const nlohmann::json body = {
      {"session", "s"}, {"name", "n"}, {"sdp", "d"}, {"unattended", {{"password", "pw"}}}};
  auto offer = Offer::from_body(body);
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->unattended.has_value());
  EXPECT_EQ(offer->unattended->password, "pw");
  EXPECT_FALSE(Offer::from_body(nlohmann::json::array({"s", "n"})).ok());
  EXPECT_TRUE(Offer::from_body(nlohmann::json::array({"s", "n", "d"})).ok());
}

TEST(ReplyBodies, WrittenInOrderAndSealedCanonically) {
  const Answer answer{"sess", "{\"type\":\"answer\"}", 0};
  EXPECT_EQ(answer.to_json().dump(),
            R"({"session":"sess","sdp":"{\"type\":\"answer\"}","trusted_until":0})");
  const Refusal refusal{"sess", "declined by the person at the computer", ""};
  EXPECT_EQ(refusal.to_json().dump(),
            R"({"session":"sess","reason":"declined by the person at the computer","code":""})");

  // Sealed, the members stand sorted by key in the record.
  const DeviceKeys me = fixed_keys(1);
  const DeviceKeys viewer = fixed_keys(50);
  for (
      const auto& [kind, body, expected] :
      {std::tuple{
           "answer", answer.to_json(),
           std::string(
               R"("body":{"sdp":"{\"type\":\"answer\"}","session":"sess","trusted_until":0})")},
       std::tuple{
           "refusal", refusal.to_json(),
           std::string(
               R"("body":{"code":"","reason":"declined by the person at the computer","session":"sess"})")}}) {
    auto sealed = seal_message(me, viewer.sign_pk(), viewer.seal_pk(), kind, body, 5);
    ASSERT_TRUE(sealed.ok());
    auto plain =
        sync_proto::open_sealed(viewer.seal_secret(), message_context(viewer.sign_pk()), *sealed);
    ASSERT_TRUE(plain.ok());
    const std::string text(plain->begin(), plain->end());
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    auto msg = open_message(viewer, *sealed, 5);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(msg->kind, kind);
  }
}

// ---- the wiping string ----

bool all_zero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(WipedString, WipesItsWholeBufferAndWhatAMoveLeaves) {
  WipedString w(std::string_view("a password that is long enough to live on the heap"));
  const char* buffer = w.data();
  const size_t capacity = w.capacity();
  w.wipe();  // the buffer is kept, so its bytes can be looked at
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.data(), buffer);
  EXPECT_TRUE(all_zero(buffer, capacity));

  std::string short_text = "pin";  // kept inside the string object itself
  WipedString moved_in(std::move(short_text));
  EXPECT_EQ(moved_in, "pin");
  EXPECT_TRUE(all_zero(short_text.data(), short_text.capacity()));

  WipedString a(std::string_view("secret"));
  WipedString b = a;  // a copy of its own
  EXPECT_EQ(b, "secret");
  WipedString c = std::move(a);
  EXPECT_EQ(c, "secret");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  b = c;
  EXPECT_EQ(b, "secret");
}

// ---- a second implementation of the format ----

std::filesystem::path peer_script() {
  if (const char* src = std::getenv("NIVRA_SOURCE_DIR")) {
    return std::filesystem::path(src) / "remote-proto/tests/sealed_message_peer.py";
  }
  return std::filesystem::path(__FILE__).parent_path() / "sealed_message_peer.py";
}

// Runs the Python implementation with one request; returns its reply.
nlohmann::json run_peer(const nlohmann::json& request) {
  const auto input =
      std::filesystem::temp_directory_path() / ("nivra-peer-" + std::to_string(getpid()) + ".json");
  {
    std::ofstream out(input);
    out << request.dump();
  }
  const std::string command =
      "/usr/bin/python3 '" + peer_script().string() + "' < '" + input.string() + "'";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  std::filesystem::remove(input);
  return nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
}

TEST(SecondImplementation, MessagesCrossBothWays) {
  const DeviceKeys host = random_keys();
  const DeviceKeys viewer = random_keys();
  const int64_t now = 1'750'000'000;
  const nlohmann::json body = {{"session", "s-1"},
                               {"name", "Zo\xc3\xab \"Z\"\n"},
                               {"sdp", "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}"},
                               {"nested", {{"b", 1}, {"a", {true, nullptr, -3}}}}};

  // Sealed here, opened there.
  auto sealed = seal_message(host, viewer.sign_pk(), viewer.seal_pk(), "answer", body, now);
  ASSERT_TRUE(sealed.ok());
  const nlohmann::json opened = run_peer({{"op", "open"},
                                          {"keys", sync_proto::hex(viewer.bytes())},
                                          {"sealed", b64(*sealed)},
                                          {"now", now + 100}});
  ASSERT_TRUE(opened.is_object()) << opened;
  ASSERT_EQ(opened.value("ok", false), true) << opened;
  EXPECT_EQ(opened["kind"], "answer");
  EXPECT_EQ(opened["body"], body);
  EXPECT_EQ(opened["from_sign"], sync_proto::hex(host.sign_pk()));
  EXPECT_EQ(opened["from_seal"], sync_proto::hex(host.seal_pk()));
  EXPECT_EQ(opened["ts"], now);

  // Sealed there, opened here.
  const nlohmann::json reply = run_peer({{"op", "seal"},
                                         {"keys", sync_proto::hex(viewer.bytes())},
                                         {"to_sign", sync_proto::hex(host.sign_pk())},
                                         {"to_seal", sync_proto::hex(host.seal_pk())},
                                         {"kind", "offer"},
                                         {"body", body},
                                         {"ts", now - 60}});
  ASSERT_TRUE(reply.is_object() && reply.contains("sealed")) << reply;
  auto bytes = base::unb64(reply["sealed"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  auto msg = open_message(host, *bytes, now);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  EXPECT_EQ(msg->kind, "offer");
  EXPECT_EQ(msg->body, body);
  EXPECT_EQ(msg->from_sign, viewer.sign_pk());
  EXPECT_EQ(msg->from_seal, viewer.seal_pk());
  EXPECT_EQ(msg->ts, now - 60);
  auto offer = Offer::from_body(msg->body);
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer->name, "Zo\xc3\xab \"Z\"\n");
  // Outside the clock window, and for another device, it does not open.
  EXPECT_EQ(open_message(host, *bytes, now + 100).error(), RemoteError::Clock);
  EXPECT_EQ(open_message(viewer, *bytes, now).error(), ProtoError::Decrypt);
}

}  // namespace
}  // namespace nivra::remote_proto
