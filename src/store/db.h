// Db: the library store. One SQLite connection behind one mutex, shared by
// reference counting (Db::open hands out a shared_ptr; the last holder closes
// the library). Any thread may call any operation at any time, several
// threads at once: each operation holds the lock for its whole run, so calls
// are serialised, and returns its value or the error text of the first
// failing statement. Values handed in are copied or only read during the
// call; everything returned belongs to the caller. Most run without a transaction (each statement commits by
// itself); the batch edits over id lists (add_manual_tags_batch,
// clear_all_tags_on_files, toggle_color_tag, set_rating_files, delete_files)
// each run in one transaction: an error, a full disk or a kill leaves none
// of the call applied. They take lists of any length, pass over ids that name
// no file and count a repeated id once.
//
// An operation that fails by an exception while holding the lock returns the
// exception's text and poisons the store: every later operation answers
// kPoisonedLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/records.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace kavo::store {

class Conn;

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// What a scan compares of a row with its file on disk. The file's identity
// (device and inode) is 0 when never recorded (rows of earlier builds).
struct StoredFile {
  int64_t id = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t device = 0;
  int64_t inode = 0;
  bool operator==(const StoredFile&) const = default;
};
// Storage key -> its row, of a folder's rows.
using FileMap = std::unordered_map<std::string, StoredFile>;
// One file for Db::upsert_files.
struct FileUpsert {
  std::string key;
  std::string display_path;
  std::string filename;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t device = 0;
  int64_t inode = 0;
};
// A row a scan may give to a file it found at another key (Db::find_candidates).
struct CandidateRow {
  int64_t id = 0;
  int64_t folder_id = 0;
  std::string key;            // its storage key; "" for a vanished row
  std::string display_path;   // where its file was last found
  std::string folder_path;    // display path of the row's folder
  int64_t folder_device = 0;  // as recorded for that folder, 0 when never
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t device = 0;
  int64_t inode = 0;
  std::string fingerprint;    // "" when never taken
  bool vanished = false;
};
// What a file under a key new to its folder may be (Db::find_candidates).
struct FileCandidates {
  bool key_taken = false;                  // a shown row (any folder) holds its key
  std::vector<CandidateRow> same_identity; // rows under other keys with its device and inode
  std::vector<CandidateRow> vanished_same_size;  // vanished rows of its size
};
// A row taking the file found at another key (Db::move_rows).
struct RowMove {
  int64_t id = 0;
  std::string from_key;  // the key it had when read; "" for a vanished row
  int64_t folder_id = 0;
  std::string key;
  std::string display_path;
  std::string filename;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t device = 0;
  int64_t inode = 0;
  std::string fingerprint;  // "" keeps the row's
};
// A row whose file a scan found gone (Db::hide_files).
struct GoneRow {
  int64_t id = 0;
  std::string key;
  int64_t folder_id = 0;
};
// A fingerprint taken of a row's file, valid while the row has that size
// and modification time (Db::set_fingerprints). An empty one records that
// none could be taken (the file unreadable, or not the row's size and
// time): the back-fill passes over the row until a scan finds it changed.
struct RowFingerprint {
  int64_t id = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string fingerprint;
};
// A shown row without marks that may hold the same content as a vanished
// row (Db::find_unmarked_copies).
struct CopyRow {
  int64_t vanished_id = 0;
  std::string vanished_display_path;
  std::string vanished_folder_path;
  std::string vanished_fingerprint;
  int64_t id = 0;
  std::string display_path;
  std::string folder_path;
  std::string fingerprint;  // "" when not taken yet: the caller takes it
};
// Vanished rows are kept this long (seconds) before they go for good.
inline constexpr int64_t kVanishedKeepSeconds = 30 * 24 * 3600;
// A piece of Db::get_photos: skip `offset` records, then at most `limit`
// (all the rest without one).
struct PhotoPage {
  int64_t offset = 0;
  std::optional<int64_t> limit;
};
// Storage keys met on disk by a scan.
using SeenSet = std::unordered_set<std::string>;
// (file or folder id, display path or storage key).
using IdPath = std::pair<int64_t, std::string>;
// (file id, embedding).
using IdVector = std::pair<int64_t, std::vector<float>>;

// A thumbnail's SHA-256 digest as the duplicate finder last took it, with
// the file's size and modification time (nanoseconds) at that moment.
struct ThumbDigest {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string digest;  // 64 lower-case hex digits
};
// Thumbnail path -> its digest.
using ThumbDigestMap = std::unordered_map<std::string, ThumbDigest>;

