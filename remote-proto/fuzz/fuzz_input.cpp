// Reads arbitrary bytes as a viewer's control message. A message that reads is written
// again in both the object form (members shuffled behind "t") and the array form, and
// both must read back to the same message; kinds that this computer also sends are
// written with the HostMsg writer and read back too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "base/overloaded.h"
#include "remote-proto/control.h"
#include "remote-proto/fuzz/check.h"
#include "remote-proto/json.h"

namespace {

using namespace nivra::remote_proto;

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string out = buf;
  // Keep it a float on the wire, so that -0 stays negative zero.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}
std::string str(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}
std::string boolean(bool b) { return b ? "true" : "false"; }

// The fields of a message as (name, JSON text) in declared order.
std::vector<std::pair<std::string, std::string>> fields(const Input& in) {
  return std::visit(
      nivra::base::overloaded{
          [](const input::Move& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"x", num(m.x)}, {"y", num(m.y)}, {"m", std::to_string(m.m)}};
          },
          // A press and a release.
          [](const input::Button& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"x", num(m.x)},
                    {"y", num(m.y)},
                    {"b", std::to_string(m.b)},
                    {"n", std::to_string(m.n)},
                    {"m", std::to_string(m.m)}};
          },
          [](const input::Scroll& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"x", num(m.x)}, {"y", num(m.y)}, {"dx", num(m.dx)}, {"dy", num(m.dy)}};
          },
          [](const input::Key& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"code", str(m.code)}, {"down", boolean(m.down)}, {"m", std::to_string(m.m)}};
          },
          [](const input::Keyframe&) -> std::vector<std::pair<std::string, std::string>> {
            return {};
          },
          [](const input::Quality& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"relay", boolean(m.relay)}};
          },
          [](const input::Picture& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"level", std::to_string(m.level)}};
          },
          [](const input::Clipboard& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"text", str(m.text)}};
          },
          [](const input::ClipImage& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"data", str(m.data)}, {"last", boolean(m.last)}, {"text", str(m.text)}};
          },
          [](const input::Chat& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"text", str(m.text)}};
          },
          [](const input::Display& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"id", std::to_string(m.id)}};
          },
          [](const input::File& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"id", std::to_string(m.id)},
                    {"name", str(m.name)},
                    {"size", std::to_string(m.size)}};
          },
          [](const input::Chunk& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"id", std::to_string(m.id)}, {"data", str(m.data)}};
          },
          [](const input::FileDone& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"id", std::to_string(m.id)}};
          },
          [](const input::FileCancel& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"id", std::to_string(m.id)}, {"reason", str(m.reason)}};
          },
          [](const input::Restart& m) -> std::vector<std::pair<std::string, std::string>> {
            return {{"password", str(m.password.view())}};
          },
      },
      in);
}

// Object form with "t" last and the fields in reverse order.
std::string object_form(const Input& in) {
  auto f = fields(in);
  std::string out = "{";
  for (auto it = f.rbegin(); it != f.rend(); ++it) out += str(it->first) + ":" + it->second + ",";
  out += "\"t\":" + str(kind_name(in)) + "}";
  return out;
}

std::string array_form(const Input& in) {
  std::string out = "[" + str(kind_name(in));
  for (const auto& [name, value] : fields(in)) out += "," + value;
  return out + "]";
}

std::optional<HostMsg> as_host_msg(const Input& in) {
  if (auto* m = std::get_if<input::Clipboard>(&in)) return host_msg::Clipboard{m->text};
  if (auto* m = std::get_if<input::ClipImage>(&in))
    return host_msg::ClipImage{m->data, m->last, m->text};
  if (auto* m = std::get_if<input::Chat>(&in)) return host_msg::Chat{m->text};
  if (auto* m = std::get_if<input::File>(&in)) return host_msg::File{m->id, m->name, m->size};
  if (auto* m = std::get_if<input::Chunk>(&in)) return host_msg::Chunk{m->id, m->data};
  if (auto* m = std::get_if<input::FileDone>(&in)) return host_msg::FileDone{m->id};
  if (auto* m = std::get_if<input::FileCancel>(&in)) return host_msg::FileCancel{m->id, m->reason};
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = read_input(std::span<const uint8_t>(data, size));
  auto again = read_input(std::span<const uint8_t>(data, size));
  check(first.ok() == again.ok(), "reading is not repeatable");
  if (!first.ok()) return 0;
  const std::string expected = object_form(*first);
  check(object_form(*again) == expected, "reading is not repeatable");

  auto obj = read_input(expected);
  check(obj.ok(), "object form does not read back");
  check(obj->index() == first->index() && object_form(*obj) == expected, "object form differs");
  auto arr = read_input(array_form(*first));
  check(arr.ok(), "array form does not read back");
  check(arr->index() == first->index() && object_form(*arr) == expected, "array form differs");

  if (auto host = as_host_msg(*first)) {
    auto back = read_input(write_host_msg(*host));
    check(back.ok(), "a written message does not read back");
    check(back->index() == first->index() && object_form(*back) == expected,
          "a written message differs");
  }
  return 0;
}
