// The two custom schemes: kavo://localhost/<file> serves the embedded front
// end; kavo-asset://localhost/<percent-encoded absolute path> serves local
// files inside the asset scope.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/assets/assets.h"
#include "app/asset_scope.h"
#include "app/page_guard.h"
#include "runtime/runtime.h"
#include "shell/bridge_ops.h"
#include "shell/shell_impl.h"

namespace kavo::shell {
namespace fs = std::filesystem;

namespace {

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool request_on_host(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  bool ok = host && g_ascii_strcasecmp(host, kAppHost) == 0 && g_uri_get_port(uri) == -1;
  g_uri_unref(uri);
  return ok;
}

// `local_file`: a file of a library folder or the cache, answered for the
// page's origin only and never as a document that runs script (an SVG opened
// on its own gets no script), with no type guessed from its bytes.
void finish_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                   const std::string& content_type, bool local_file) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // fetch() reads the type from the headers only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (local_file) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", app::kAppOrigin);
    soup_message_headers_append(headers, "Content-Security-Policy", "sandbox");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void DesktopShell::Impl::serve_app(WebKitURISchemeRequest* request) {
  if (!request_on_host(request)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_path(request);
  char* decoded = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  auto asset = shell::find_asset(path);
  if (!asset) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found: " + path);
    return;
  }
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_stream(request, stream, size, asset->content_type, false);
  g_object_unref(stream);
}

void DesktopShell::Impl::serve_asset(WebKitURISchemeRequest* request) {
  if (!request_on_host(request)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto path = decode_asset_path(raw ? raw : "");
  if (!path) {
    finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, "bad asset path");
    return;
  }
  g_object_ref(request);
  // Resolving the scope and opening the file can block on the disk.
  runtime::spawn_blocking_job([request, p = fs::path(*path), resolve = owner->asset_resolver_] {
    auto real = resolve ? resolve(p.string()) : std::nullopt;
    int fd = -1;
    gint64 size = 0;
    std::string failure;
    if (!real) {
      failure = "outside the library folders and the thumbnail cache";
    } else {
      fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      struct stat st {};
      if (fd < 0) {
        failure = std::strerror(errno);
      } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failure = "not a regular file";
        ::close(fd);
        fd = -1;
      } else {
        size = static_cast<gint64>(st.st_size);
      }
    }
    // The type comes from the format table's allow-list, never from a guess.
    std::string type = real ? app::asset_content_type(*real) : "";
    invoke_on_main([request, fd, size, failure, type] {
      if (fd < 0) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, failure);
      } else {
        GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
        finish_stream(request, stream, size, type, true);
        g_object_unref(stream);
      }
      g_object_unref(request);
    });
  });
}

}  // namespace kavo::shell