// The digest of `path` in `known` when the file still has the size and
// modification time it was taken at; nullptr otherwise (a replaced or
// rewritten thumbnail must be read again). The pointer is into `known`.
const std::string* find_thumb_digest(const ThumbDigestMap& known, const std::string& path,
                                     int64_t size, int64_t mtime_ns);

// Embedding blob: raw little-endian 32-bit floats, no header. Trailing bytes
// short of a whole float are ignored.
std::string encode_embedding(const std::vector<float>& v);
std::vector<float> decode_embedding(const std::string& blob);

class Db {
 public:
  // Creates the parent directory, opens (or creates) the database, builds and
  // upgrades the schema and runs the start-up fix-ups.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);

  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // ---- Folders ----
  // Adds a folder by its storage key; an existing folder keeps its row.
  Result<int64_t> add_folder(const std::string& path);
  // Newest-added first, each with the number of files below its path, those
  // of library folders nested in it included.
  Result<std::vector<Folder>> get_folders();
  // (folder id, storage key) of every folder.
  Result<std::vector<IdPath>> get_folder_keys();
  // The folders' paths as get_folders gives them, without the counts: every
  // asset request and thumbnail call asks where the folders are, and the
  // counts read every file row.
  Result<std::vector<std::string>> get_folder_roots();
  Status update_last_scan_time(int64_t folder_id, int64_t time);
  // The file-system device (st_dev) the folder's root was on when last found
  // available; nullopt when never recorded (folders of earlier builds).
  Result<std::optional<int64_t>> get_folder_device(int64_t folder_id);
  Status set_folder_device(int64_t folder_id, int64_t device);
  // In one transaction: its files that lie below another library folder's
  // path move to the innermost such folder with everything on them; the
  // others go with their tag links and colour labels.
  Status remove_folder(int64_t folder_id);

  // ---- Files ----
  // Inserts or updates each of `files` in order by storage key; an update
  // of a row to another size or modification time resets the AI and EXIF
  // state, and every update keeps everything the user or the AI added. The
  // batch runs in one transaction under one hold of the store lock: other
  // threads and processes see none or all of it. Returns the ids of the
  // files written, one per file in order; when a statement fails, the ids
  // before it (their rows stay written) and its error text, and the files
  // after it are not written.
  struct UpsertBatch {
    std::vector<int64_t> ids;
    std::optional<std::string> error;  // of the file at index ids.size()
  };
  UpsertBatch upsert_files(int64_t folder_id, const std::vector<FileUpsert>& files);
  Result<FileMap> get_file_map(int64_t folder_id);
  // Whether the library has any file row.
  Result<bool> has_files();
  // Records the device and inode of rows whose files are unchanged.
  Status set_file_identities(const std::vector<StoredFile>& files);
  // For each of `files`: whether a shown row holds its key, the rows under
  // other keys with its device and inode (shown and vanished), and, with
  // `vanished_too`, the vanished rows of its size. One hold of the lock.
  Result<std::vector<FileCandidates>> find_candidates(const std::vector<FileUpsert>& files, bool vanished_too);
  // Whether any row is vanished.
  Result<bool> has_vanished();
  // In one transaction: each row still at its from_key (or vanished now)
  // takes its new key and file, keeping everything on it; a shown row that
  // held a new key and moves nowhere is put away as vanished (another file
  // is at its key). Returns the ids moved; a row moved meanwhile by another
  // scan is passed over.
  Result<std::vector<int64_t>> move_rows(const std::vector<RowMove>& moves);
  // Puts away each row still shown at its key in its folder: out of every
  // list and count, its key freed. Returns the ids put away.
  Result<std::vector<int64_t>> hide_files(const std::vector<GoneRow>& rows);
  // The fingerprints of those of the rows that have one.
  Result<std::unordered_map<int64_t, std::string>> get_fingerprints(const std::vector<int64_t>& ids);
  // Deletes the rows vanished before `before`; returns how many.
  Result<uint64_t> purge_vanished(int64_t before);
  // Returns how many rows took theirs (a row whose file changed meanwhile
  // does not).
  Result<uint64_t> set_fingerprints(const std::vector<RowFingerprint>& prints);
  // For each of the vanished ids that has a fingerprint, the shown rows
  // without rating, description, manual tag or colour that have that
  // fingerprint, or none yet and its size and modification time.
  Result<std::vector<CopyRow>> find_unmarked_copies(const std::vector<int64_t>& vanished_ids);
  // In one transaction, when `vanished_id` is still vanished and `copy_id`
  // still unmarked: the vanished row takes the copy's key and file and the
  // copy's row goes. Returns whether it did.
  Result<bool> take_over_copy(int64_t vanished_id, int64_t copy_id);
  // Storage keys of the files below the folder's path, those of library
  // folders nested in it included.
  Result<std::vector<std::string>> get_folder_paths(int64_t folder_id);
  // Display paths of a folder's files, the same rows as get_file_map.
  Result<std::vector<std::string>> get_folder_display_paths(int64_t folder_id);
  // In one transaction, when folder `old_id` has no shown row left (its
  // photos found in folder `new_id`, its disk back elsewhere): its vanished
  // rows go to `new_id` and the folder goes. Returns whether it went.
  Result<bool> retire_folder(int64_t old_id, int64_t new_id);
  // Deletes the folder's rows whose key is not in `seen`; returns how many.
  Result<uint64_t> delete_missing(int64_t folder_id, const SeenSet& seen);
  Status delete_file(int64_t file_id);
  // Deletes the files' rows (with their tag links and colour labels);
  // returns how many rows went.
  Result<uint64_t> delete_files(const std::vector<int64_t>& file_ids);
  Result<std::optional<FileRecord>> get_file_by_id(int64_t file_id);
  // Records in the order of `ids`; unknown ids left out, repeated ids repeated.
  Result<std::vector<FileRecord>> get_files_by_ids(const std::vector<int64_t>& ids);
  // Every record below the folder's path (all folders without an id), newest
  // modification time first and equal times by id: a stable order, so that
  // `page` cuts the same list into pieces that neither overlap nor skip
  // while the library is unchanged. Negative figures are an error.
  Result<std::vector<FileRecord>> get_photos(std::optional<int64_t> folder_id, PhotoPage page = {});
  // The same list as the page receives it: a JSON array of the records'
  // forms (write_json), each written straight from its row.
  Result<JsonText> get_photos_json(std::optional<int64_t> folder_id, PhotoPage page = {});
  // Every file, by id.
  Result<std::vector<FileRecord>> get_all_files_full();
  // File name or display path LIKE %query%, both sides case-folded over full
  // Unicode ('%' and '_' stay wildcards); at most 500, newest first.
  Result<std::vector<FileRecord>> search_files(const std::string& query);
  // Description LIKE %query%; at most 500, newest first.
  Result<std::vector<FileRecord>> search_description(const std::string& query);
  Status update_description(int64_t file_id, const std::string& description);

