/*
 * Checks which names and directories the ingest code leaves out as not being photos. One test
 * judges names alone through a table of cases. The other registers private directories, asks about
 * each parent and name pair, then checks that the folder tree hides the same entries. The
 * registered list is shared state, so that test empties it at the end.
 */
#include "ingest/not_photos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ingest/folder_tree.h"

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

TEST(NotPhotos, TrashAndCompanionFilesByName) {
  // For directories, `.Trash` counts alone or with a dash and digits: `.Trash-0` is left out,
  // `.Trash-abc` is not. The `._` prefix counts only for files, and only with something after it.
  struct Case {
    const char* name;
    bool is_dir;
    bool left_out;
  } cases[] = {
      {".Trash", true, true},        {".Trash-1000", true, true}, {".Trash-0", true, true},
      {".Trash-", true, false},      {".Trash-abc", true, false}, {".Trashy", true, false},
      {".Trash-1000", false, false},  // a file of that name is not a trash
      {".hidden", true, false},      {"Trash", true, false},      {"._IMG_0001.JPG", false, true},
      {"._", false, false},          {"._folder", true, false},   {"IMG_0001.JPG", false, false},
      {".IMG.JPG", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ingest::is_not_photos("/media/disk", c.name, c.is_dir), c.left_out) << c.name << " dir=" << c.is_dir;
}

TEST(NotPhotos, OwnDirectoriesByPathAndByIdentity) {
  test::TempDir t;
  fs::path data = t.path() / "share" / "app.kavo.photos";
  fs::create_directories(data);
  // Same last name under another parent: the name alone must not decide.
  fs::create_directories(t.path() / "other" / "app.kavo.photos");
  fs::create_directory_symlink(t.path() / "share", t.path() / "link");
  // The trailing slash must not keep the first path from matching.
  ingest::set_private_dirs({data.string() + "/", (t.path() / "share" / "Trash").string()});
  struct Case {
    fs::path parent;
    const char* name;
    bool left_out;
  } cases[] = {
      {t.path() / "share", "app.kavo.photos", true},
      {t.path() / "link", "app.kavo.photos", true},  // the same directory through a link
      {t.path() / "other", "app.kavo.photos", false},
      {t.path() / "share", "Trash", true},  // matched by its path before it exists
      {t.path() / "other", "Trash", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ingest::is_not_photos(c.parent.string(), c.name, true), c.left_out) << c.parent << "/" << c.name;
  // Nor are they folders of the tree to browse.
  fs::create_directories(t.path() / "share" / "Trash");
  fs::create_directories(t.path() / "share" / "Trips");
  fs::create_directories(t.path() / "share" / ".Trash-1000");
  std::set<std::string> shown;
  // Of the four directories now below `share`, only `Trips` may show.
  for (const auto& n : ingest::scan_dir_tree((t.path() / "share").string(), 0, 1)) shown.insert(n.name);
  EXPECT_EQ(shown, (std::set<std::string>{"Trips"}));
  // An empty list replaces the earlier one, so the same directory is no longer left out.
  ingest::set_private_dirs({});
  EXPECT_FALSE(ingest::is_not_photos((t.path() / "share").string(), "app.kavo.photos", true));
}

}  // namespace
