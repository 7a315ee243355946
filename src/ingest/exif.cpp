#include "ingest/exif.h"

#include <exiv2/exiv2.hpp>
#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "store/db.h"
#include "base/event_sink.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "runtime/background.h"
#include "media/thumbnail.h"
#include "ingest/fingerprint.h"

namespace kavo::ingest {

namespace {

void ensure_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
    // The library's own warnings about odd files are not ours to show.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

// exiv2's file access, except that a parser asking for the whole file mapped
// (TIFF and the formats built on it) gets a private copy instead: a mapping
// of a file that shrinks while it is parsed would end the process (SIGBUS).
// A file read piece by piece just comes up short, which the parsers report.
class CopyingFileIo : public Exiv2::FileIo {
 public:
  using Exiv2::FileIo::FileIo;

  Exiv2::byte* mmap(bool writeable) override {
    if (writeable) throw Exiv2::Error(Exiv2::kerCallFailed, path(), "mmap", "not writeable");
    copy_.clear();
    mapped_ = false;
    const long at = tell();
    if (seek(0L, Exiv2::BasicIo::beg) != 0) throw Exiv2::Error(Exiv2::kerCallFailed, path(), "seek", "");
    Exiv2::byte chunk[1 << 16];
    for (long n; (n = read(chunk, long(sizeof chunk))) > 0;) copy_.insert(copy_.end(), chunk, chunk + n);
    seek(at, Exiv2::BasicIo::beg);
    if (copy_.empty()) throw Exiv2::Error(Exiv2::kerCallFailed, path(), "mmap", "empty file");
    mapped_ = true;
    return copy_.data();
  }
  int munmap() override {
    std::vector<Exiv2::byte>().swap(copy_);
    mapped_ = false;
    return 0;
  }
  // While copied, the size the parser sees is the copy's.
  size_t size() const override { return mapped_ ? copy_.size() : Exiv2::FileIo::size(); }

 private:
  std::vector<Exiv2::byte> copy_;
  bool mapped_ = false;
};

std::optional<std::string> lens_of(const Exiv2::Exifdatum& d) {
  if (d.typeId() != Exiv2::asciiString || d.size() == 0) return std::nullopt;
  std::string raw(d.size(), '\0');
  d.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
  // An ASCII value is NUL-separated components; the final NUL ends the last one.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = raw.find('\0', start);
    parts.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += ' ';
    // Unicode white space too: cameras pad with U+00A0 or U+3000.
    joined += base::trim_unicode(base::lossy_utf8(parts[i]));
  }
  if (joined.empty() || joined == "----") return std::nullopt;
  return joined;
}

std::optional<double> focal_of(const Exiv2::Exifdatum& d) {
  if (d.count() == 0) return std::nullopt;
  double v;
  if (d.typeId() == Exiv2::unsignedRational) {
    const auto* rv = dynamic_cast<const Exiv2::URationalValue*>(&d.value());
    if (!rv || rv->value_.empty()) return std::nullopt;
    v = double(rv->value_[0].first) / double(rv->value_[0].second);
  } else if (d.typeId() == Exiv2::signedRational) {
    const auto* rv = dynamic_cast<const Exiv2::RationalValue*>(&d.value());
    if (!rv || rv->value_.empty()) return std::nullopt;
    v = double(rv->value_[0].first) / double(rv->value_[0].second);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

LensFocal read_lens_focal(const std::string& path) {
  ensure_exiv2();
  LensFocal out;
  try {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return out;
    Exiv2::BasicIo::AutoPtr io(new CopyingFileIo(path));
    auto image = Exiv2::ImageFactory::open(io);
    if (!image.get()) return out;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    auto lens = exif.findKey(Exiv2::ExifKey("Exif.Photo.LensModel"));
    if (lens != exif.end()) out.lens = lens_of(*lens);
    auto focal = exif.findKey(Exiv2::ExifKey("Exif.Photo.FocalLength"));
    if (focal != exif.end()) out.focal_length = focal_of(*focal);
  } catch (...) {
    return {};
  }
  return out;
}

std::int64_t run_exif_backfill(store::Db& db) {
  std::int64_t offset = 0;
  std::int64_t found = 0;
  for (;;) {
    auto page = db.get_files_missing_exif(500, offset);
    if (!page.ok()) {
      base::log_warn("kavo", "exif backfill query failed: {}", page.error());
      return found;
    }
    if (page->empty()) {
      base::log_info("kavo", "exif backfill complete");
      return found;
    }
    std::int64_t failed = 0;
    for (const auto& [id, path] : *page) {
      LensFocal lf = read_lens_focal(path);
      auto st = db.update_exif(id, lf.lens, lf.focal_length);
      if (!st.ok()) {
        base::log_warn("kavo", "exif backfill update failed for {}: {}", path, st.error());
        ++failed;
        continue;
      } else if (lf.lens || lf.focal_length) {
        ++found;
      }
      // The file was just read: its fingerprint costs the tail beyond the
      // header. A row that cannot take one is marked so and left.
      auto fp = fingerprint_file(path);
      auto taken = fp ? db.set_fingerprints({{id, fp->size, fp->mtime, fp->text}}) : Result<std::uint64_t>(0);
      if (taken.ok() && *taken == 0) taken = db.set_fingerprints({{id, 0, 0, {}}});
      if (!taken.ok()) ++failed;
    }
    offset += failed;
  }
}

void spawn_exif_backfill(std::shared_ptr<store::Db> db, base::EventSink& sink) {
  static auto* pass = new runtime::SinglePass;  // never destroyed: its thread uses it
  pass->run([db = std::move(db), &sink] {
    if (run_exif_backfill(*db) > 0) sink.emit("scan-complete", Json::array());
  });
}

}  // namespace kavo::ingest
