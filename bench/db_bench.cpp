// Library store figures: a scan's bulk upserts, the photo grid query with its JSON,
// the tag and file-name searches over a large library, resident memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/search.h"
#include "app/app_state.h"
#include "app/commands/commands.h"
#include "base/json_writer.h"
#include "store/db.h"
#include "store/records.h"
#include "store/sqlite_conn.h"
#include "support/library_json.h"
#include "support/temp_dir.h"
#include "upsert_floor.h"

namespace kavo {
namespace {

// The text the bridge sends for an answer.
[[maybe_unused]] std::string reply_text(const Json& j) {
  std::string out;
  base::JsonWriter(out).value(j);
  return out;
}
[[maybe_unused]] std::string reply_text(const JsonText& t) { return t.text; }

constexpr int kFiles = 100000;

std::string key_of(int i) { return "/photos/f" + std::to_string(i % 50) + "/img_" + std::to_string(i) + ".jpg"; }

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<store::FileUpsert> all_rows() {
  std::vector<store::FileUpsert> rows;
  for (int i = 0; i < kFiles; ++i) {
    std::string k = key_of(i);
    rows.push_back({k, k, "img_" + std::to_string(i) + ".jpg", 1000 + i, 1600000000 + i});
  }
  return rows;
}

// Every file upserted as a scan writes them: batches of 2,000 (ingest's
// kUpsertBatch) in walk order.
void upsert_all(store::Db& db, int64_t folder, benchmark::State& state) {
  constexpr int kBatch = 2000;
  static const std::vector<store::FileUpsert> rows = all_rows();
  for (int at = 0; at < kFiles; at += kBatch) {
    const std::vector<store::FileUpsert> batch(rows.begin() + at, rows.begin() + std::min(kFiles, at + kBatch));
    auto r = db.upsert_files(folder, batch);
    if (r.error) state.SkipWithError(r.error->c_str());
  }
}

// Each round also writes the same rows into another empty library at the
// floor (one transaction, one bare statement), first or second in turn.
void BM_UpsertIntoEmptyLibrary(benchmark::State& state) {
  std::vector<double> floor_ratio;
  for (auto _ : state) {
    double floor_cpu = 0;
    auto at_floor = [&] {
      test::TempDir fdir;
      auto fdb = *store::Db::open(fdir.path() / "db.sqlite");
      int64_t ff = *fdb->add_folder("/photos");
      static const std::vector<store::FileUpsert> rows = all_rows();
      const double c0 = cpu_seconds();
      if (!bench::upsert_floor(fdir.path() / "db.sqlite", ff, rows)) state.SkipWithError("floor failed");
      floor_cpu = cpu_seconds() - c0;
    };
    if (floor_ratio.size() % 2 == 0) at_floor();
    test::TempDir dir;
    auto db = *store::Db::open(dir.path() / "db.sqlite");
    int64_t f = *db->add_folder("/photos");
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    upsert_all(*db, f, state);
    const double c1 = cpu_seconds();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Again, unchanged.
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = cpu_seconds();
    upsert_all(*db, f, state);
    const double c3 = cpu_seconds();
    auto t3 = std::chrono::steady_clock::now();
    state.counters["reupsert_s"] = std::chrono::duration<double>(t3 - t2).count();
    state.counters["first_us_per_file"] = std::chrono::duration<double, std::micro>(t1 - t0).count() / kFiles;
    state.counters["reupsert_us_per_file"] = std::chrono::duration<double, std::micro>(t3 - t2).count() / kFiles;
    state.counters["first_cpu_us_per_file"] = (c1 - c0) * 1e6 / kFiles;
    state.counters["reupsert_cpu_us_per_file"] = (c3 - c2) * 1e6 / kFiles;
    if (floor_ratio.size() % 2 == 1) at_floor();
    state.counters["floor_cpu_us_per_file"] = floor_cpu * 1e6 / kFiles;
    floor_ratio.push_back((c1 - c0) / floor_cpu);
  }
  std::sort(floor_ratio.begin(), floor_ratio.end());
  state.counters["first_cpu_vs_floor"] = floor_ratio[floor_ratio.size() / 2];
  state.counters["first_cpu_vs_floor_lo"] = floor_ratio.front();
  state.counters["first_cpu_vs_floor_hi"] = floor_ratio.back();
}
BENCHMARK(BM_UpsertIntoEmptyLibrary)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// A library of 100,000 files in 50 folders of 2,000 (each folder's rows
// together, as a scan writes them; modification times scattered), each file
// with three tags of 300 and a colour label on every tenth, written in one
// transaction.
struct BigLibrary {
  test::TempDir dir;
  std::shared_ptr<store::Db> db;
  long rss_empty_kb = 0;
  long rss_full_kb = 0;

