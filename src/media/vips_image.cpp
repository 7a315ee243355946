#include "media/vips_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <unordered_map>
#include <sstream>
#include <vector>

#include "base/thread_annotations.h"

namespace kavo::media {

namespace {
thread_local VipsErrors* tl_current = nullptr;

// The decoders quote the bytes a file that is not theirs starts with ("Not
// a JPEG file: starts with 0x53 0x45", "Unsupported marker type 0x53", "bad
// magic number 21317 (0x5345)"). Those bytes are the file's content, which
// has no place in an error text that goes to the log: they are cut.
std::string without_file_bytes(const std::string& line) {
  static const std::regex starts(R"(:? starts with( 0x[0-9a-fA-F]+)+)");
  static const std::regex value(R"((marker|marker type|magic number)( \d+)?( \(?0x[0-9a-fA-F]+\)?)+)");
  return std::regex_replace(std::regex_replace(line, starts, ""), value, "$1");
}

// Repeated lines once, in first-seen order, trailing white space cut, file
// bytes left out.
std::string tidy(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = without_file_bytes(line);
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
  base::Mutex m;
  std::vector<VipsErrors*> live GUARDED_BY(m);

  static VipsErrorRegistry& get() {
    static VipsErrorRegistry* r = new VipsErrorRegistry;  // never destroyed: threads may outlive main
    return *r;
  }

  // Empties the library's buffer into every live scope; returns what it held.
  std::string drain() REQUIRES(m) {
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
    base::MutexLock g(r.m);
    r.drain();  // what is there now came before this scope
    r.live.push_back(this);
  }
  tl_current = this;
}

VipsErrors::~VipsErrors() {
  auto& r = VipsErrorRegistry::get();
  {
    base::MutexLock g(r.m);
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
    base::MutexLock g(r.m);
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

ImageBytes::ImageBytes(const ImageBytes& o) : blob_(o.blob_), file_(o.file_), file_size_(o.file_size_) {
  if (blob_) vips_area_copy(VIPS_AREA(blob_));
}

ImageBytes& ImageBytes::operator=(ImageBytes o) noexcept {
  std::swap(blob_, o.blob_);
  std::swap(file_, o.file_);
  std::swap(file_size_, o.file_size_);
  return *this;
}

ImageBytes::~ImageBytes() {
  if (blob_) vips_area_unref(VIPS_AREA(blob_));
}

const std::uint8_t* ImageBytes::data() const {
  return blob_ ? static_cast<const std::uint8_t*>(VIPS_AREA(blob_)->data) : nullptr;
}

std::size_t ImageBytes::size() const { return blob_ ? VIPS_AREA(blob_)->length : file_size_; }

namespace {
// One loader's position in a file kept open; the descriptor is shared.
struct FileCursor {
  std::shared_ptr<const int> fd;
  gint64 size = 0;
  gint64 pos = 0;
};

gint64 cursor_read(VipsSourceCustom*, void* buf, gint64 len, gpointer data) {
  auto* c = static_cast<FileCursor*>(data);
  for (;;) {
    const ssize_t n = ::pread(*c->fd, buf, std::size_t(len), c->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    c->pos += n;
    return n;
  }
}

gint64 cursor_seek(VipsSourceCustom*, gint64 offset, int whence, gpointer data) {
  auto* c = static_cast<FileCursor*>(data);
  const gint64 to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? c->pos + offset : c->size + offset;
  if (to < 0) return -1;
  return c->pos = to;
}
}  // namespace

VipsSource* ImageBytes::new_source() const {
  if (blob_) return vips_source_new_from_blob(blob_);
  if (!file_) return nullptr;
  VipsSourceCustom* s = vips_source_custom_new();
  auto* cursor = new FileCursor{file_, gint64(file_size_), 0};
  g_object_set_data_full(G_OBJECT(s), "kavo-file-cursor", cursor, [](gpointer p) { delete static_cast<FileCursor*>(p); });
  g_signal_connect(s, "read", G_CALLBACK(cursor_read), cursor);
  g_signal_connect(s, "seek", G_CALLBACK(cursor_seek), cursor);
  return VIPS_SOURCE(s);
}

std::string ImageBytes::head(std::size_t n) const {
  n = std::min(n, size());
  if (blob_) return std::string(reinterpret_cast<const char*>(data()), n);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (file_ && got < n) {
    const ssize_t r = ::pread(*file_, out.data() + got, n - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += std::size_t(r);
  }
  out.resize(got);
  return out;
}

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
int free_bytes(void* data, void*) {
  g_free(data);
  return 0;
}
}  // namespace

Result<ImageBytes> read_image_bytes(const std::string& path) {
  // Non-blocking, so that a named pipe is refused below instead of waiting
  // for a writer; reads of a regular file do not heed the flag.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return Err(fmt::format("unable to open \"{}\": {}", path, std::strerror(errno)));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Err(fmt::format("unable to read \"{}\": {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Err(fmt::format("\"{}\" is not a regular file", path));
  if (st.st_size <= 0) return Err(fmt::format("\"{}\" is an empty file", path));
  if (std::uint64_t(st.st_size) > kMaxImageFileBytes) return Err(fmt::format("\"{}\" is too large to decode", path));
  const std::size_t want = std::size_t(st.st_size);
  if (want > kStreamFileBytes) {
    ImageBytes bytes;
    bytes.file_ = std::shared_ptr<const int>(new int(f.fd), [](const int* fd) {
      ::close(*fd);
      delete fd;
    });
    f.fd = -1;  // owned by the bytes now
    bytes.file_size_ = want;
    return bytes;
  }
  auto* buf = static_cast<std::uint8_t*>(g_try_malloc(want));
  if (!buf) return Err(fmt::format("out of memory reading \"{}\"", path));
  // Up to the size fstat gave: a file still growing is read as it was then,
  // one that shrank meanwhile as far as it now goes.
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(f.fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      g_free(buf);
      return Err(fmt::format("read error on \"{}\": {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got == 0) {
    g_free(buf);
    return Err(fmt::format("\"{}\" is an empty file", path));
  }
  ImageBytes bytes;
  bytes.blob_ = vips_blob_new(&free_bytes, buf, got);
  return bytes;
}

Status check_pixel_limit(std::int64_t w, std::int64_t h, bool whole) {
  if (w * h > (whole ? kMaxWholePixels : kMaxPixels)) return Err(fmt::format("image too large: {} x {}", w, h));
  return {};
}

int shrink_to_bound(int w, int h) {
  const double over = double(w) * double(h) / double(kShrinkAbovePixels);
  return over > 1 ? int(std::ceil(std::sqrt(over))) : 1;
}

struct PathTurn::Entry {
  base::Mutex m;
  int users = 0;  // guarded by the turns' lock
};

namespace {
struct Turns {
  base::Mutex m;
  std::unordered_map<std::string, std::unique_ptr<PathTurn::Entry>> by_path GUARDED_BY(m);
};
Turns& turns() {
  static Turns* t = new Turns;  // never destroyed: detached decodes may outlive main
  return *t;
}
}  // namespace

namespace {
// The paths whose turn this thread holds: a nested turn of the same path
// (a thumbnail's decode) passes through.
thread_local std::vector<std::string> tl_held;

// A path's lock is held from a PathTurn's constructor to its destructor, on
// a mutex chosen at run time: more than the analysis follows.
void take_turn(PathTurn::Entry& e) NO_THREAD_SAFETY_ANALYSIS { e.m.lock(); }
void end_turn(PathTurn::Entry& e) NO_THREAD_SAFETY_ANALYSIS { e.m.unlock(); }
}  // namespace

PathTurn::PathTurn(const std::string& path) : path_(path), entry_(nullptr) {
  if (std::find(tl_held.begin(), tl_held.end(), path_) != tl_held.end()) return;
  Turns& t = turns();
  {
    base::MutexLock g(t.m);
    auto& e = t.by_path[path_];
    if (!e) e = std::make_unique<Entry>();
    ++e->users;
    entry_ = e.get();
  }
  take_turn(*entry_);
  tl_held.push_back(path_);
}

PathTurn::~PathTurn() {
  if (!entry_) return;
  tl_held.erase(std::find(tl_held.begin(), tl_held.end(), path_));
  end_turn(*entry_);
  Turns& t = turns();
  base::MutexLock g(t.m);
  if (--entry_->users == 0) t.by_path.erase(path_);
}

int orientation_of(VipsImage* img) {
  int o = 1;
  if (vips_image_get_typeof(img, VIPS_META_ORIENTATION) && vips_image_get_int(img, VIPS_META_ORIENTATION, &o) != 0)
    return 1;
  return o >= 1 && o <= 8 ? o : 1;
}

Status make_upright(VipsRef& img) {
  if (orientation_of(img.img) == 1) return {};
  VipsRef mem(vips_image_copy_memory(img.img));
  if (!mem.img) return Err(vips_error_text("image library error"));
  VipsImage* turned = nullptr;
  if (vips_autorot(mem.img, &turned, nullptr)) return Err(vips_error_text("image library error"));
  img.reset(turned);
  return {};
}

std::string vips_error_text(const char* fallback) {
  if (VipsErrors* e = VipsErrors::current()) return e->text(fallback);
  auto& r = VipsErrorRegistry::get();
  std::string s;
  {
    base::MutexLock g(r.m);
    s = tidy(r.drain());
  }
  return s.empty() ? fallback : s;
}

}  // namespace kavo::media