  // ---- Tags, colour labels, ratings ----
  // Writes (name, score) links with the given source; deletes nothing.
  Status set_file_tags(int64_t file_id, const std::vector<std::pair<std::string, float>>& tags,
                       int64_t source);
  // Replaces the file's manual tags by the trimmed, non-blank texts.
  Status replace_manual_tags(int64_t file_id, const std::vector<std::string>& tags);
  // Adds manual tags to every file; returns non-blank texts x files. The
  // batch edits below run in steps of a few thousand rows, each its own
  // hold of the store, and stay all or nothing (an undo log in the library).
  Result<uint64_t> add_manual_tags_batch(const std::vector<int64_t>& file_ids,
                                         const std::vector<std::string>& tags);
  Status clear_unknown_tag(int64_t file_id);
  // Removes "unknown" from files that carry another tag; returns links removed.
  Result<uint64_t> cleanup_stray_unknown();
  // Removes the tag (ASCII case ignored) and all its links.
  Status remove_tag_everywhere(const std::string& name);
  // Removes every tag link and, unless `keep_colors`, every colour label of
  // the files; returns rows removed.
  Result<uint64_t> clear_all_tags_on_files(const std::vector<int64_t>& file_ids, bool keep_colors = false);
  // Highest confidence first.
  Result<std::vector<FileTag>> get_file_tags(int64_t file_id);
  // Tag and custom-tag names, most used first, without "unknown".
  Result<std::vector<std::string>> get_all_tag_names();
  // Exact tag name (ASCII case ignored), else LIKE %text%; at most 500.
  Result<std::vector<FileRecord>> tag_search(const std::string& text);
  // true when the colour was added to every file, false when all carried it
  // (or no id names a file) and it was removed from all.
  Result<bool> toggle_color_tag(const std::vector<int64_t>& file_ids, const std::string& color);
  // A rating below 1 clears it.
  Status set_rating(int64_t file_id, int64_t rating);
  // set_rating for every file at once; returns how many files were named.
  Result<uint64_t> set_rating_files(const std::vector<int64_t>& file_ids, int64_t rating);
  Result<std::vector<std::string>> get_lens_list();

  // ---- Custom tags ----
  // Returns the id of the new row, or of the existing row of that exact name.
  Result<int64_t> add_custom_tag(const std::string& name, const std::vector<float>& embedding,
                                 double threshold);
  Result<std::vector<CustomTag>> get_custom_tags();
  Result<std::optional<std::string>> get_custom_tag_name(int64_t id);
  Status delete_custom_tag(int64_t id);
  // Every link, tag and custom tag.
  Status clear_all_tags();

