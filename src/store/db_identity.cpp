// Which row a file found by a scan is: candidates by identity and by size,
// moves of rows to their files' new keys, vanished rows put away and taken
// back.
#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/unicode_text.h"
#include "store/db_internal.h"

namespace kavo::store {

// A vanished row's key: never a path (keys are absolute), unique by id.
#define KAVO_PUT_AWAY "'vanished:' || id"

// A row of find_candidates. Outside the unnamed namespace: Stmt::rows finds
// it by argument-dependent lookup.
static Status read_row(const Stmt& r, CandidateRow& c) {
  // The order of the arguments is the order of the SELECT list in KAVO_CANDIDATE_COLUMNS: a column
  // added or moved there must be added or moved here too.
  int64_t vanished = 0;
  KAVO_TRY(r.columns(c.id, c.folder_id, c.key, c.display_path, c.folder_path, c.folder_device, c.size, c.mtime,
                     c.device, c.inode, c.fingerprint, vanished));
  c.vanished = vanished != 0;
  // A vanished row's stored path is only a made-up key such as 'vanished:7'. Callers get an empty
  // key instead, the same form move_rows takes in from_key for a row that was found vanished.
  if (c.vanished) c.key.clear();
  return {};
}

static Status read_row(const Stmt& r, CopyRow& c) {
  // Read by position from the SELECT in copies_of: the first four columns are the vanished row's,
  // the last four the copy's.
  return r.columns(c.vanished_id, c.vanished_display_path, c.vanished_folder_path, c.vanished_fingerprint, c.id,
                   c.display_path, c.folder_path, c.fingerprint);
}

namespace {

// COALESCE turns a missing device, inode or fingerprint into 0 or '', so read_row meets no NULL.
// The text ends in a space because each caller appends its own WHERE.
#define KAVO_CANDIDATE_COLUMNS                                                                        \
  "SELECT fi.id, fi.folder_id, fi.path, COALESCE(fi.display_path, fi.path), "                        \
  "COALESCE(fo.display_path, fo.path), COALESCE(fo.device, 0), fi.size, fi.mtime, COALESCE(fi.device, 0), " \
  "COALESCE(fi.inode, 0), COALESCE(fi.fingerprint, ''), fi.vanished_at IS NOT NULL "                 \
  "FROM files fi JOIN folders fo ON fo.id = fi.folder_id "

// Whether the row has anything the user gave it.
#define KAVO_UNMARKED(t)                                                                  \
  t ".rating IS NULL AND " t ".description = '' AND NOT EXISTS(SELECT 1 FROM color_tags " \
  "WHERE file_id = " t ".id) AND NOT EXISTS(SELECT 1 FROM file_tags WHERE file_id = " t  \
  ".id AND source = 0)"

// Shown rows without marks joined (`s`) to a vanished row (`v`) by `join`.
std::string copies_of(const char* join) {
  // A vanished row without a fingerprint gives no copies: in SQL NULL != '' is not true, so one
  // test drops both NULL and ''. A shown row with a rating, description, colour or source-0 tag is
  // left out, since take_over_copy deletes the copy's row.
  return fmt::format(
      "SELECT v.id, COALESCE(v.display_path, ''), "
      "(SELECT COALESCE(display_path, path) FROM folders WHERE id = v.folder_id), v.fingerprint, s.id, "
      "COALESCE(s.display_path, s.path), (SELECT COALESCE(display_path, path) FROM folders WHERE id = s.folder_id), "
      "COALESCE(s.fingerprint, '') FROM files v JOIN files s ON {} "
      "WHERE v.id=?1 AND v.vanished_at IS NOT NULL AND v.fingerprint != '' AND s.vanished_at IS NULL AND "
      "s.id != v.id AND " KAVO_UNMARKED("s") " ORDER BY s.id",
      join);
}
// Statements are cached by the address of their text: built once.
const std::string kCopiesByPrint = copies_of("s.fingerprint = v.fingerprint");
// Size and time count only while the shown row's fingerprint is still NULL; once it has one, the
// fingerprint lookup decides. So no pair comes out of both lookups.
const std::string kCopiesByTime = copies_of("s.mtime = v.mtime AND s.size = v.size AND s.fingerprint IS NULL");

}  // namespace

// Answers one entry per file, in the order of `files`, so that out[i] belongs to files[i]. The
// whole list is looked up under one hold of the store.
Result<std::vector<FileCandidates>> Db::find_candidates(const std::vector<FileUpsert>& files, bool vanished_too) {
  return locked([&](Conn& c) -> Result<std::vector<FileCandidates>> {
    std::vector<FileCandidates> out(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const FileUpsert& f = files[i];
      KAVO_TRY_ASSIGN(const auto at_key, c.optional_row<int64_t>("SELECT id FROM files WHERE path=?1", f.key));
      out[i].key_taken = at_key.has_value();
      // An inode of 0 stands for none, as in the COALESCE of the columns; looking it up would tie
      // unrelated files together. Vanished rows are not filtered out here, so a row may be in both
      // same_identity and vanished_same_size.
      if (f.inode) {
        KAVO_TRY_ASSIGN(out[i].same_identity,
                        c.rows<CandidateRow>(KAVO_CANDIDATE_COLUMNS "WHERE fi.inode=?1 AND fi.device=?2 AND "
                                                                    "fi.path != ?3 ORDER BY fi.id",
                                             f.inode, f.device, f.key));
      }
      if (vanished_too) {
        KAVO_TRY_ASSIGN(out[i].vanished_same_size,
                        c.rows<CandidateRow>(KAVO_CANDIDATE_COLUMNS "WHERE fi.size=?1 AND fi.vanished_at IS NOT NULL "
                                                                    "ORDER BY fi.id",
                                             f.size));
      }
    }
    return out;
  });
}

Result<bool> Db::has_vanished() {
  return locked([&](Conn& c) -> Result<bool> {
    KAVO_TRY_ASSIGN(const int64_t any,
                    c.row<int64_t>("SELECT EXISTS(SELECT 1 FROM files WHERE vanished_at IS NOT NULL)"));
    return any != 0;
  });
}

// Answers the ids that did move. A row that no longer meets its condition is left out without an
// error, while a failed statement rolls back the whole list.
Result<std::vector<int64_t>> Db::move_rows(const std::vector<RowMove>& moves) {
  if (moves.empty()) return std::vector<int64_t>();
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Result<std::vector<int64_t>> {
      // Every mover leaves its key first, so that rows may trade keys. A row
      // found shown may have been put away meanwhile (another scan found
      // another file at its key): its content was checked, it still moves.
      std::vector<const RowMove*> going;
      for (const auto& m : moves) {
        // With an empty from_key the row must still be vanished; otherwise it must be shown at
        // from_key or vanished by now. Row 1 at /a and row 2 at /b that trade become 'moving:1'
        // and 'moving:2', so neither is put away below as a stranger at the other's new key.
        KAVO_TRY_ASSIGN(const uint64_t n,
                        m.from_key.empty()
                            ? c.run_changes("UPDATE files SET path='moving:' || id WHERE id=?1 AND vanished_at IS NOT NULL",
                                            m.id)
                            : c.run_changes("UPDATE files SET path='moving:' || id WHERE id=?1 AND ((path=?2 AND "
                                            "vanished_at IS NULL) OR vanished_at IS NOT NULL)",
                                            m.id, m.from_key));
        if (n) going.push_back(&m);
      }
      const int64_t now = now_unix();
      std::vector<int64_t> moved;
      for (const RowMove* m : going) {
        // A row still at the new key holds a file that is not its own.
        KAVO_TRY(c.run("UPDATE files SET vanished_at=?1, path=" KAVO_PUT_AWAY " WHERE path=?2", now, m->key));
        // An empty fingerprint keeps the stored one: NULLIF makes it NULL and COALESCE falls back
        // to the column. The row's id stays, and with it the tags and colours that refer to it;
        // vanished_at=NULL shows it again.
        KAVO_TRY(c.run("UPDATE files SET folder_id=?1, path=?2, display_path=?3, filename=?4, size=?5, mtime=?6, "
                       "device=?7, inode=?8, fingerprint=COALESCE(NULLIF(?9, ''), fingerprint), vanished_at=NULL, "
                       "filename_folded=?11, path_folded=?12 WHERE id=?10",
                       m->folder_id, m->key, m->display_path, m->filename, m->size, m->mtime, m->device, m->inode,
                       m->fingerprint, m->id, base::fold_case(m->filename), base::fold_case(m->display_path)));
        moved.push_back(m->id);
      }
      return moved;
    });
  });
}

