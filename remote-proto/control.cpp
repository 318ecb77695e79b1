#include "remote-proto/control.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding.h"
#include "base/overloaded.h"
#include "remote-proto/json.h"

namespace nivra::remote_proto {

namespace {

using json::Value;
using nivra::fail;

}  // namespace

// ---- HostMsg ----

namespace {

class Writer {
 public:
  explicit Writer(std::string_view kind) {
    out_ += "{\"t\":\"";
    out_ += kind;
    out_ += '"';
  }
  Writer& str(std::string_view name, std::string_view value) {
    key(name);
    json::write_string(out_, value);
    return *this;
  }
  Writer& uint(std::string_view name, uint64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
  }
  Writer& boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  Writer& displays(std::string_view name, const std::vector<DisplayInfo>& list) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out_ += ',';
      out_ += "{\"id\":" + std::to_string(list[i].id) + ",\"w\":" + std::to_string(list[i].w) +
              ",\"h\":" + std::to_string(list[i].h) + "}";
    }
    out_ += ']';
    return *this;
  }
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    out_ += ",\"";
    out_ += name;
    out_ += "\":";
  }
  std::string out_;
};

constexpr std::array<std::string_view, std::variant_size_v<HostMsg>> kHostKinds = {
    "hello",    "mode", "screen", "bye",      "clipboard",  "clipimage", "chat",
    "displays", "file", "chunk",  "filedone", "filecancel", "filesaved"};

constexpr std::array<std::string_view, std::variant_size_v<Input>> kInputKinds = {
    "move",    "down",    "up",        "scroll",     "key",    "keyframe",
    "quality", "picture", "clipboard", "clipimage",  "chat",   "display",
    "file",    "chunk",   "filedone",  "filecancel", "restart"};

}  // namespace

std::string_view kind_name(const HostMsg& msg) noexcept { return kHostKinds[msg.index()]; }
std::string_view kind_name(const Input& msg) noexcept { return kInputKinds[msg.index()]; }

std::string write_host_msg(const HostMsg& msg) {
  Writer w(kind_name(msg));
  std::visit(base::overloaded{
                 [&](const host_msg::Hello& m) { w.str("os", m.os); },
                 [&](const host_msg::Mode& m) {
                   w.boolean("control", m.control);
                   if (!m.reason.empty()) w.str("reason", m.reason);
                 },
                 [&](const host_msg::Screen& m) { w.uint("w", m.w).uint("h", m.h); },
                 [&](const host_msg::Bye& m) { w.str("reason", m.reason); },
                 [&](const host_msg::Clipboard& m) { w.str("text", m.text); },
                 [&](const host_msg::ClipImage& m) {
                   w.str("data", m.data).boolean("last", m.last).str("text", m.text);
                 },
                 [&](const host_msg::Chat& m) { w.str("text", m.text); },
                 [&](const host_msg::Displays& m) {
                   w.displays("list", m.list).uint("current", m.current);
                 },
                 [&](const host_msg::File& m) {
                   w.uint("id", m.id).str("name", m.name).uint("size", m.size);
                 },
                 [&](const host_msg::Chunk& m) { w.uint("id", m.id).str("data", m.data); },
                 [&](const host_msg::FileDone& m) { w.uint("id", m.id); },
                 [&](const host_msg::FileCancel& m) { w.uint("id", m.id).str("reason", m.reason); },
                 [&](const host_msg::FileSaved& m) { w.uint("id", m.id).str("name", m.name); },
             },
             msg);
  return std::move(w).finish();
}

// ---- Input ----

namespace {

using ReadResult = nivra::Result<Input, std::string>;

// The values of one kind's fields by declared position; null where the field is missing.
class Slots {
 public:
  Slots(std::span<Value* const> values, std::span<const std::string_view> names)
      : values_(values), names_(names) {}

