/*
 * Reads the name of the OpenGL ES renderer through an EGL library loaded at run time and turns it
 * into a choice of CPU or GPU raster. choose_raster looks at the environment first and asks
 * gl_renderer only when the variable is unset. gl_renderer runs probe once and keeps its answer,
 * and raster_for matches that text against known software renderers. A probe that fails at any
 * step gives nullopt, which raster_for counts as Gpu.
 */
#include "shell/gl_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace kavo::shell {

namespace {

// decltype takes each pointer's type from the EGL headers without evaluating the function, so the
// struct itself needs no link against libEGL.
struct Egl {
  decltype(&eglGetProcAddress) get_proc = nullptr;
  decltype(&eglQueryString) query_string = nullptr;
  decltype(&eglGetDisplay) get_display = nullptr;
  decltype(&eglInitialize) initialize = nullptr;
  decltype(&eglBindAPI) bind_api = nullptr;
  decltype(&eglChooseConfig) choose_config = nullptr;
  decltype(&eglCreateContext) create_context = nullptr;
  decltype(&eglCreatePbufferSurface) create_pbuffer = nullptr;
  decltype(&eglMakeCurrent) make_current = nullptr;
  decltype(&eglDestroySurface) destroy_surface = nullptr;
  decltype(&eglDestroyContext) destroy_context = nullptr;
};

// Matches whole words in a space-separated list, since strstr alone would also find a name that is
// only the start of a longer one. A null list counts as empty.
bool has_word(const char* list, const char* word) {
  if (!list) return false;
  const std::size_t n = std::strlen(word);
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// The surfaceless platform needs no window system and reaches the GPU's
// render node; the default display is the fallback. Never terminated: the
// display may be the one the web view's own compositing uses.
EGLDisplay open_display(const Egl& egl) {
  // Asking without a display yields the client extensions. An EGL library that has none to report
  // returns null, and the default display is tried instead.
  const char* client = egl.query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (has_word(client, "EGL_MESA_platform_surfaceless") && has_word(client, "EGL_EXT_platform_base")) {
    auto get_platform = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(egl.get_proc("eglGetPlatformDisplayEXT"));
    if (get_platform) {
      EGLDisplay d = get_platform(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      // A surfaceless display that fails to initialise is no final failure: control falls through
      // to the default display.
      if (d != EGL_NO_DISPLAY && egl.initialize(d, nullptr, nullptr)) return d;
    }
  }
  EGLDisplay d = egl.get_display(EGL_DEFAULT_DISPLAY);
  if (d != EGL_NO_DISPLAY && egl.initialize(d, nullptr, nullptr)) return d;
  return EGL_NO_DISPLAY;
}

std::optional<std::string> probe() {
  void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  Egl egl;
  egl.get_proc = reinterpret_cast<decltype(egl.get_proc)>(dlsym(lib, "eglGetProcAddress"));
  if (!egl.get_proc) return std::nullopt;
  auto load = [&](auto& fn, const char* name) {
    // fn refers to a field of egl, so decltype(fn) is a reference type; the reference must come
    // off before the cast to a function pointer.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    return fn != nullptr;
  };
  if (!load(egl.query_string, "eglQueryString") || !load(egl.get_display, "eglGetDisplay") ||
      !load(egl.initialize, "eglInitialize") || !load(egl.bind_api, "eglBindAPI") ||
      !load(egl.choose_config, "eglChooseConfig") || !load(egl.create_context, "eglCreateContext") ||
      !load(egl.create_pbuffer, "eglCreatePbufferSurface") || !load(egl.make_current, "eglMakeCurrent") ||
      !load(egl.destroy_surface, "eglDestroySurface") || !load(egl.destroy_context, "eglDestroyContext")) {
    return std::nullopt;
  }
  // The library stays loaded: the display it opened is never terminated.
  EGLDisplay dpy = open_display(egl);
  if (dpy == EGL_NO_DISPLAY || !egl.bind_api(EGL_OPENGL_ES_API)) return std::nullopt;
  const bool surfaceless = has_word(egl.query_string(dpy, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
  // A surface type of 0 asks for no surface support at all. Leaving the attribute out would mean
  // EGL's default, window support, which a surfaceless display need not offer.
  const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                 surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint found = 0;
  // eglChooseConfig succeeds even when nothing matches, so the count is checked as well.
  if (!egl.choose_config(dpy, config_attrs, &config, 1, &found) || found < 1) return std::nullopt;
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext ctx = egl.create_context(dpy, config, EGL_NO_CONTEXT, context_attrs);
  if (ctx == EGL_NO_CONTEXT) return std::nullopt;
  EGLSurface surface = EGL_NO_SURFACE;
  if (!surfaceless) {
    const EGLint pbuffer_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = egl.create_pbuffer(dpy, config, pbuffer_attrs);
  }
  std::optional<std::string> renderer;
  // glGetString answers only while a context is current. In the surfaceless case both surfaces
  // passed here are EGL_NO_SURFACE.
  if ((surfaceless || surface != EGL_NO_SURFACE) && egl.make_current(dpy, surface, surface, ctx)) {
    // Core GL entry points come from eglGetProcAddress only where the EGL
    // library says so; the GLES library has it in any case.
    auto get_string = reinterpret_cast<decltype(&glGetString)>(egl.get_proc("glGetString"));
    if (!get_string) {
      if (void* gles = dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_LOCAL)) {
        get_string = reinterpret_cast<decltype(&glGetString)>(dlsym(gles, "glGetString"));
      }
    }
    const GLubyte* text = get_string ? get_string(GL_RENDERER) : nullptr;
    // The text belongs to GL, so it is copied before the context goes. An empty text leaves the
    // result at nullopt.
    if (text && *text) renderer = reinterpret_cast<const char*>(text);
    // A context that is still current is only marked for deletion, so it is released before the
    // destroy calls.
    egl.make_current(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) egl.destroy_surface(dpy, surface);
  egl.destroy_context(dpy, ctx);
  return renderer;
}

}  // namespace

std::optional<std::string> gl_renderer() {
  // Callers arriving during the first probe wait for it. A nullopt is kept too, so a failed probe
  // is not repeated.
  static std::once_flag once;
  static std::optional<std::string> answer;
  std::call_once(once, [] { answer = probe(); });
  return answer;
}

Raster raster_for(const std::optional<std::string>& renderer) {
  if (!renderer) return Raster::Gpu;
  gchar* lower = g_ascii_strdown(renderer->c_str(), -1);
  bool software = false;
  // The names must be lower case, as the text they are sought in has been lowered: "LLVMpipe"
  // becomes "llvmpipe" and gives Cpu.
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    software = software || std::strstr(lower, name) != nullptr;
  g_free(lower);
  return software ? Raster::Cpu : Raster::Gpu;
}

Raster choose_raster() {
  // A set variable decides without a probe: "1" gives Cpu, while "0" or an empty value gives Gpu.
  if (const char* set = std::getenv(kCpuRasterVariable))
    return std::strcmp(set, "1") == 0 ? Raster::Cpu : Raster::Gpu;
  const Raster choice = raster_for(gl_renderer());
  if (choice == Raster::Cpu) setenv(kCpuRasterVariable, "1", 0);
  return choice;
}

}  // namespace kavo::shell
