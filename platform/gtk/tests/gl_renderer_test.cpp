// The web views give up GL compositing only where GL is known to run on the CPU.
#include "platform/gtk/gl_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/xserver/xvfb.h"

namespace nivra::platform {
namespace {

TEST(GlRenderer, SoftwareRenderersAreKnownAndGpusAreNot) {
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"Google SwiftShader", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Intel(R) UHD Graphics 620)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

TEST(GlRenderer, OnlyAKnownSoftwareRendererTurnsCompositingOff) {
  EXPECT_TRUE(paint_without_gl(std::string("llvmpipe (LLVM 15.0.6, 256 bits)")));
  EXPECT_FALSE(paint_without_gl(std::string("Mesa Intel(R) Arc(tm) Graphics (DG2)")));
  // No GL context at all: the web view finds its own way, as it would without us.
  EXPECT_FALSE(paint_without_gl(std::nullopt));
}

// Where the tests run (Xvfb, Mesa installed, a GPU or none) GL is there: the probe names the
// renderer, the same one each time, and a probe that finds nothing is a fault.
TEST(GlRenderer, ProbeNamesTheRendererUnderXvfb) {
  xserver::Xvfb server(640, 480, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  unsetenv("WAYLAND_DISPLAY");
  const auto first = probe_gl_renderer();
  ASSERT_TRUE(first.has_value()) << "no GL renderer found";
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(probe_gl_renderer(), first);
}

}  // namespace
}  // namespace nivra::platform
