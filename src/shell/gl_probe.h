// The machine's graphics renderer, as an OpenGL ES context of its own finds
// it: the web view's WebGL reports only a masked, generic name.
#pragma once

#include <optional>
#include <string>

namespace kavo::shell {

// GL_RENDERER of a throw-away EGL context (surfaceless where the EGL library
// offers it, else on the default display), or nullopt when there is no EGL
// library, display or context. Loads libEGL at run time, so a machine without
// it still runs. Probes once per process and keeps the answer; any thread.
std::optional<std::string> gl_renderer();

}  // namespace kavo::shell
