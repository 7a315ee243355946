// The real window during long file work: the GTK main loop keeps answering
// while an export copies, and a delete that removes fewer files than asked
// says so and keeps the cards of the files left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, statSync, truncateSync } from 'node:fs';
import { join } from 'node:path';
import { lockAgainstRemoval, mainLoopProbe, makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

test('the main loop answers while an export copies, and a partial delete says why', async () => {
  const w = await startWindow();
  let unlock = () => {};
  try {
    // Large files, for a copy that takes a while (their pictures do not matter).
    const big = join(w.dirs.root, 'big');
    const names = Array.from({ length: 10 }, (_, i) => `big${i}.jpg`);
    await makePhotoFolder(big, names.map((name) => ({ name })));
    for (const n of names) truncateSync(join(big, n), 24 << 20);
    await w.invoke('add_folder', { path: big });
    const ids = (await w.invoke('get_photos', { folderId: null })).map((p) => p.id);
    const dest = join(w.dirs.root, 'dest');
    mkdirSync(dest);

    // A main-loop command, asked again and again while the export runs:
    // its longest wait is the longest the loop was held.
    const probe = await w.exec(mainLoopProbe, 'export_files', { fileIds: ids, destDir: dest });
    assert.deepEqual([probe.ok, probe.value], [true, { copied: 10, failed: 0, error: null }]);
    assert.deepEqual(readdirSync(dest).sort(), names.slice().sort());
    for (const n of names) assert.equal(statSync(join(dest, n)).size, 24 << 20);
    // Held for the copy, one ping would wait for nearly all of it.
    assert.ok(probe.pings >= 5 && probe.longest < probe.total / 4,
      `main loop held: longest answer ${probe.longest.toFixed(0)} ms of ${probe.total.toFixed(0)} ms, ${probe.pings} answers`);

    // Two rejects, one the back end cannot remove.
    const rej = join(w.dirs.root, 'rej');
    const [r1, r2] = await makePhotoFolder(rej, [{ name: 'r1.jpg', color: '#301010' }, { name: 'r2.jpg', color: '#103010' }]);
    await w.invoke('add_folder', { path: rej });
    const rejIds = (await w.invoke('get_photos', { folderId: null }))
      .filter((p) => p.path === r1 || p.path === r2).map((p) => p.id);
    await w.invoke('toggle_color_tag', { fileIds: rejIds, color: 'reject' });
    unlock = lockAgainstRemoval(r2);
    await w.exec(() => { location.reload(); });
    await w.waitFor(() => !!document.getElementById('btn-rejects-view'));
    await w.click('#btn-rejects-view');
    const rejectNames = () => [...document.querySelectorAll('#reject-grid > .card .card__meta-name')].map((e) => e.textContent);
    await w.waitFor((f) => ['r1.jpg', 'r2.jpg'].every((n) => new Function(`return (${f})()`)().includes(n)), String(rejectNames));
    await w.click('#btn-select-mode-rejects');
    for (const n of ['r1.jpg', 'r2.jpg']) {
      await w.click('#reject-grid > .card', { within: '.card__meta-name', text: n });
    }
    await w.click('#btn-selection-delete');
    await w.click('#confirm-ok');
    await w.waitFor((p) => [...document.querySelectorAll('.selection-toast')]
      .some((e) => e.textContent.startsWith(`1 of 2 photos deleted; 1 could not be removed: cannot remove ${p}: `)), r2);
    await w.waitFor((f) => { const names = new Function(`return (${f})()`)(); return !names.includes('r1.jpg') && names.includes('r2.jpg'); },
      String(rejectNames));
    assert.equal(await w.exec(() => [...document.querySelectorAll('#reject-grid > .card.card--selected .card__meta-name')]
      .map((e) => e.textContent).join(',')), 'r2.jpg');
    assert.deepEqual([existsSync(r1), existsSync(r2)], [false, true]);
    await w.shot('delete-partial');
  } finally {
    unlock();
    await w.close();
  }
});
