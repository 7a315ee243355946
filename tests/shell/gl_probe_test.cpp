/*
 * Checks raster_for against a table of renderer strings: a software renderer's name is recognised
 * in either case and inside a longer string.
 */
#include "shell/gl_probe.h"

#include <gtest/gtest.h>

namespace kavo::shell {
namespace {

TEST(GlProbe, SoftwareRenderersRasteriseOnTheCpu) {
  struct Case {
    // The bare word LLVM must not decide: the radeonsi string contains "LLVM 15.0.6" and is still
    // Gpu. An empty or absent string also gives Gpu.
    std::optional<std::string> renderer;
    Raster want;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", Raster::Cpu},
      {"LLVMPIPE", Raster::Cpu},
      {"softpipe", Raster::Cpu},
      {"swrast", Raster::Cpu},
      {"Mesa DRI swrast", Raster::Cpu},
      {"Software Rasterizer", Raster::Cpu},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Raster::Gpu},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", Raster::Gpu},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Raster::Gpu},
      {"virgl (Mesa)", Raster::Gpu},
      {"", Raster::Gpu},
      {std::nullopt, Raster::Gpu},  // no EGL: WebKit decides
  };
  for (const auto& c : cases) EXPECT_EQ(raster_for(c.renderer), c.want) << c.renderer.value_or("(none)");
}

}  // namespace
}  // namespace kavo::shell
