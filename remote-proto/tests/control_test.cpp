#include "remote-proto/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "base/encoding.h"

namespace nivra::remote_proto {
namespace {

TEST(HostMsgWrite, EveryKindIsByteExact) {
  struct Case {
    HostMsg msg;
    std::string json;
  };
  const Case cases[] = {
      {host_msg::Hello{"macos"}, R"({"t":"hello","os":"macos"})"},
      {host_msg::Mode{false, ""}, R"({"t":"mode","control":false})"},
      {host_msg::Mode{true, ""}, R"({"t":"mode","control":true})"},
      {host_msg::Mode{false, "input stopped"},
       R"({"t":"mode","control":false,"reason":"input stopped"})"},
      {host_msg::Screen{1920, 1080}, R"({"t":"screen","w":1920,"h":1080})"},
      {host_msg::Bye{"the session was ended"}, R"({"t":"bye","reason":"the session was ended"})"},
      {host_msg::Clipboard{"hi"}, R"({"t":"clipboard","text":"hi"})"},
      {host_msg::ClipImage{"QQ==", true, "x"},
       R"({"t":"clipimage","data":"QQ==","last":true,"text":"x"})"},
      {host_msg::ClipImage{"", false, ""}, R"({"t":"clipimage","data":"","last":false,"text":""})"},
      {host_msg::Chat{"hello"}, R"({"t":"chat","text":"hello"})"},
      {host_msg::Displays{{{1, 1920, 1080}}, 1},
       R"({"t":"displays","list":[{"id":1,"w":1920,"h":1080}],"current":1})"},
      {host_msg::Displays{{{1, 1920, 1080}, {4294967295u, 0, 7}}, 4294967295u},
       R"({"t":"displays","list":[{"id":1,"w":1920,"h":1080},{"id":4294967295,"w":0,"h":7}],"current":4294967295})"},
      {host_msg::Displays{{}, 0}, R"({"t":"displays","list":[],"current":0})"},
      {host_msg::File{2147483648u, "a.txt", 18446744073709551615ull},
       R"({"t":"file","id":2147483648,"name":"a.txt","size":18446744073709551615})"},
      {host_msg::Chunk{7, "AAEC"}, R"({"t":"chunk","id":7,"data":"AAEC"})"},
      {host_msg::FileDone{7}, R"({"t":"filedone","id":7})"},
      {host_msg::FileCancel{7, "stopped"}, R"({"t":"filecancel","id":7,"reason":"stopped"})"},
      {host_msg::FileSaved{3, "b (2).txt"}, R"({"t":"filesaved","id":3,"name":"b (2).txt"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_host_msg(c.msg), c.json);
  }
}

TEST(HostMsgWrite, EscapesOnlyWhatJsonNeeds) {
  const std::string text = "q\"l\nesc\x1b s/ \xc3\xa9 \\ \b\t\f\r \x01";
  EXPECT_EQ(write_host_msg(host_msg::Chat{text}),
            "{\"t\":\"chat\",\"text\":\"q\\\"l\\nesc\\u001b s/ \xc3\xa9 \\\\ \\b\\t\\f\\r "
            "\\u0001\"}");
  // What we write, we read back (chat is a kind of both directions).
  auto back = read_input(write_host_msg(host_msg::Chat{text}));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(std::get<input::Chat>(*back).text, text);
}

struct ReadCase {
  std::string json;
  bool ok;
};

TEST(InputRead, ReadableAndUnreadable) {
  const std::string deep_ignored =
      R"({"t":"keyframe","z":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep_ignored =
      R"({"t":"keyframe","z":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const ReadCase cases[] = {
      // Object form, "t" anywhere, exactly once.
      {R"({"x":0.5,"t":"move","y":0.25})", true},
      {R"({"t":"move","x":0.5})", false},
      {R"({"x":0.5,"y":0.25})", false},
      {R"({"t":"move","t":"move","x":0,"y":0})", false},
      {R"({"t":"Move","x":0,"y":0})", false},
      {R"({"t":"jump","x":0,"y":0})", false},
      {R"({"t":1,"x":0,"y":0})", false},
      {R"({"t":null})", false},
      // Field repeats and other names.
      {R"({"t":"move","x":1,"x":2,"y":0})", false},
      {R"({"t":"move","x":1,"y":0,"q":1,"q":[{}]})", true},
      {R"({"t":"keyframe","x":1,"y":2})", true},
      // Type rules.
      {R"({"t":"down","x":1,"y":0,"b":2})", true},
      {R"({"t":"down","x":1,"y":0,"b":256})", false},
      {R"({"t":"down","x":1,"y":0,"b":-1})", false},
      {R"({"t":"down","x":1,"y":0,"b":-0})", false},
      {R"({"t":"move","x":-0,"y":0})", true},
      {R"({"t":"down","x":1,"y":0,"b":1.0})", false},
      {R"({"t":"down","x":1,"y":0,"b":1e0})", false},
      {R"({"t":"down","x":1,"y":0,"b":"1"})", false},
      {R"({"t":"down","x":"1","y":0,"b":0})", false},
      {R"({"t":"move","x":-1e300,"y":1.5e-3})", true},
      {R"({"t":"move","x":1e400,"y":0})", false},
      {R"({"t":"move","x":18446744073709551616,"y":-9223372036854775809})", true},
      {R"({"t":"display","id":4294967295})", true},
      {R"({"t":"display","id":4294967296})", false},
      {R"({"t":"file","id":1,"name":"a","size":18446744073709551615})", true},
      {R"({"t":"file","id":1,"name":"a","size":18446744073709551616})", false},
      {R"({"t":"quality","relay":true})", true},
      {R"({"t":"quality","relay":1})", false},
      {R"({"t":"quality","relay":"true"})", false},
      {R"({"t":"key","code":"KeyA","down":0})", false},
      {R"({"t":"key","code":7,"down":true})", false},
      {R"({"t":"picture","level":2})", true},
      {R"({"t":"picture"})", false},
      // Defaults only for missing members.
      {R"({"t":"clipimage","data":""})", true},
      {R"({"t":"clipimage","data":"","last":null})", false},
      {R"({"t":"filecancel","id":1})", true},
      {R"({"t":"clipboard","text":null})", false},
      {R"({"t":"clipboard"})", false},
      {R"({"t":"restart","password":"pw"})", true},
      {R"({"t":"restart","password":1})", false},
      {R"({"t":"restart"})", false},
      // Array form.
      {R"(["down",0.25,0.75,0])", true},
      {R"(["down",0.25,0.75])", false},
      {R"(["move",0.5,0.5,0,9])", false},
      {R"(["move",0.5,0.5,0])", true},
      {R"(["keyframe"])", true},
      {R"(["keyframe",1])", false},
      {R"([])", false},
      {R"([1])", false},
      {R"(["Move",0,0])", false},
      {R"(["clipimage","QQ=="])", true},
      {R"(["clipimage","QQ==",null])", false},
      {R"(["filecancel",5])", true},
      // Not an object or array, or more than one value.
      {R"("move")", false},
      {"null", false},
      {"true", false},
      {"1", false},
      {"", false},
      {"   ", false},
      {" \t\r\n{\"t\":\"keyframe\"} \n\t\r", true},
      {"{\"t\":\"keyframe\"}x", false},
      {"{\"t\":\"keyframe\"}{}", false},
      {"{\"t\":\"keyframe\"}\f", false},
      {"\xEF\xBB\xBF{\"t\":\"keyframe\"}", false},  // a byte order mark is not white space
      // Text rules and depth.
      {"{\"t\":\"chat\",\"text\":\"\xff\"}", false},
      {"{\"t\":\"chat\",\"text\":\"a\x01\"}", false},
      {"{\"t\":\"chat\",\"text\":\"\\ud83d\\ude00\"}", true},
      {deep_ignored, true},
      {too_deep_ignored, false},
  };
  for (const ReadCase& c : cases) {
    auto r = read_input(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json.substr(0, 80) << (r.ok() ? "" : " -> " + r.error());
  }
}

TEST(InputRead, TrailingNulByteIsUnreadable) {
  const std::string text("{\"t\":\"keyframe\"}\0", 17);
  EXPECT_FALSE(read_input(text).ok());
}

TEST(InputRead, FieldsAndDefaults) {
  {
    auto r = read_input(R"({"x":0.5,"t":"move","y":0.25})");
    ASSERT_TRUE(r.ok());
    const auto& m = std::get<input::Move>(*r);
    EXPECT_EQ(m.x, 0.5);
    EXPECT_EQ(m.y, 0.25);
    EXPECT_EQ(m.m, 0);
  }
  // Presses and releases: the count of a click and the modifiers may be left out.
  const struct {
    const char* text;
    bool down;
    input::Button fields;
  } buttons[] = {
      {R"({"t":"down","x":1,"y":0,"b":2})", true, {1.0, 0, 2, 1, 0}},
      {R"(["down",0.25,0.75,0])", true, {0.25, 0.75, 0, 1, 0}},
      {R"(["up",0,1,2,3,15])", false, {0, 1.0, 2, 3, 15}},
      {R"({"t":"up","y":0.5,"x":0.125,"b":1,"m":4})", false, {0.125, 0.5, 1, 1, 4}},
  };
  for (const auto& c : buttons) {
    SCOPED_TRACE(c.text);
    auto r = read_input(c.text);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(std::holds_alternative<input::Down>(*r), c.down);
    ASSERT_EQ(std::holds_alternative<input::Up>(*r), !c.down);
    const input::Button& m = c.down ? static_cast<const input::Button&>(std::get<input::Down>(*r))
                                    : std::get<input::Up>(*r);
    EXPECT_EQ(m.x, c.fields.x);
    EXPECT_EQ(m.y, c.fields.y);
    EXPECT_EQ(m.b, c.fields.b);
    EXPECT_EQ(m.n, c.fields.n);
    EXPECT_EQ(m.m, c.fields.m);
  }
  {
    auto r = read_input(R"({"t":"scroll","dy":-3.5,"dx":2,"x":0.1,"y":0.2})");
    ASSERT_TRUE(r.ok());
    const auto& m = std::get<input::Scroll>(*r);
    EXPECT_EQ(m.dx, 2.0);
    EXPECT_EQ(m.dy, -3.5);
  }
  {
    auto r = read_input(R"({"t":"key","code":"KeyA","down":true,"m":9})");
    ASSERT_TRUE(r.ok());
    const auto& m = std::get<input::Key>(*r);
    EXPECT_EQ(m.code, "KeyA");
    EXPECT_TRUE(m.down);
    EXPECT_EQ(m.m, 9);
  }
  {
    auto r = read_input(R"({"t":"clipimage","data":"QQ=="})");
    ASSERT_TRUE(r.ok());
    const auto& m = std::get<input::ClipImage>(*r);
    EXPECT_EQ(m.data, "QQ==");
    EXPECT_FALSE(m.last);
    EXPECT_EQ(m.text, "");
  }
  {
    auto r = read_input(R"({"t":"filecancel","id":4})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<input::FileCancel>(*r).id, 4u);
    EXPECT_EQ(std::get<input::FileCancel>(*r).reason, "");
  }
  {
    auto r = read_input(R"(["file",2147483647,"a.txt",18446744073709551615])");
    ASSERT_TRUE(r.ok());
    const auto& m = std::get<input::File>(*r);
    EXPECT_EQ(m.id, 2147483647u);
    EXPECT_EQ(m.name, "a.txt");
    EXPECT_EQ(m.size, UINT64_MAX);
  }
  {
    auto r = read_input(R"({"password":"s\u00e9cret","t":"restart"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<input::Restart>(*r).password.view(),
              "s\xc3\xa9"
              "cret");
    EXPECT_EQ(kind_name(*r), "restart");
  }
  // Every kind's name reads back to the same kind in the array form where it needs nothing
  // else, and each name is exact.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>("[\"keyframe\"]"), 12);
  auto k = read_input(bytes);
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(std::holds_alternative<input::Keyframe>(*k));
}

TEST(Secret, WipesItsBufferAndSurvivesMoves) {
  // A short text lives inside the object; storage of our own lets the test look at those
  // bytes after destruction.
  static_assert(alignof(Secret) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  const auto buffer = std::make_unique<unsigned char[]>(sizeof(Secret));
  unsigned char* const storage = buffer.get();
  auto* s = new (storage) Secret(std::string("sssssss"));
  EXPECT_EQ(s->view(), "sssssss");
  s->~Secret();
  EXPECT_EQ(memmem(storage, sizeof(Secret), "sss", 3), nullptr);

  // A long text: the heap buffer travels with a move; the moved-from one is empty and safe.
  std::string long_text(100, 'p');
  Secret first(std::move(long_text));
  EXPECT_TRUE(long_text.empty());
  const char* buf = first.view().data();
  Secret moved(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(moved.view(), std::string(100, 'p'));
  EXPECT_EQ(moved.view().data(), buf);

  // Moving a short text leaves nothing in the source object.
  auto* src = new (storage) Secret(std::string("ttttt"));
  Secret other;
  other = std::move(*src);
  EXPECT_EQ(other.view(), "ttttt");
  EXPECT_TRUE(src->empty());
  EXPECT_EQ(memmem(storage, sizeof(Secret), "ttt", 3), nullptr);
  src->~Secret();
  other = Secret(std::string("xyz"));
  EXPECT_EQ(other.view(), "xyz");
}

TEST(ClipImage, PartsAreCutAt30720Bytes) {
  EXPECT_EQ(clip_image_parts({}), (std::vector<ClipImagePart>{{"", true}}));

  std::vector<uint8_t> image(30720, 0xAB);
  auto one = clip_image_parts(image);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].data.size(), 40960u);
  EXPECT_TRUE(one[0].last);

  image.push_back(0x01);
  auto two = clip_image_parts(image);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].data.size(), 40960u);
  EXPECT_FALSE(two[0].last);
  EXPECT_EQ(two[1].data, "AQ==");
  EXPECT_TRUE(two[1].last);

  // The parts put together again give the image.
  ClipImageIn in;
  EXPECT_FALSE(in.push(two[0].data, two[0].last).has_value());
  auto whole = in.push(two[1].data, two[1].last);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, image);
  EXPECT_TRUE(in.data.empty());
}

TEST(ClipImage, BrokenPartsAndTheSizeLimit) {
  // Decoded sizes: 4 MiB parts up to exactly the limit.
  const std::vector<uint8_t> block(4 * 1024 * 1024, 0x5A);
  const std::string block64 = base::b64(block);
  const size_t blocks = kClipImageLimit / block.size();
  ASSERT_EQ(blocks * block.size(), kClipImageLimit);

  ClipImageIn in;
  for (size_t i = 0; i + 1 < blocks; ++i) ASSERT_FALSE(in.push(block64, false).has_value());
  auto whole = in.push(block64, true);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kClipImageLimit);
  whole.reset();