  BigLibrary() {
    rss_empty_kb = rss_kb();
    db = *store::Db::open(dir.path() / "db.sqlite");
    long after_open = rss_kb();
    sqlite3* raw = nullptr;
    sqlite3_open((dir.path() / "db.sqlite").c_str(), &raw);
    std::string sql = R"sql(
      BEGIN;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
      INSERT INTO folders(id, path, display_path, created_at) SELECT i + 1, '/photos/f' || i, '/Photos/F' || i, i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
      INSERT INTO files(id, folder_id, path, display_path, filename, size, mtime, created_at, lens, focal_length, rating)
        SELECT i + 1, (i / 2000) + 1, '/photos/f' || (i / 2000) || '/img_' || i || '.jpg',
               '/Photos/F' || (i / 2000) || '/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 1000 + i,
               1600000000 + (i * 7919) % 100000, 0, 'RF 24-70mm F2.8', 35.0, (i % 5) + 1 FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
      INSERT INTO tags(id, name) SELECT i + 1, 'tag' || i FROM n;
      INSERT INTO file_tags(file_id, tag_id, confidence, source)
        SELECT id, ((id * 3) % 300) + 1, 0.3, 1 FROM files
        UNION ALL SELECT id, ((id * 7 + 1) % 300) + 1, 0.4, 1 FROM files
        UNION ALL SELECT id, ((id * 11 + 2) % 300) + 1, 1.0, 0 FROM files;
      INSERT INTO tags(id, name) VALUES (301, 'common');
      INSERT INTO file_tags(file_id, tag_id, confidence, source) SELECT id, 301, 0.5, 1 FROM files WHERE id % 3 = 0;
      INSERT OR IGNORE INTO color_tags(file_id, color) SELECT id, 'red' FROM files WHERE id % 10 = 0;
      COMMIT;
    )sql";
    char* err = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "bench setup: %s\n", err);
      std::abort();
    }
    sqlite3_close(raw);
    // Opened again, as at the next start: the upgrade fills what the rows
    // written behind the store's back lack.
    db.reset();
    db = *store::Db::open(dir.path() / "db.sqlite");
    rss_empty_kb = after_open;
    if (const char* keep = std::getenv("KAVO_BENCH_KEEP"))
      std::filesystem::copy_file(dir.path() / "db.sqlite", keep,
                                 std::filesystem::copy_options::overwrite_existing);
  }
};

BigLibrary& big() {
  static BigLibrary lib;
  return lib;
}

// get_photos with its JSON text, side by side with its anchor in one run:
// range(0) the scope, range(1) the maker of the text.
//   product  Db::get_photos_json, the command's answer: records written
//            straight from the rows into the text;
//   tree     the former path: the records, an ordered_json tree of them and
//            its dump as the page received it (the exponent pass included);
//   sqlite   the anchor: SQLite itself making the same JSON in-process over
//            the same query (json_group_array of json_object, absent keys
//            dropped by json_patch as the product drops them), read out as
//            text, on a connection of its own to the same library;
//   sqlite+null  the same with absent values written as null, the cheapest
//            JSON SQLite makes of these rows.
// Run with --benchmark_enable_random_interleaving=true and repetitions so
// that the makers take turns.
enum Scope { kFolder, kAll, kFirstPage };
enum Maker { kProduct, kTree, kSqlite, kSqliteNull };

