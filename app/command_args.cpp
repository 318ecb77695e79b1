#include "app/command_args.h"

namespace nivra::app {

nlohmann::json read_args(std::string_view args_json) {
  return nlohmann::json::parse(args_json, nullptr, false);
}

nivra::Result<std::string, std::string> string_arg(std::string_view command,
                                                   const nlohmann::json& args, const char* key) {
  const std::string start =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    if (it != args.end()) return nivra::fail(start + "expected a string");
  }
  return nivra::fail(start + "missing required key " + key);
}

}  // namespace nivra::app