  // One byte more: broken, bytes released at once, nothing at the last part.
  for (size_t i = 0; i < blocks; ++i) ASSERT_FALSE(in.push(block64, false).has_value());
  EXPECT_FALSE(in.broken);
  EXPECT_FALSE(in.push("AA==", false).has_value());
  EXPECT_TRUE(in.broken);
  EXPECT_TRUE(in.data.empty());
  EXPECT_EQ(in.data.capacity(), 0u);
  EXPECT_FALSE(in.push("AAAA", true).has_value());
  EXPECT_FALSE(in.broken);

  // The next image is received normally.
  auto next = in.push("AQID", true);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, (std::vector<uint8_t>{1, 2, 3}));

  // Faulty Base64 breaks the image; the rest of its parts are dropped.
  for (const char* bad : {"AQID\n", "AQ", "AR==", "-_-_", "AQ=\x3d=", " AQID"}) {
    EXPECT_FALSE(in.push("AQID", false).has_value());
    EXPECT_FALSE(in.push(bad, false).has_value()) << bad;
    EXPECT_TRUE(in.broken) << bad;
    EXPECT_TRUE(in.data.empty());
    EXPECT_FALSE(in.push("AQID", false).has_value());
    EXPECT_TRUE(in.data.empty());
    EXPECT_FALSE(in.push("AQID", true).has_value()) << bad;
    EXPECT_FALSE(in.broken);
  }

  // A single empty last part gives nothing.
  EXPECT_FALSE(in.push("", true).has_value());
}

