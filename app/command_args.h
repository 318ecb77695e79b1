// The arguments of the page's command calls: read from their JSON text, and the string
// arguments taken out with the texts the page is given when one is wrong.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nivra::app {

// A call's arguments: the JSON value of the text, or a discarded value when it does not read
// (then every argument is missing).
[[nodiscard]] nlohmann::json read_args(std::string_view args_json);

// The string argument `key` of the command's arguments, or the argument error: "invalid args
// `KEY` for command `COMMAND`: expected a string" or "...: missing required key KEY".
[[nodiscard]] nivra::Result<std::string, std::string> string_arg(std::string_view command,
                                                                 const nlohmann::json& args,
                                                                 const char* key);

}  // namespace nivra::app
