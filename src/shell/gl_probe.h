// The machine's graphics renderer, as an OpenGL ES context of its own finds
// it: the web view's WebGL reports only a masked, generic name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavo::shell {

// GL_RENDERER of a throw-away EGL context (surfaceless where the EGL library
// offers it, else on the default display), or nullopt when there is no EGL
// library, display or context. Loads libEGL at run time, so a machine without
// it still runs. Probes once per process and keeps the answer; any thread.
std::optional<std::string> gl_renderer();

// Where the web view rasterises its tiles. WebKit's Skia rasterises on the
// GPU; on a software renderer that is the CPU emulating a GPU, several
// times dearer than Skia's own CPU raster, so there it rasterises on the CPU.
enum class Raster { Gpu, Cpu };

// Cpu for a software renderer (llvmpipe, softpipe, swrast, "Software
// Rasterizer"; letter case ignored), Gpu for any other and for none found
// (WebKit then decides itself). Pure; any thread.
Raster raster_for(const std::optional<std::string>& renderer);

// The environment variable WebKit reads for CPU raster.
constexpr const char* kCpuRasterVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Probes the renderer and, for Cpu, sets kCpuRasterVariable to "1"; a set
// variable, even empty, is left alone (the user's choice). The web
// processes inherit it. Main thread, at start, before the web context
// exists and before any other thread reads the environment. Returns the
// choice in effect.
Raster choose_raster();

}  // namespace kavo::shell