  // ---- Embeddings and AI state ----
  Result<bool> has_embedding(int64_t file_id);
  // None without a row; a NULL embedding is an error.
  Result<std::optional<std::vector<float>>> get_embedding(int64_t file_id);
  Status update_embedding(int64_t file_id, const std::vector<float>& embedding);
  Status set_ai_processed(int64_t file_id, int64_t state);
  // (id, display path) of the folder's files whose file could not be read
  // when the AI queue reached them (state kAiUnreadable), ascending id.
  Result<std::vector<IdPath>> get_unreadable_ai_files(int64_t folder_id);
  // Every file pending without embedding; AI links removed.
  Status reindex_embeddings();
  // (id, display path) of pending files, ascending id.
  Result<std::vector<IdPath>> get_pending_ai_files(int64_t limit);
  // (id, display path) of each of `ids` that has a row, in the order of
  // `ids`: one read for a scan's batch of new files.
  Result<std::vector<IdPath>> get_display_paths(std::span<const int64_t> ids);
  // Keyset pages (ids above `after_id`, ascending): paging stays exact while
  // the AI queue takes files out of the set. The second lists the files
  // lacking a link to some custom tag's name.
  Result<std::vector<IdPath>> get_pending_ai_files_after(int64_t after_id, int64_t limit);
  Result<std::vector<IdPath>> get_files_missing_any_tag_after(int64_t after_id, int64_t limit);
  // The ids of the files with a usable embedding (state >= 2 and one
  // stored), without the blobs; and the embeddings of chosen ids (for the
  // in-memory search matrix).
  Result<std::vector<int64_t>> get_usable_embedding_ids();
  Result<std::vector<IdVector>> get_embeddings_by_ids(const std::vector<int64_t>& ids);

  // ---- EXIF and reject metrics ----
  Result<std::vector<IdPath>> get_files_missing_exif(int64_t limit, int64_t offset);
  Status update_exif(int64_t file_id, const std::optional<std::string>& lens,
                     std::optional<double> focal_length);
  Result<int64_t> count_files_missing_exposure();
  Result<std::vector<IdPath>> get_files_missing_exposure(int64_t limit, int64_t offset);
  Status update_reject_exposure(int64_t file_id, bool overexposed, bool underexposed);
  Result<std::vector<IdVector>> get_embeddings_missing_eyes();
  Status update_reject_eyes(int64_t file_id, bool eyes_closed);
  Status reset_reject_metrics();

  // ---- Thumbnail digests (the duplicate finder's cache) ----
  // Every stored digest.
  Result<ThumbDigestMap> get_thumb_digests();
  // In one transaction: writes the rows of `fresh` (replacing those of the
  // same path) and deletes the rows of the `stale` paths.
  Status update_thumb_digests(const ThumbDigestMap& fresh, const std::vector<std::string>& stale);

  // ---- Settings ----
  Result<std::optional<std::string>> get_setting(const std::string& key);
  Status set_setting(const std::string& key, const std::string& value);

  // ---- Memory ----
  // Gives the connection's page caches (the library's and the temporary
  // tables') back to the heap; the next queries read their pages again.
  // Does nothing while another operation holds the store: for a process
  // gone quiet, never worth a wait.
  void release_memory();

 private:
  base::Mutex mu_;
  // Constant after construction: the pointer, not the connection it owns,
  // which (with its statement cache) is used only under mu_.
  const std::unique_ptr<Conn> conn_ PT_GUARDED_BY(mu_);
  bool poisoned_ GUARDED_BY(mu_) = false;
  // Callers waiting for mu_: a batch edit lets them in between its steps
  // (the mutex is not fair; a thread that takes it again at once would
  // starve them).
  std::atomic<int> waiters_{0};
  std::atomic<std::uint64_t> entries_{0};  // times mu_ was taken through locked()

  explicit Db(std::unique_ptr<Conn> conn);
  friend struct DbTestPeer;

  // Runs f(conn) under the store lock; a poisoned store answers at once. An
  // exception out of f poisons the store and becomes f's error.
  template <class F>
  EXCLUDES(mu_) auto locked(F&& f) -> decltype(f(std::declval<Conn&>()));

  // The column upgrades of older databases.
  static Status migrate(Conn& conn);

  // A batch tag edit in bounded steps with its undo log (db_tag_batches.cpp).
  template <class Step>
  EXCLUDES(mu_) Status run_logged_batch(Step&& step);
};

}  // namespace kavo::store
