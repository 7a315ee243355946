#include "media/jpeg_decode.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <jpeglib.h>
#include <jerror.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace kavo::media {

namespace {

// The orientation in IFD0 of an EXIF block ("Exif\0\0", then TIFF), 1-8; 0
// when the block is anything else than a well-formed one holding a valid
// orientation there (the library's EXIF reader then decides).
int exif_orientation(const std::uint8_t* d, std::size_t n) {
  if (n < 6 + 8 || std::memcmp(d, "Exif\0\0", 6) != 0) return 0;
  const std::uint8_t* t = d + 6;
  const std::size_t len = n - 6;
  bool le;
  if (t[0] == 'I' && t[1] == 'I')
    le = true;
  else if (t[0] == 'M' && t[1] == 'M')
    le = false;
  else
    return 0;
  auto u16 = [&](std::size_t o) -> unsigned { return le ? t[o] | t[o + 1] << 8 : t[o] << 8 | t[o + 1]; };
  auto u32 = [&](std::size_t o) -> std::uint32_t {
    return le ? std::uint32_t(u16(o)) | std::uint32_t(u16(o + 2)) << 16 : std::uint32_t(u16(o)) << 16 | u16(o + 2);
  };
  if (u16(2) != 42) return 0;
  const std::size_t ifd = u32(4);
  if (ifd < 8 || ifd > len - 2) return 0;
  const std::size_t count = u16(ifd);
  if (count > (len - ifd - 2) / 12) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (u16(e) != 0x0112) continue;
    const unsigned v = u16(e + 8);
    // SHORT, one value.
    return u16(e + 2) == 3 && u32(e + 4) == 1 && v >= 1 && v <= 8 ? int(v) : 0;
  }
  return 0;
}

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool warned;
};

[[noreturn]] void on_error(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); }

void on_message(j_common_ptr c, int level) {
  if (level < 0) reinterpret_cast<ErrorMgr*>(c->err)->warned = true;
}

// Reads the file in chunks through one small buffer: a whole-file buffer of
// its own for every photo is a fresh mapping above the allocator's mapping
// threshold, faulted in and zeroed page by page, which cost the thumbnail a
// third of its time. The end of the file before the end of the image is an
// error, so the loader then decides.
constexpr std::size_t kReadChunk = 64 * 1024;

struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  JOCTET* buf;
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr c) {
  auto* src = reinterpret_cast<FdSource*>(c->src);
  ssize_t n;
  do n = ::read(src->fd, src->buf, kReadChunk);
  while (n < 0 && errno == EINTR);
  if (n <= 0) ERREXIT(c, JERR_INPUT_EOF);
  src->pub.next_input_byte = src->buf;
  src->pub.bytes_in_buffer = std::size_t(n);
  return TRUE;
}

void skip_input_data(j_decompress_ptr c, long count) {
  auto* src = reinterpret_cast<FdSource*>(c->src);
  if (count <= 0) return;
  std::size_t left = std::size_t(count);
  while (left > src->pub.bytes_in_buffer) {
    left -= src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
    fill_input_buffer(c);
  }
  src->pub.next_input_byte += left;
  src->pub.bytes_in_buffer -= left;
}

// Everything the decode touches across a longjmp: plain data only.
struct Job {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  FdSource source;
  std::uint8_t* scratch;  // malloc'd: the last kept row and the dropped ones
  std::uint8_t* turn;     // malloc'd: the stored pixels when they are turned
  std::uint8_t* out;      // where the pixels went (the sink's buffer or turn)
  int width, height, bands;
};

