// The web views give up GL compositing only where GL is known to run on the CPU.
#include "platform/gtk/gl_renderer.h"

#include <gtest/gtest.h>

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

TEST(GlRenderer, ProbeGivesARendererNameOrNothing) {
  // Whatever this machine has, the probe answers without crashing, twice over, and a name
  // it gives is not empty.
  for (int i = 0; i < 2; ++i) {
    auto r = probe_gl_renderer();
    if (r) {
      EXPECT_FALSE(r->empty());
    }
  }
}

}  // namespace
}  // namespace nivra::platform