Result<std::vector<int64_t>> Db::hide_files(const std::vector<GoneRow>& rows) {
  if (rows.empty()) return std::vector<int64_t>();
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Result<std::vector<int64_t>> {
      const int64_t now = now_unix();
      std::vector<int64_t> hidden;
      for (const auto& r : rows) {
        // Id, key and folder must all still match, so a row that was moved after the caller listed
        // it stays shown. The put-away key frees the path for another row.
        KAVO_TRY_ASSIGN(const uint64_t n,
                        c.run_changes("UPDATE files SET vanished_at=?1, path=" KAVO_PUT_AWAY
                                      " WHERE id=?2 AND path=?3 AND folder_id=?4 AND vanished_at IS NULL",
                                      now, r.id, r.key, r.folder_id));
        if (n) hidden.push_back(r.id);
      }
      return hidden;
    });
  });
}

// An id with no row or a NULL fingerprint is missing from the map, while a stored '' is in it as
// an empty string.
Result<std::unordered_map<int64_t, std::string>> Db::get_fingerprints(const std::vector<int64_t>& ids) {
  return locked([&](Conn& c) -> Result<std::unordered_map<int64_t, std::string>> {
    std::unordered_map<int64_t, std::string> out;
    constexpr size_t kChunk = 500;
    // Bounded blocks keep each statement under SQLite's limit on parameters: 1200 ids are read as
    // 500, 500 and 200.
    for (size_t at = 0; at < ids.size(); at += kChunk) {
      const std::span<const int64_t> part(ids.data() + at, std::min(kChunk, ids.size() - at));
      KAVO_TRY_ASSIGN(Stmt s, c.prepare_once(with_ids("SELECT id, fingerprint FROM files WHERE fingerprint IS NOT NULL "
                                                      "AND id IN (",
                                                      part.size(), ")"),
                                             part));
      KAVO_TRY_ASSIGN(auto rows, s.rows<IdPath>());
      for (auto& [id, fp] : rows) out.emplace(id, std::move(fp));
    }
    return out;
  });
}