  // Each getter takes the field at the next position. Missing: the default when there is
  // one, else a fault. Present: the value must satisfy the field's type.
  bool number(double& out) {
    Value* v = next();
    if (v == nullptr) return missing();
    return take(json::as_number(*v), out);
  }
  bool uint(uint8_t& out, std::optional<uint8_t> def = std::nullopt) {
    uint64_t wide = 0;
    if (!uint_of(wide, UINT8_MAX, def)) return false;
    out = static_cast<uint8_t>(wide);
    return true;
  }
  bool uint(uint32_t& out) {
    uint64_t wide = 0;
    if (!uint_of(wide, UINT32_MAX, std::nullopt)) return false;
    out = static_cast<uint32_t>(wide);
    return true;
  }
  bool uint(uint64_t& out) { return uint_of(out, UINT64_MAX, std::nullopt); }
  bool boolean(bool& out, std::optional<bool> def = std::nullopt) {
    Value* v = next();
    if (v == nullptr) {
      if (!def) return missing();
      out = *def;
      return true;
    }
    return take(json::as_bool(*v), out);
  }
  bool string(std::string& out, std::optional<std::string_view> def = std::nullopt) {
    Value* v = next();
    if (v == nullptr) {
      if (!def) return missing();
      out = std::string(*def);
      return true;
    }
    if (v->kind != Value::Kind::String) {
      error_ = "invalid type: " + v->describe() + ", expected a string";
      return false;
    }
    out = std::move(v->string);
    return true;
  }
  // Takes the text straight from the parsed value; what a short text leaves behind in the
  // value is wiped too.
  bool secret(Secret& out) {
    Value* v = next();
    if (v == nullptr) return missing();
    if (v->kind != Value::Kind::String) {
      error_ = "invalid type: " + v->describe() + ", expected a string";
      return false;
    }
    out = Secret(std::move(v->string));
    return true;
  }

  std::string error() && { return std::move(error_); }

 private:
  Value* next() {
    ++pos_;
    return pos_ - 1 < values_.size() ? values_[pos_ - 1] : nullptr;
  }
  std::string_view name() const { return names_[pos_ - 1]; }
  bool missing() {
    error_ = "missing field `" + std::string(name()) + "`";
    return false;
  }
  template <class T>
  bool take(nivra::Result<T, std::string> r, T& out) {
    if (!r) {
      error_ = std::move(r).error() + " in field `" + std::string(name()) + "`";
      return false;
    }
    out = std::move(r).value();
    return true;
  }
  bool uint_of(uint64_t& out, uint64_t max, std::optional<uint64_t> def) {
    Value* v = next();
    if (v == nullptr) {
      if (!def) return missing();
      out = *def;
      return true;
    }
    return take(json::as_uint(*v, max), out);
  }

  std::span<Value* const> values_;
  std::span<const std::string_view> names_;
  size_t pos_ = 0;
  std::string error_;
};

struct KindFields {
  std::string_view name;
  std::array<std::string_view, 5> fields;
  size_t count;
};

// The fields of each kind in declared order, indexed like the Input variant.
constexpr std::array<KindFields, std::variant_size_v<Input>> kKinds = {{
    {"move", {"x", "y", "m"}, 3},
    {"down", {"x", "y", "b", "n", "m"}, 5},
    {"up", {"x", "y", "b", "n", "m"}, 5},
    {"scroll", {"x", "y", "dx", "dy"}, 4},
    {"key", {"code", "down", "m"}, 3},
    {"keyframe", {}, 0},
    {"quality", {"relay"}, 1},
    {"picture", {"level"}, 1},
    {"clipboard", {"text"}, 1},
    {"clipimage", {"data", "last", "text"}, 3},
    {"chat", {"text"}, 1},
    {"display", {"id"}, 1},
    {"file", {"id", "name", "size"}, 3},
    {"chunk", {"id", "data"}, 2},
    {"filedone", {"id"}, 1},
    {"filecancel", {"id", "reason"}, 2},
    {"restart", {"password"}, 1},
}};

std::optional<size_t> kind_index(const Value& tag) {
  if (tag.kind != Value::Kind::String) return std::nullopt;
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == tag.string) return i;
  }
  return std::nullopt;
}

bool button(Slots& s, input::Button& m) {
  return s.number(m.x) && s.number(m.y) && s.uint(m.b) && s.uint(m.n, 1) && s.uint(m.m, 0);
}

