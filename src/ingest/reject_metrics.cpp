/*
 * Judges photos for closed eyes and bad exposure and writes the verdicts to the store. The eyes
 * stage opens no image: it compares stored embeddings with one text embedding. The exposure stage
 * pages through the files still due, picks the thumbnail or the original of each, and measures the
 * brightness of a small copy. Nothing is kept between calls; the store says what is due.
 */
#include "ingest/reject_metrics.h"

#include <algorithm>
#include <sys/stat.h>

#include "store/db.h"
#include "base/log.h"
#include "base/event_sink.h"
#include "runtime/blocking.h"
#include "media/image_decode.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;

namespace kavo::ingest {

Exposure analyze_exposure(const std::string& path) {
  // Full size, then the triangle filter alone: a JPEG shrunk on load would
  // give other values at the thresholds.
  auto decoded = media::decode_image(path);
  if (!decoded.ok() || decoded->width <= 0 || decoded->height <= 0) return {};
  media::Size t = media::fit_inside(decoded->width, decoded->height, 256, 256);
  media::Pixels px = media::drop_alpha(std::move(*decoded));
  media::Pixels s = media::resample(px, t.width, t.height, media::Filter::Triangle);
  const std::size_t n = std::size_t(s.width) * std::size_t(s.height);
  if (n == 0) return {};
  std::uint64_t bright = 0, dark = 0;
  unsigned brightest = 0;
  const std::uint8_t* p = s.data.get();
  for (std::size_t i = 0; i < n; ++i, p += s.bands) {
    unsigned y;
    if (s.bands == 1)
      y = p[0];  // (2126 + 7152 + 722) * v / 10000 == v
    else
      y = (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u;
    if (y > 251) ++bright;
    if (y < 20) ++dark;
    if (y > brightest) brightest = y;
  }
  float fn = float(n);
  Exposure e;
  // Of 1,000 pixels, 201 above 251 make it over and 200 do not.
  e.over = float(bright) / fn > 0.2f;
  // A single pixel of 160 or more rules out under, so a dark scene with a lamp in it is not under,
  // and no image is both.
  e.under = float(dark) / fn > 0.2f && brightest < 160;
  return e;
}

std::string thumbnail_or_original(const fs::path& thumb_dir, const std::string& path) {
  auto mt = media::file_stamp(path);
  if (!mt.ok()) return path;
  fs::path thumb = media::thumbnail_path(thumb_dir, path, *mt);
  struct stat st;
  if (::stat(thumb.c_str(), &st) == 0) return thumb.string();
  return path;
}

Status run_eyes_stage(store::Db& db, const std::vector<float>& text) {
  KAVO_TRY_ASSIGN(const auto rows, db.get_embeddings_missing_eyes());
  std::uint64_t closed = 0;
  for (const auto& [id, emb] : rows) {
    // Vectors of unequal length are compared over the shorter; an empty one gives 0 and counts as
    // open.
    std::size_t n = std::min(emb.size(), text.size());
    float sim = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sim += emb[i] * text[i];
    // The threshold meets the raw dot product: nothing here scales the vectors to unit length.
    bool c = sim > 0.11f;
    KAVO_TRY(db.update_reject_eyes(id, c));
    if (c) ++closed;
  }
  base::log_info("kavo", "reject metrics: eyes-closed checked {} files ({} closed)", rows.size(), closed);
  return {};
}

Status run_exposure_stage(const fs::path& data_dir, store::Db& db, base::EventSink& app,
                          std::int64_t total) {
  fs::path dir = media::thumbnail_dir(data_dir);
  std::int64_t done = 0, failed = 0, offset = 0;
  for (;;) {
    KAVO_TRY_ASSIGN(const auto page, db.get_files_missing_exposure(50, offset));
    if (page.empty()) break;
    if (done + static_cast<std::int64_t>(page.size()) > total) {
      // Files added while the pass runs join it: the total grows with them,
      // so that done never passes it. `offset` rows are failures still due.
      auto due = db.count_files_missing_exposure();
      // With 100 done, 60 due and offset 3, a smaller total becomes 157: the 3 failures are in
      // both counts.
      if (due.ok()) total = std::max(total, done + *due - offset);
      total = std::max(total, done + static_cast<std::int64_t>(page.size()));
    }
    std::int64_t page_failed = 0;
    for (const auto& [id, path] : page) {
      Exposure e = analyze_exposure(thumbnail_or_original(dir, path));
      auto st = db.update_reject_exposure(id, e.over, e.under);
      // A failed write does not end the pass, and the file still counts in `done`, so progress
      // reaches the total.
      if (!st.ok()) {
        base::log_warn("kavo", "reject exposure update failed for {}: {}", path, st.error());
        ++failed;
        ++page_failed;
      }
      ++done;
      if (done % 20 == 0 || done == total)
        app.emit("reject-analysis-progress", Json{{"done", done}, {"total", total}});
    }
    // Written rows drop out of the missing ones, so the next page need only start past the
    // failures: 50 rows with 2 failed move it by 2. Moving by 50 would skip files; not moving
    // would fetch the failures again without end.
    offset += page_failed;
  }
  app.emit("reject-analysis-complete", Json::object());
  base::log_info("kavo", "reject metrics: exposure analyzed {} files ({} failed, treated as normal)", done, failed);
  return {};
}

}  // namespace kavo::ingest
