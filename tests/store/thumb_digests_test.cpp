// The duplicate finder's digest cache: a digest counts only for the size and
// modification time it was taken at; writes replace and prune in one go.
#include "db_test_util.h"

namespace kavo {
namespace {

using test::DbTest;
using test::ok;
using test::rows;

constexpr const char* kA = "/data/cache/thumbnails/aaaa.jpg";
constexpr const char* kB = "/data/cache/thumbnails/bbbb.jpg";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(ThumbDigestLookup, HitsOnlyTheSameSizeAndTime) {
  const store::ThumbDigestMap known{{kA, {1000, 1'700'000'000'123'456'789, kDigestA}}};
  struct Case {
    const char* what;
    std::string path;
    int64_t size;
    int64_t mtime_ns;
    bool hit;
  };
  const Case cases[] = {
      {"same size and time", kA, 1000, 1'700'000'000'123'456'789, true},
      {"changed size", kA, 1001, 1'700'000'000'123'456'789, false},
      {"changed time, same second", kA, 1000, 1'700'000'000'123'456'790, false},
      {"changed time, earlier", kA, 1000, 1'600'000'000'123'456'789, false},
      {"unknown path", kB, 1000, 1'700'000'000'123'456'789, false},
  };
  for (const auto& c : cases) {
    const std::string* d = store::find_thumb_digest(known, c.path, c.size, c.mtime_ns);
    EXPECT_EQ(d != nullptr, c.hit) << c.what;
    if (d) {
      EXPECT_EQ(*d, kDigestA) << c.what;
    }
  }
}

TEST_F(DbTest, ThumbDigestsRoundTripReplaceAndPrune) {
  EXPECT_TRUE(ok(db->get_thumb_digests()).empty());
  ok(db->update_thumb_digests({{kA, {10, 5, kDigestA}}, {kB, {20, 6, kDigestB}}}, {}));
  auto got = ok(db->get_thumb_digests());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(kA).size, 10);
  EXPECT_EQ(got.at(kA).mtime_ns, 5);
  EXPECT_EQ(got.at(kA).digest, kDigestA);
  EXPECT_EQ(got.at(kB).digest, kDigestB);

  // A re-taken digest replaces its row; a stale path goes in the same write.
  ok(db->update_thumb_digests({{kA, {11, 7, kDigestB}}}, {kB}));
  EXPECT_EQ(rows(raw(), "SELECT path, size, mtime_ns, digest FROM thumb_digests"),
            std::string(kA) + "|11|7|" + kDigestB);
  // Pruning a path that has no row is no error.
  ok(db->update_thumb_digests({}, {kB}));
  EXPECT_EQ(ok(db->get_thumb_digests()).size(), 1u);
}

TEST_F(DbTest, ThumbDigestsWriteAllOrNothing) {
  ok(db->update_thumb_digests({{kA, {10, 5, kDigestA}}}, {}));
  // A write that fails half-way (the table refuses the second row) keeps
  // the rows as they were.
  test::exec(raw(),
             "CREATE TRIGGER refuse BEFORE INSERT ON thumb_digests WHEN NEW.path = '" +
                 std::string(kB) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto st = db->update_thumb_digests({{kA, {99, 9, kDigestB}}, {kB, {20, 6, kDigestB}}}, {kA});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(rows(raw(), "SELECT path, size FROM thumb_digests"), std::string(kA) + "|10");
}

}  // namespace
}  // namespace kavo