// The anchor's statement: the product's query (kPhotosOfFolder or
// kPhotosAll, the same WHERE, ORDER BY and LIMIT), each record made by
// SQLite's JSON functions.
std::string sqlite_json_sql(bool of_folder, bool drop_absent) {
  const char* head =
      "json_object('id', id, 'folder_id', folder_id, 'path', COALESCE(display_path, path), "
      "'filename', filename, 'size', size, 'mtime', mtime, 'created_at', created_at, "
      "'description', description, 'ai_processed', ai_processed, 'tags', (SELECT "
      "json_group_array(t.name) FROM file_tags ft JOIN tags t ON t.id = ft.tag_id WHERE ft.file_id = "
      "files.id)";
  const char* tail =
      "'colors', (SELECT json_group_array(color) FROM color_tags ct WHERE ct.file_id = files.id "
      "HAVING COUNT(*) > 0), 'lens', lens, 'focal_length', focal_length, 'rating', rating, "
      "'overexposed', overexposed, 'underexposed', underexposed, 'eyes_closed', eyes_closed)";
  const std::string record = drop_absent ? std::string("json_patch(") + head + "), json_object(" + tail + ")"
                                         : std::string(head) + ", " + tail;
  return "SELECT json_group_array(json(r)) FROM (SELECT " + record + " AS r FROM files " +
         (of_folder ? "WHERE folder_id=?1 " : "") + "ORDER BY mtime DESC, id LIMIT ?2 OFFSET ?3)";
}

struct SqliteAnchor {
  sqlite3* raw = nullptr;
  sqlite3_stmt* stmt[2][2] = {};  // [of folder][absent keys dropped]
  explicit SqliteAnchor(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(raw, "PRAGMA cache_size=-16384;", nullptr, nullptr, nullptr);
    for (int folder = 0; folder < 2; ++folder)
      for (int drop = 0; drop < 2; ++drop)
        if (sqlite3_prepare_v2(raw, sqlite_json_sql(folder == 1, drop == 1).c_str(), -1, &stmt[folder][drop],
                               nullptr) != SQLITE_OK) {
          fprintf(stderr, "bench anchor: %s\n", sqlite3_errmsg(raw));
          std::abort();
        }
  }
  ~SqliteAnchor() {
    for (auto& row : stmt)
      for (auto* s : row) sqlite3_finalize(s);
    sqlite3_close(raw);
  }
  std::string run(bool drop_absent, std::optional<int64_t> folder, int64_t limit, int64_t offset) {
    sqlite3_stmt* s = stmt[folder ? 1 : 0][drop_absent ? 1 : 0];
    if (folder) sqlite3_bind_int64(s, 1, *folder);
    sqlite3_bind_int64(s, 2, limit);
    sqlite3_bind_int64(s, 3, offset);
    std::string text;
    if (sqlite3_step(s) == SQLITE_ROW)
      text.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    sqlite3_reset(s);
    return text;
  }
};