ReadResult build(size_t kind, Slots& s) {
  bool ok = false;
  Input out;
  switch (kind) {
    case 0: {
      input::Move m;
      ok = s.number(m.x) && s.number(m.y) && s.uint(m.m, 0);
      out = m;
      break;
    }
    case 1: {
      input::Down m;
      ok = button(s, m);
      out = m;
      break;
    }
    case 2: {
      input::Up m;
      ok = button(s, m);
      out = m;
      break;
    }
    case 3: {
      input::Scroll m;
      ok = s.number(m.x) && s.number(m.y) && s.number(m.dx) && s.number(m.dy);
      out = m;
      break;
    }
    case 4: {
      input::Key m;
      ok = s.string(m.code) && s.boolean(m.down) && s.uint(m.m, 0);
      out = std::move(m);
      break;
    }
    case 5:
      ok = true;
      out = input::Keyframe{};
      break;
    case 6: {
      input::Quality m;
      ok = s.boolean(m.relay);
      out = m;
      break;
    }
    case 7: {
      input::Picture m;
      ok = s.uint(m.level);
      out = m;
      break;
    }
    case 8: {
      input::Clipboard m;
      ok = s.string(m.text);
      out = std::move(m);
      break;
    }
    case 9: {
      input::ClipImage m;
      ok = s.string(m.data) && s.boolean(m.last, false) && s.string(m.text, "");
      out = std::move(m);
      break;
    }
    case 10: {
      input::Chat m;
      ok = s.string(m.text);
      out = std::move(m);
      break;
    }
    case 11: {
      input::Display m;
      ok = s.uint(m.id);
      out = m;
      break;
    }
    case 12: {
      input::File m;
      ok = s.uint(m.id) && s.string(m.name) && s.uint(m.size);
      out = std::move(m);
      break;
    }
    case 13: {
      input::Chunk m;
      ok = s.uint(m.id) && s.string(m.data);
      out = std::move(m);
      break;
    }
    case 14: {
      input::FileDone m;
      ok = s.uint(m.id);
      out = m;
      break;
    }
    case 15: {
      input::FileCancel m;
      ok = s.uint(m.id) && s.string(m.reason, "");
      out = std::move(m);
      break;
    }
    case 16: {
      input::Restart m;
      ok = s.secret(m.password);
      out = std::move(m);
      break;
    }
    default:
      break;
  }
  if (!ok) return fail(std::move(s).error());
  return out;
}

ReadResult read_object(Value& root) {
  const Value* tag = nullptr;
  for (const json::Member& m : root.members) {
    if (m.key != "t") continue;
    if (tag != nullptr) return fail(std::string("duplicate field `t`"));
    tag = &m.value;
  }
  if (tag == nullptr) return fail(std::string("missing field `t`"));
  const std::optional<size_t> kind = kind_index(*tag);
  if (!kind) return fail("unknown kind: " + tag->describe());
  const KindFields& kf = kKinds[*kind];
  const std::span<const std::string_view> names(kf.fields.data(), kf.count);
  auto fields = json::Fields::collect(root, names);
  if (!fields) return fail(std::move(fields).error());
  std::array<Value*, 5> values{};
  for (size_t i = 0; i < kf.count; ++i) {
    // The parsed tree is ours and not const; the text fields are moved out of it.
    values[i] = const_cast<Value*>(fields->get(names[i]));
  }
  Slots slots(std::span<Value* const>(values.data(), kf.count), names);
  return build(*kind, slots);
}

ReadResult read_array(Value& root) {
  if (root.items.empty()) return fail(std::string("empty array"));
  const std::optional<size_t> kind = kind_index(root.items[0]);
  if (!kind) return fail("unknown kind: " + root.items[0].describe());
  const KindFields& kf = kKinds[*kind];
  const size_t given = root.items.size() - 1;
  if (given > kf.count) {
    return fail("invalid length " + std::to_string(root.items.size()) + ", expected at most " +
                std::to_string(kf.count + 1) + " elements");
  }
  std::array<Value*, 5> values{};
  for (size_t i = 0; i < given; ++i) values[i] = &root.items[i + 1];
  const std::span<const std::string_view> names(kf.fields.data(), kf.count);
  Slots slots(std::span<Value* const>(values.data(), kf.count), names);
  return build(*kind, slots);
}

}  // namespace

ReadResult read_input(std::string_view text) {
  // A NUL byte is never part of a JSON text (not white space, and refused raw inside a
  // string); the parser underneath takes it for the end of the input, so refuse it here.
  if (text.find('\0') != std::string_view::npos) return fail(std::string("NUL byte in message"));
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  Value& root = *parsed;
  switch (root.kind) {
    case Value::Kind::Object:
      return read_object(root);
    case Value::Kind::Array:
      return read_array(root);
    default:
      return fail("invalid type: " + root.describe() + ", expected an object or an array");
  }
}

