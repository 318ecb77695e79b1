// Reads arbitrary bytes as a page's command call: the command name, a NUL, then the argument
// text. Every string argument that a command takes is looked up: one that is given back must
// be that member of a JSON object, and a refusal must name the argument and the command.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "remote-proto/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view command = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? "null" : input.substr(cut + 1);
  const nlohmann::json args = nivra::app::read_args(text);
  for (const char* key : {"requestId", "decision", "text", "path", "kind", "version"}) {
    auto value = nivra::app::string_arg(command, args, key);
    if (value) {
      check(args.is_object() && args.contains(key) && args[key].is_string() &&
                args[key].get<std::string>() == *value,
            "an argument that is not the object's string member");
      continue;
    }
    const std::string start =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    check(value.error().starts_with(start), "a refusal that does not name the argument");
    const bool missing = !args.is_object() || !args.contains(key);
    check(value.error() ==
              start + (missing ? "missing required key " + std::string(key) : "expected a string"),
          "a refusal with the wrong reason");
  }
  return 0;
}