TEST(MacKeycode, TableAndExactNames) {
  const struct {
    const char* name;
    std::optional<uint16_t> code;
  } cases[] = {
      {"KeyA", 0},
      {"KeyZ", 6},
      {"Digit1", 18},
      {"Enter", 36},
      {"Backspace", 51},
      {"Escape", 53},
      {"ControlRight", 62},
      {"F1", 122},
      {"ArrowUp", 126},
      {"Delete", 117},
      {"NumLock", 71},
      {"Insert", 114},
      {"F15", 113},
      {"IntlBackslash", 10},
      {"NumpadEnter", 76},
      {"MetaLeft", 55},
      {"Help", std::nullopt},
      {"keya", std::nullopt},
      {"KeyA ", std::nullopt},
      {"", std::nullopt},
      {"F16", std::nullopt},
      {"ENTER", std::nullopt},
      {"Fn", std::nullopt},
      {"ContextMenu", std::nullopt},
      {"PrintScreen", std::nullopt},
      {"NumpadComma", std::nullopt},
      {"IntlYen", std::nullopt},
      {"Key", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_keycode(c.name), c.code) << c.name;
  EXPECT_EQ(mac_keycode(std::string_view("KeyA\0", 5)), std::nullopt);

  const auto table = mac_keycode_table();
  EXPECT_EQ(table.size(), 105u);
  std::set<std::string_view> names;
  std::set<uint16_t> codes;
  for (const KeyCodeEntry& e : table) {
    names.insert(e.name);
    codes.insert(e.code);
    EXPECT_LE(e.code, 126);
    EXPECT_EQ(mac_keycode(e.name), e.code);
  }
  EXPECT_EQ(names.size(), 105u);
  EXPECT_EQ(codes.size(), 105u);
}

}  // namespace
}  // namespace nivra::remote_proto