void BM_GetPhotosJson(benchmark::State& state) {
  auto& lib = big();
  static SqliteAnchor anchor(lib.dir.path() / "db.sqlite");
  const auto scope = static_cast<Scope>(state.range(0));
  const auto maker = static_cast<Maker>(state.range(1));
  const std::optional<int64_t> folder = scope == kFolder ? std::optional<int64_t>(7) : std::nullopt;
  const store::PhotoPage page{0, scope == kFirstPage ? std::optional<int64_t>(300) : std::nullopt};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    switch (maker) {
      case kProduct: {
        auto r = lib.db->get_photos_json(folder, page);
        if (!r.ok()) state.SkipWithError(r.error().c_str());
        // The bridge's one copy, into the reply around the value.
        text.reserve(r->text.size() + 24);
        text.append(R"({"ok":true,"value":)").append(r->text).push_back('}');
        break;
      }
      case kTree: {
        auto r = lib.db->get_photos(folder, page);
        if (!r.ok()) state.SkipWithError(r.error().c_str());
        text = test::library_json_text(Json(*r));
        break;
      }
      case kSqlite:
      case kSqliteNull:
        text = anchor.run(maker == kSqlite, folder, page.limit.value_or(-1), page.offset);
        break;
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  if (maker == kProduct) bytes -= std::string_view(R"({"ok":true,"value":})").size();
  state.counters["json_MB"] = static_cast<double>(bytes) / 1048576.0;
  // The anchor that drops absent keys makes the product's very text (the
  // library's texts are ASCII): checked once per scope.
  if (maker == kSqlite) {
    auto product = lib.db->get_photos_json(folder, page);
    state.counters["same_text"] =
        product.ok() && product->text == anchor.run(true, folder, page.limit.value_or(-1), page.offset);
  }
  const char* scopes[] = {"folder of 2000", "all 100k", "first page of 300"};
  const char* makers[] = {"product", "tree (former)", "sqlite anchor", "sqlite, nulls written"};
  state.SetLabel(std::string(scopes[scope]) + ", " + makers[maker]);
}
BENCHMARK(BM_GetPhotosJson)
    ->ArgsProduct({{kFolder, kAll, kFirstPage}, {kProduct, kTree, kSqlite, kSqliteNull}})
    ->Unit(benchmark::kMillisecond);

void BM_GetPhotosOfFolderQueryOnly(benchmark::State& state) {
  auto& lib = big();
  for (auto _ : state) {
    auto r = lib.db->get_photos(int64_t{7});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetPhotosOfFolderQueryOnly)->Unit(benchmark::kMillisecond);

// The JSON of the folder's 2,000 records alone: written straight from the
// records (range 0), or as the former tree and its dump (range 1).
void BM_PhotosJsonOnly(benchmark::State& state) {
  auto& lib = big();
  auto r = *lib.db->get_photos(int64_t{7});
  for (auto _ : state) {
    std::string text;
    if (state.range(0) == 0) {
      base::JsonWriter w(text);
      w.begin_array();
      for (const auto& rec : r) store::write_json(w, rec);
      w.end_array();
    } else {
      text = test::library_json_text(Json(r));
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(state.range(0) == 0 ? "writer" : "tree (former)");
}
BENCHMARK(BM_PhotosJsonOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PhotosJsonBuildOnly(benchmark::State& state) {
  auto& lib = big();
  auto r = *lib.db->get_photos(int64_t{7});
  for (auto _ : state) {
    Json j = r;
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_PhotosJsonBuildOnly)->Unit(benchmark::kMillisecond);

void BM_GetPhotosAllFolders(benchmark::State& state) {
  auto& lib = big();
  for (auto _ : state) {
    auto r = lib.db->get_photos(std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetPhotosAllFolders)->Unit(benchmark::kMillisecond);

// An exact tag (about 1,000 files of the 100,000), then the LIKE fallback.
void BM_TagSearch(benchmark::State& state) {
  auto& lib = big();
  const char* texts[] = {"TAG17", "ag29", "Common", "zzz"};
  const char* labels[] = {"exact", "like", "exact 33k files", "like none"};
  const char* text = texts[state.range(0)];
  size_t n = 0;
  for (auto _ : state) {
    auto r = lib.db->tag_search(text);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    n = r->size();
  }
  state.counters["results"] = static_cast<double>(n);
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_TagSearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// One term that matches few files (scans all) and one that matches many.
void BM_SearchFiles(benchmark::State& state) {
  auto& lib = big();
  const char* terms[] = {"img_9999", "f3/", "IMG"};
  const char* labels[] = {"few", "2000", "all"};
  const char* term = terms[state.range(0)];
  size_t n = 0;
  for (auto _ : state) {
    auto r = lib.db->search_files(term);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    n = r->size();
  }
  state.counters["results"] = static_cast<double>(n);
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_SearchFiles)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// 100,000 files whose folder names are not ASCII ("/Fotos/Été 2019/IMG_1.jpg",
// "/照片/2019/..."), so that every row's path takes the full Unicode fold.
struct AccentedLibrary {
  test::TempDir dir;
  std::shared_ptr<store::Db> db;
  AccentedLibrary() {
    db = *store::Db::open(dir.path() / "db.sqlite");
    sqlite3* raw = nullptr;
    sqlite3_open((dir.path() / "db.sqlite").c_str(), &raw);
    const char* sql = R"sql(
      BEGIN;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
      INSERT INTO folders(id, path, display_path, created_at)
        SELECT i + 1, p, p, i FROM (SELECT i, CASE WHEN i % 2 = 0 THEN '/Fotos/Été ' ELSE '/照片/' END || (1970 + i) AS p FROM n);
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
      INSERT INTO files(id, folder_id, path, display_path, filename, size, mtime, created_at)
        SELECT i + 1, (i / 2000) + 1, fo.path || '/IMG_' || i || '.jpg', fo.path || '/IMG_' || i || '.jpg',
               'IMG_' || i || '.jpg', 1000 + i, 1600000000 + (i * 7919) % 100000, 0
        FROM n JOIN folders fo ON fo.id = (i / 2000) + 1;
      COMMIT;
    )sql";
    char* err = nullptr;
    if (sqlite3_exec(raw, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "bench setup: %s\n", err);
      std::abort();
    }
    sqlite3_close(raw);
    db.reset();
    db = *store::Db::open(dir.path() / "db.sqlite");
  }
};

AccentedLibrary& accented() {
  static AccentedLibrary lib;
  return lib;
}

const char* kAccentedTerms[] = {"img_9999", "été 1980/", "Été"};
// The same terms as the paths spell them, so that the plain LIKE (ASCII
// folding only) finds the same rows.
const char* kAccentedAsStored[] = {"img_9999", "Été 1980/", "Été"};
const char* kAccentedLabels[] = {"few", "2000", "half"};

void BM_SearchFilesAccented(benchmark::State& state) {
  auto& lib = accented();
  size_t n = 0;
  for (auto _ : state) {
    auto r = lib.db->search_files(kAccentedTerms[state.range(0)]);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    n = r->size();
  }
  state.counters["results"] = static_cast<double>(n);
  state.SetLabel(kAccentedLabels[state.range(0)]);
}
BENCHMARK(BM_SearchFilesAccented)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The anchor of the two above: the name search as plain LIKE (ASCII folding
// only) over the stored name and display path, with the same statement shape
// (every match, newest first) and record mapping, on a connection of its own
// to the same library.
struct PlainLike {
  sqlite3* raw = nullptr;
  sqlite3_stmt* stmt = nullptr;
  explicit PlainLike(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(raw, "PRAGMA cache_size=-16384;", nullptr, nullptr, nullptr);
    const std::string sql = std::string("SELECT ") + store::FILE_COLUMNS +
                            " FROM files WHERE id IN (SELECT id FROM files WHERE filename LIKE ?1 OR "
                            "COALESCE(display_path, path) LIKE ?1) ORDER BY mtime DESC";
    sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
  }
  ~PlainLike() {
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
  }
  std::vector<store::FileRecord> search(const std::string& term) {
    store::Stmt s(raw, stmt, true);  // cached: reset, not finalized, when s goes
    (void)s.bind(1, "%" + term + "%");
    std::vector<store::FileRecord> out;
    for (;;) {
      auto more = s.step();
      if (!more.ok() || !*more) break;
      if (!store::read_row(s, out.emplace_back()).ok()) out.pop_back();
    }
    return out;
  }
};

const char* kBigTerms[] = {"img_9999", "f3/", "IMG"};
const char* kBigLabels[] = {"few", "2000", "all"};

// range(0) picks the term, range(1) the library.
void BM_SearchFilesPlainLikeAnchor(benchmark::State& state) {
  const bool accent = state.range(1) == 1;
  PlainLike like((accent ? accented().dir.path() : big().dir.path()) / "db.sqlite");
  const std::string term = accent ? kAccentedTerms[state.range(0)] : kBigTerms[state.range(0)];
  size_t n = 0;
  for (auto _ : state) {
    auto out = like.search(term);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["results"] = static_cast<double>(n);
  state.SetLabel(std::string(accent ? "accented " : "") + (accent ? kAccentedLabels : kBigLabels)[state.range(0)]);
}
BENCHMARK(BM_SearchFilesPlainLikeAnchor)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Db::search_files beside its anchor in one run: each of 7 rounds times 5
// calls of each (the median call kept), which goes first alternating.
// range(0) picks the term, range(1) the library (1: the accented one).
//   build/db_bench --benchmark_filter=SearchFilesBeside
void BM_SearchFilesBeside(benchmark::State& state) {
  const bool accent = state.range(1) == 1;
  auto& db = accent ? *accented().db : *big().db;
  PlainLike like((accent ? accented().dir.path() : big().dir.path()) / "db.sqlite");
  const std::string term = accent ? kAccentedTerms[state.range(0)] : kBigTerms[state.range(0)];
  const std::string stored = accent ? kAccentedAsStored[state.range(0)] : term;
  auto median_ms = [](auto&& fn) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[2];
  };
  std::vector<double> ours, anchor, ratio;
  size_t n = 0, n_anchor = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
      if ((ratio.size() + k) % 2 == 0)
        a = median_ms([&] {
          auto r = db.search_files(term);
          n = r.ok() ? r->size() : 0;
        });
      else
        b = median_ms([&] { n_anchor = like.search(stored).size(); });
    }
    ours.push_back(a), anchor.push_back(b), ratio.push_back(a / b);
  }
  auto report = [&](const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[name] = v[v.size() / 2];
    state.counters[name + "_lo"] = v.front();
    state.counters[name + "_hi"] = v.back();
  };
  report("search_ms", ours);
  report("plain_like_ms", anchor);
  report("ratio", ratio);
  state.counters["results"] = double(n);
  state.counters["anchor_results"] = double(n_anchor);
  state.SetLabel(std::string(accent ? "accented " : "") + (accent ? kAccentedLabels : kBigLabels)[state.range(0)]);
}
BENCHMARK(BM_SearchFilesBeside)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// The search_files command as the page receives it: the answer's text as
// the bridge sends it (a Json tree written out, or text written straight), its
// size and time, for the three terms over the 100,000 files.
void BM_SearchFilesCommand(benchmark::State& state) {
  auto st = std::make_shared<app::AppState>();
  st->db = big().db;
  st->synonym_search = ai::SynonymSearch::create();
  const std::string term = kBigTerms[state.range(0)];
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = app::search_files(st, term);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    bytes = reply_text(*r).size();
  }
  state.counters["reply_MB"] = double(bytes) / 1e6;
  state.SetLabel(kBigLabels[state.range(0)]);
}
BENCHMARK(BM_SearchFilesCommand)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Resident memory of the store with 100,000 files, after the queries above.
void BM_ResidentMemory(benchmark::State& state) {
  auto& lib = big();
  for (auto _ : state) {
    (void)lib.db->get_photos(std::nullopt);
    (void)lib.db->tag_search("tag1");
    (void)lib.db->search_files("zzz");
    // The search matrix's reads (none of these files has an embedding).
    if (auto ids = lib.db->get_usable_embedding_ids(); ids.ok()) (void)lib.db->get_embeddings_by_ids(*ids);
    lib.rss_full_kb = rss_kb();
  }
  state.counters["rss_empty_MB"] = lib.rss_empty_kb / 1024.0;
  state.counters["rss_full_MB"] = lib.rss_full_kb / 1024.0;
  state.counters["delta_MB"] = (lib.rss_full_kb - lib.rss_empty_kb) / 1024.0;
  state.counters["sqlite_heap_MB"] = sqlite3_memory_used() / 1048576.0;
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