ReadResult read_input(std::span<const uint8_t> bytes) {
  return read_input(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- Clipboard images ----

std::vector<ClipImagePart> clip_image_parts(std::span<const uint8_t> image) {
  const size_t len = image.size();
  const size_t count = std::max<size_t>(1, (len + kClipImagePart - 1) / kClipImagePart);
  std::vector<ClipImagePart> parts;
  parts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t from = std::min(len, i * kClipImagePart);
    const size_t to = std::min(len, (i + 1) * kClipImagePart);
    parts.push_back({base::b64(image.subspan(from, to - from)), i + 1 == count});
  }
  return parts;
}

std::optional<std::vector<uint8_t>> ClipImageIn::push(std::string_view part, bool last) {
  // The empty part decodes to no bytes (decided here: the decoder is not handed an empty
  // output buffer).
  std::optional<std::vector<uint8_t>> bytes =
      part.empty() ? std::optional<std::vector<uint8_t>>(std::in_place) : base::unb64(part);
  if (!bytes) {
    broken = true;
    std::vector<uint8_t>().swap(data);
  } else if (broken) {
    // The rest of a broken image is decoded and dropped.
  } else if (data.size() > limit || bytes->size() > limit - data.size()) {
    broken = true;
    std::vector<uint8_t>().swap(data);
  } else {
    data.insert(data.end(), bytes->begin(), bytes->end());
  }
  if (!last) return std::nullopt;
  std::vector<uint8_t> image = std::exchange(data, {});
  const bool was_broken = std::exchange(broken, false);
  if (was_broken || image.empty()) return std::nullopt;
  return image;
}

// ---- Key codes ----

namespace {

constexpr std::array<KeyCodeEntry, 105> kKeyCodes = {{
    // Letters
    {"KeyA", 0},
    {"KeyB", 11},
    {"KeyC", 8},
    {"KeyD", 2},
    {"KeyE", 14},
    {"KeyF", 3},
    {"KeyG", 5},
    {"KeyH", 4},
    {"KeyI", 34},
    {"KeyJ", 38},
    {"KeyK", 40},
    {"KeyL", 37},
    {"KeyM", 46},
    {"KeyN", 45},
    {"KeyO", 31},
    {"KeyP", 35},
    {"KeyQ", 12},
    {"KeyR", 15},
    {"KeyS", 1},
    {"KeyT", 17},
    {"KeyU", 32},
    {"KeyV", 9},
    {"KeyW", 13},
    {"KeyX", 7},
    {"KeyY", 16},
    {"KeyZ", 6},
    // Digits
    {"Digit0", 29},
    {"Digit1", 18},
    {"Digit2", 19},
    {"Digit3", 20},
    {"Digit4", 21},
    {"Digit5", 23},
    {"Digit6", 22},
    {"Digit7", 26},
    {"Digit8", 28},
    {"Digit9", 25},
    // Punctuation
    {"Backquote", 50},
    {"Minus", 27},
    {"Equal", 24},
    {"BracketLeft", 33},
    {"BracketRight", 30},
    {"Backslash", 42},
    {"Semicolon", 41},
    {"Quote", 39},
    {"Comma", 43},
    {"Period", 47},
    {"Slash", 44},
    {"IntlBackslash", 10},
    // White space and editing
    {"Enter", 36},
    {"Tab", 48},
    {"Space", 49},
    {"Backspace", 51},
    {"Escape", 53},
    {"Delete", 117},
    {"Insert", 114},
    // Modifiers
    {"ShiftLeft", 56},
    {"ShiftRight", 60},
    {"ControlLeft", 59},
    {"ControlRight", 62},
    {"AltLeft", 58},
    {"AltRight", 61},
    {"MetaLeft", 55},
    {"MetaRight", 54},
    {"CapsLock", 57},
    // Navigation
    {"Home", 115},
    {"End", 119},
    {"PageUp", 116},
    {"PageDown", 121},
    {"ArrowLeft", 123},
    {"ArrowRight", 124},
    {"ArrowDown", 125},
    {"ArrowUp", 126},
    // Keypad
    {"NumLock", 71},
    {"Numpad0", 82},
    {"Numpad1", 83},
    {"Numpad2", 84},
    {"Numpad3", 85},
    {"Numpad4", 86},
    {"Numpad5", 87},
    {"Numpad6", 88},
    {"Numpad7", 89},
    {"Numpad8", 91},
    {"Numpad9", 92},
    {"NumpadDecimal", 65},
    {"NumpadAdd", 69},
    {"NumpadSubtract", 78},
    {"NumpadMultiply", 67},
    {"NumpadDivide", 75},
    {"NumpadEqual", 81},
    {"NumpadEnter", 76},
    // Function keys
    {"F1", 122},
    {"F2", 120},
    {"F3", 99},
    {"F4", 118},
    {"F5", 96},
    {"F6", 97},
    {"F7", 98},
    {"F8", 100},
    {"F9", 101},
    {"F10", 109},
    {"F11", 103},
    {"F12", 111},
    {"F13", 105},
    {"F14", 107},
    {"F15", 113},
}};

}  // namespace

std::optional<uint16_t> mac_keycode(std::string_view code) noexcept {
  for (const KeyCodeEntry& e : kKeyCodes) {
    if (e.name == code) return e.code;
  }
  return std::nullopt;
}

std::span<const KeyCodeEntry> mac_keycode_table() noexcept { return kKeyCodes; }

}  // namespace nivra::remote_proto