Result<uint64_t> Db::purge_vanished(int64_t before) {
  return locked([&](Conn& c) {
    // `before` is in Unix seconds, as hide_files and move_rows write vanished_at. A row put away
    // exactly at `before` is kept.
    return c.run_changes("DELETE FROM files WHERE vanished_at IS NOT NULL AND vanished_at < ?1", before);
  });
}

Result<uint64_t> Db::set_fingerprints(const std::vector<RowFingerprint>& prints) {
  if (prints.empty()) return uint64_t{0};
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Result<uint64_t> {
      uint64_t taken = 0;
      for (const auto& p : prints) {
        // An empty fingerprint is stored only over NULL, so it cannot wipe a real one. A real one
        // is taken only while size and mtime are those it was computed for: if the file's row was
        // updated meanwhile, nothing is written and n is 0.
        KAVO_TRY_ASSIGN(const uint64_t n,
                        p.fingerprint.empty()
                            ? c.run_changes("UPDATE files SET fingerprint='' WHERE id=?1 AND fingerprint IS NULL", p.id)
                            : c.run_changes("UPDATE files SET fingerprint=?1 WHERE id=?2 AND size=?3 AND mtime=?4",
                                            p.fingerprint, p.id, p.size, p.mtime));
        taken += n;
      }
      return taken;
    });
  });
}

