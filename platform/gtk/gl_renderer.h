// Which way the web views draw: composited with GL, or painted on the CPU. With a GPU the
// compositor is the cheaper path; without one, GL runs in software (Mesa's llvmpipe and
// kin) and compositing the whole view for every small change costs far more than painting
// the few pixels that changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nivra::platform {

// True when `renderer` (a GL_RENDERER string) names a renderer that runs on the CPU.
bool is_software_renderer(std::string_view renderer);

// The GL_RENDERER of the EGL device a web view would draw with here; nothing when no GL
// context could be made. Loads the GL driver and leaves it loaded.
std::optional<std::string> probe_gl_renderer();

// Whether the web views should leave GL compositing off, given what `probe_gl_renderer`
// found: only a renderer known to be software turns it off, as an unknown one may be a GPU.
bool paint_without_gl(const std::optional<std::string>& renderer);

}  // namespace nivra::platform
