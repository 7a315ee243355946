#include "media/vips_image.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

namespace kavo::media {

namespace {
thread_local VipsErrors* tl_current = nullptr;

// Repeated lines once, in first-seen order, trailing white space cut.
std::string tidy(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}
}  // namespace

// The live scopes of every thread and the one reader of the library's buffer.
struct VipsErrorRegistry {
  std::mutex m;
  std::vector<VipsErrors*> live;  // guarded by m

  static VipsErrorRegistry& get() {
    static VipsErrorRegistry* r = new VipsErrorRegistry;  // never destroyed: threads may outlive main
    return *r;
  }

  // Empties the library's buffer into every live scope; returns what it held.
  // m held.
  std::string drain() {
    char* msg = vips_error_buffer_copy();
    std::string s = msg ? msg : "";
    g_free(msg);
    if (!s.empty())
      for (VipsErrors* e : live) e->errors_ += s;
    return s;
  }

  static void on_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (tl_current && message) {
      tl_current->warnings_ += message;
      tl_current->warnings_ += '\n';
    }
    g_log_default_handler(domain, level, message, data);
  }
};

VipsErrors::VipsErrors() : outer_(tl_current) {
  auto& r = VipsErrorRegistry::get();
  {
    std::lock_guard<std::mutex> g(r.m);
    r.drain();  // what is there now came before this scope
    r.live.push_back(this);
  }
  tl_current = this;
}

VipsErrors::~VipsErrors() {
  auto& r = VipsErrorRegistry::get();
  {
    std::lock_guard<std::mutex> g(r.m);
    r.drain();  // the other live scopes keep what arrived meanwhile
    r.live.erase(std::find(r.live.begin(), r.live.end(), this));
  }
  if (outer_) outer_->warnings_ += warnings_;
  tl_current = outer_;
}

std::string VipsErrors::text(const char* fallback) {
  auto& r = VipsErrorRegistry::get();
  std::string errors;
  {
    std::lock_guard<std::mutex> g(r.m);
    r.drain();
    errors = tidy(errors_);
  }
  if (errors.empty()) errors = tidy(warnings_);
  return errors.empty() ? fallback : errors;
}

VipsErrors* VipsErrors::current() { return tl_current; }

void VipsErrors::capture_warnings() {
  g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    &VipsErrorRegistry::on_warning, nullptr);
}

std::string vips_error_text(const char* fallback) {
  if (VipsErrors* e = VipsErrors::current()) return e->text(fallback);
  auto& r = VipsErrorRegistry::get();
  std::string s;
  {
    std::lock_guard<std::mutex> g(r.m);
    s = tidy(r.drain());
  }
  return s.empty() ? fallback : s;
}

}  // namespace kavo::media