// The libjpeg part. No object with a destructor may live in this frame, since
// libjpeg leaves it by longjmp.
bool run(Job& j, bool rgb, const JpegShrink& pick, const PixelSink& sink,
         JpegHeader* header) {
  jpeg_decompress_struct& c = j.cinfo;
  c.err = jpeg_std_error(&j.err.pub);
  j.err.pub.error_exit = on_error;
  j.err.pub.emit_message = on_message;
  j.err.warned = false;
  if (setjmp(j.err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  j.source.pub.init_source = init_source;
  j.source.pub.fill_input_buffer = fill_input_buffer;
  j.source.pub.skip_input_data = skip_input_data;
  j.source.pub.resync_to_restart = jpeg_resync_to_restart;
  j.source.pub.term_source = term_source;
  c.src = &j.source.pub;
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&c, TRUE);

  int orientation = 1, exif_blocks = 0;
  for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 4 && std::memcmp(m->data, "Exif", 4) == 0) {
      ++exif_blocks;
      orientation = exif_orientation(m->data, m->data_length);
    }
  header->width = int(c.image_width);
  header->height = int(c.image_height);
  header->orientation = orientation > 0 ? orientation : 1;
  const bool plain = (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1) ||
                     ((c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_RGB) && c.num_components == 3);
  if (exif_blocks > 1 || orientation == 0 || !plain || c.data_precision != 8 || j.err.warned) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  const int shrink = pick(*header);
  if (shrink <= 0) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  c.scale_num = 1;
  c.scale_denom = unsigned(shrink);
  if (rgb) c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);

  // The loader keeps whole source pixels: floor(size / shrink).
  const int out_w = int(c.output_width), bands = c.output_components;
  const int w = int(c.image_width) / shrink, h = int(c.image_height) / shrink;
  if (w < 1 || h < 1 || w > out_w || h > int(c.output_height)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  const std::size_t row = std::size_t(w) * std::size_t(bands), full_row = std::size_t(out_w) * std::size_t(bands);
  j.scratch = static_cast<std::uint8_t*>(std::malloc(2 * full_row));
  if (orientation != 1) {
    j.turn = static_cast<std::uint8_t*>(std::malloc(row * std::size_t(h)));
    j.out = j.turn;
  } else {
    try {
      j.out = sink(w, h, bands);
    } catch (const std::bad_alloc&) {
      j.out = nullptr;
    }
  }
  if (!j.scratch || !j.out) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  j.width = w;
  j.height = h;
  j.bands = bands;
  // Rows above the last kept one go straight to their place; when the scaled
  // row is a pixel wider than the kept one, the extra pixel lands at the start
  // of the next row, written over later, so such rows go one per call (a
  // call's rows may be written side by side). The last kept row and the
  // dropped ones go through the scratch rows.
  const int batch = out_w == w ? std::clamp(int(c.rec_outbuf_height), 1, 4) : 1;
  while (c.output_scanline < c.output_height) {
    const int y0 = int(c.output_scanline);
    JSAMPROW rows[4];
    for (int k = 0; k < batch; ++k) {
      const int y = y0 + k;
      rows[k] = y < h - 1 ? j.out + row * std::size_t(y) : y == h - 1 ? j.scratch : j.scratch + full_row;
    }
    const int got = int(jpeg_read_scanlines(&c, rows, JDIMENSION(batch)));
    if (got <= 0) {
      jpeg_destroy_decompress(&c);
      return false;
    }
    if (y0 <= h - 1 && h - 1 < y0 + got) std::memcpy(j.out + row * std::size_t(h - 1), j.scratch, row);
  }
  jpeg_finish_decompress(&c);
  const bool clean = !j.err.warned;
  jpeg_destroy_decompress(&c);
  return clean;
}

}  // namespace

bool decode_jpeg_direct(const std::string& path, bool rgb, const JpegShrink& shrink, const PixelSink& sink,
                        JpegHeader* header) {
  *header = JpegHeader{};
  Job j{};
  // Non-blocking: opening a named pipe must not wait for a writer.
  j.source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (j.source.fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(j.source.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            std::uint64_t(st.st_size) <= kMaxImageFileBytes;
  if (ok) j.source.buf = static_cast<JOCTET*>(std::malloc(kReadChunk));
  ok = ok && j.source.buf && run(j, rgb, shrink, sink, header);
  ::close(j.source.fd);
  std::free(j.source.buf);
  std::free(j.scratch);
  if (!ok || !j.turn) {
    std::free(j.turn);
    return ok;
  }
  // Turned as make_upright turns the library's image, into the sink's buffer.
  std::uint8_t* turn = j.turn;
  struct Free {
    std::uint8_t* p;
    ~Free() { std::free(p); }
  } hold{turn};
  const std::size_t size = std::size_t(j.width) * std::size_t(j.height) * std::size_t(j.bands);
  VipsRef stored(vips_image_new_from_memory(turn, size, j.width, j.height, j.bands, VIPS_FORMAT_UCHAR));
  if (!stored.img) return false;
  vips_image_set_int(stored.img, VIPS_META_ORIENTATION, header->orientation);
  VipsImage* t = nullptr;
  if (vips_autorot(stored.img, &t, nullptr)) return false;
  VipsRef turned(t);
  const int w = vips_image_get_width(turned.img), h = vips_image_get_height(turned.img);
  std::uint8_t* out = nullptr;
  try {
    out = sink(w, h, j.bands);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!out) return false;
  VipsRef dest(vips_image_new_from_memory(out, size, w, h, j.bands, VIPS_FORMAT_UCHAR));
  return dest.img && vips_image_write(turned.img, dest.img) == 0;
}

}  // namespace kavo::media
