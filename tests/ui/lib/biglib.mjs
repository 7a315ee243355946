// A host over a library of n photos, fast at any size. Up to 2,000 the
// photos are real files added through add_folder. Larger libraries are a
// real library folder of n hard links to eight real photos (one inode each
// for an eighth of the links: ext4 allows 65,000 links an inode), and its
// rows and thumbnails are made beside the program rather than by it: the
// eight are added first, the host is stopped, and sqlite3 copies their rows
// into one row per link, with the link's path and the same size, time,
// device and inode (so the start-up rescan finds every file unchanged and
// neither drops nor re-reads one), and the cache gets one thumbnail per
// link under the name the program gives it (hard links to the eight made by
// the program, so the prewarm finds nothing to make). The eight photos share
// one modification time, so the grid lists in row order: row i is named
// IMG_<i, six digits>.jpg and the grid lists IMG_<n> first and IMG_000001
// last.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { addFolder, makeManyPhotos, startHost } from './harness.mjs';

const KINDS = 8;

function findDb(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && /\.(db|sqlite3?)$/.test(e.name)) return join(e.path ?? e.parentPath, e.name);
  }
  throw new Error(`no library database under ${dir}`);
}

const nameOf = (i) => `IMG_${String(i).padStart(6, '0')}.jpg`;

// The cache's name for the thumbnail of `path` as src/media/thumbnail.cpp
// makes it: SHA-256 of the path, its size and time (big-endian) and the rule.
function thumbName(path, st) {
  const be = Buffer.alloc(24);
  be.writeBigUInt64BE(BigInt.asUintN(64, st.size), 0);
  be.writeBigUInt64BE(BigInt.asUintN(64, st.mtimeNs / 1000000000n), 8);
  be.writeBigUInt64BE(BigInt.asUintN(64, st.mtimeNs % 1000000000n), 16);
  const h = createHash('sha256').update(path).update(be).update('upright, alpha flattened').digest('hex');
  return `${h.slice(0, 16)}.jpg`;
}

/**
 * Fills the library of `host` (a test host over its own directories, just
 * started) with n photos, as above, and stops the host; the next host over
 * those directories shows them. width and height size the eight
 * real photos.
 * Resolves with the thumbnail files in grid order.
 */
export async function fillBigLibrary(host, n, { width = 48, height = 36 } = {}) {
  const root = host.dirs.root;
  const originals = join(root, 'originals');
  const lib = join(root, 'library');
  mkdirSync(lib, { recursive: true });
  const sources = await makeManyPhotos(originals, KINDS, { distinct: true, width, height });
  const when = new Date(Math.floor(Date.now() / 1000) * 1000 - 86400000);
  for (const s of sources) utimesSync(s, when, when);
  const sourceOf = (i) => sources[i % KINDS];
  for (let i = 1; i <= KINDS; i++) linkSync(sourceOf(i), join(lib, nameOf(i)));
  await addFolder(host, lib);
  const made = new Map();
  for (const p of await host.invoke('get_photos', { folderId: null })) {
    const thumb = await host.invoke('get_thumbnail', { path: p.path });
    if (!thumb) throw new Error(`no thumbnail of ${p.path}`);
    made.set(p.filename, { path: p.path, thumb });
  }
  await host.stop();
  if (made.size !== KINDS) throw new Error(`${made.size} of ${KINDS} photos added`);
  const folder = dirname(made.get(nameOf(1)).path);
  const thumbDir = dirname(made.get(nameOf(1)).thumb);
  const stats = sources.map((s) => statSync(s, { bigint: true }));
  const thumbs = new Array(n);
  for (let i = n; i >= 1; i--) {
    const path = join(folder, nameOf(i));
    const k = i % KINDS;
    const name = thumbName(path, stats[k]);
    if (i <= KINDS) {
      // The program's own names: a change of its rule fails here, loudly.
      if (basename(made.get(nameOf(i)).thumb) !== name) {
        throw new Error(`thumbnail of ${path}: the program names it ${made.get(nameOf(i)).thumb}, biglib ${name}`);
      }
    } else {
      linkSync(sourceOf(i), path);
      linkSync(made.get(nameOf(k || KINDS)).thumb, join(thumbDir, name));
    }
    thumbs[n - i] = join(thumbDir, name);
  }
  // Every column of the row of the same photo but the name and the place;
  // the reject metrics filled in, so the analysis has nothing to do.
  const db = findDb(host.dirs.data);
  const own = new Set(['id', 'path', 'display_path', 'filename', 'overexposed', 'underexposed']);
  const columns = execFileSync('sqlite3', [db, 'SELECT name FROM pragma_table_info(\'files\')']).toString()
    .split('\n').filter((c) => c && !own.has(c));
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  execFileSync('sqlite3', [db, `
    CREATE TEMP TABLE real AS SELECT CAST(substr(filename, 5, 6) AS INTEGER) % ${KINDS} AS k, * FROM files;
    DELETE FROM files;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n})
    INSERT INTO files(path, display_path, filename, overexposed, underexposed, ${columns.join(', ')})
      SELECT ${q(folder + '/')} || 'IMG_' || printf('%06d', i) || '.jpg', ${q(folder + '/')} || 'IMG_' || printf('%06d', i) || '.jpg',
             'IMG_' || printf('%06d', i) || '.jpg', COALESCE(real.overexposed, 0), COALESCE(real.underexposed, 0),
             ${columns.map((c) => `real.${c}`).join(', ')}
      FROM n JOIN real ON real.k = i % ${KINDS} ORDER BY i DESC;`]);
  return thumbs;
}

// Resolves { host, cleanup, thumbs }; cleanup removes the library once the
// host has stopped; thumbs (above 2,000 photos) are the thumbnail files in
// grid order.
export async function bigLibraryHost(n) {
  if (n <= 2000) {
    const host = await startHost();
    const dir = join(host.dirs.root, 'bench');
    await makeManyPhotos(dir, n);
    await addFolder(host, dir);
    return { host, cleanup: () => {}, thumbs: null };
  }
  const root = mkdtempSync(join(tmpdir(), 'kavo-big-library-'));
  const dirs = { root, home: join(root, 'home'), data: join(root, 'data'), cache: join(root, 'cache') };
  const thumbs = await fillBigLibrary(await startHost({ dirs }), n);
  const host = await startHost({ dirs });
  return { host, cleanup: () => rmSync(root, { recursive: true, force: true }), thumbs };
}