// A shown row may be listed under several vanished ids. The answer is only a proposal:
// take_over_copy checks both rows again in its own transaction.
Result<std::vector<CopyRow>> Db::find_unmarked_copies(const std::vector<int64_t>& vanished_ids) {
  return locked([&](Conn& c) -> Result<std::vector<CopyRow>> {
    std::vector<CopyRow> out;
    for (int64_t id : vanished_ids) {
      // Two lookups, each down an index: by fingerprint, by time.
      for (const std::string* sql : {&kCopiesByPrint, &kCopiesByTime}) {
        // The loop goes over pointers because a copied string would have its text at another
        // address, and the statement cache goes by address.
        KAVO_TRY_ASSIGN(auto rows, c.rows<CopyRow>(sql->c_str(), id));
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      }
    }
    return out;
  });
}

Result<bool> Db::retire_folder(int64_t old_id, int64_t new_id) {
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Result<bool> {
      KAVO_TRY_ASSIGN(const int64_t shown,
                      c.row<int64_t>("SELECT EXISTS(SELECT 1 FROM files WHERE folder_id=?1 AND vanished_at IS NULL)",
                                     old_id));
      // A folder with shown files stays. Equal ids must stop here too, or the DELETE below would
      // remove the very folder the rows were just given.
      if (shown || old_id == new_id) return false;
      // Vanished rows change folder before the old one is deleted: find_candidates joins files to
      // folders, so a row without its folder would no longer be found.
      KAVO_TRY(c.run("UPDATE files SET folder_id=?1 WHERE folder_id=?2", new_id, old_id));
      KAVO_TRY_ASSIGN(const uint64_t n, c.run_changes("DELETE FROM folders WHERE id=?1", old_id));
      return n > 0;
    });
  });
}

Result<bool> Db::take_over_copy(int64_t vanished_id, int64_t copy_id) {
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Result<bool> {
      using Row = std::tuple<int64_t, std::string, std::string, std::string, int64_t, int64_t, int64_t, int64_t>;
      // The marks are tested again here, since the user may have rated or tagged the copy after
      // find_unmarked_copies listed it.
      KAVO_TRY_ASSIGN(const auto copy,
                      c.optional_row<Row>("SELECT folder_id, path, COALESCE(display_path, path), filename, size, "
                                          "mtime, COALESCE(device, 0), COALESCE(inode, 0) FROM files s "
                                          "WHERE id=?1 AND vanished_at IS NULL AND " KAVO_UNMARKED("s"),
                                          copy_id));
      if (!copy) return false;
      KAVO_TRY_ASSIGN(const auto still, c.optional_row<int64_t>(
                                            "SELECT id FROM files WHERE id=?1 AND vanished_at IS NOT NULL", vanished_id));
      if (!still) return false;
      const auto& [folder_id, key, shown, name, size, mtime, device, inode] = *copy;
      // The copy's row goes first, so that two rows never hold the same path.
      KAVO_TRY(c.run("DELETE FROM files WHERE id=?1", copy_id));
      // The vanished row takes the copy's place under its own id and so keeps its marks. Its
      // stored fingerprint is left as it is.
      KAVO_TRY(c.run("UPDATE files SET folder_id=?1, path=?2, display_path=?3, filename=?4, size=?5, mtime=?6, "
                     "device=?7, inode=?8, vanished_at=NULL, filename_folded=?10, path_folded=?11 WHERE id=?9",
                     folder_id, key, shown, name, size, mtime, device, inode, vanished_id, base::fold_case(name),
                     base::fold_case(shown)));
      return true;
    });
  });
}

}  // namespace kavo::store
