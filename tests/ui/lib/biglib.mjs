// A host over a library of n photos, fast at any size. Up to 2,000 the
// photos are real files added through add_folder. Larger libraries are made
// in the library database before the host starts: eight real photos are
// added, the host is stopped, and sqlite3 copies their rows into n rows of a
// folder id that no folder has and removes the folder (so the start-up
// rescan neither drops those rows nor brings the eight back), each
// with a key of its own and a real photo as its path, with the reject
// metrics filled in (so the analysis has nothing to do). Row i is named
// IMG_<i, six digits>.jpg and is the i-th newest, so the grid lists
// IMG_<n> first and IMG_000001 last.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { addFolder, makeManyPhotos, startHost } from './harness.mjs';

function findDb(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && /\.(db|sqlite3?)$/.test(e.name)) return join(e.path ?? e.parentPath, e.name);
  }
  throw new Error(`no library database under ${dir}`);
}

// Resolves { host, cleanup }; cleanup removes the library once the host has stopped.
export async function bigLibraryHost(n) {
  if (n <= 2000) {
    const host = await startHost();
    const dir = join(host.dirs.root, 'bench');
    await makeManyPhotos(dir, n);
    await addFolder(host, dir);
    return { host, cleanup: () => {} };
  }
  const root = mkdtempSync(join(tmpdir(), 'kavo-big-library-'));
  const dirs = { root, home: join(root, 'home'), data: join(root, 'data'), cache: join(root, 'cache') };
  let host = await startHost({ dirs });
  const dir = join(root, 'real');
  await makeManyPhotos(dir, 8, { distinct: true });
  await addFolder(host, dir);
  await host.stop();
  const columns = 'size, created_at, description, ai_processed, lens, focal_length, rating';
  execFileSync('sqlite3', [findDb(dirs.data), `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n}),
      real AS (SELECT row_number() OVER (ORDER BY id) - 1 AS k, * FROM files)
    INSERT INTO files(folder_id, path, display_path, filename, mtime, overexposed, underexposed, ${columns})
      SELECT 999999, '/bench/key/' || i, real.path, 'IMG_' || printf('%06d', i) || '.jpg', 1600000000 + i, 0, 0, ${columns.split(', ').map((c) => `real.${c}`).join(', ')}
      FROM n JOIN real ON real.k = i % 8;
    DELETE FROM files WHERE folder_id <> 999999;
    DELETE FROM folders;`]);
  host = await startHost({ dirs });
  return { host, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}
