// The window tests' click (tests/ui/lib/window.mjs) acts only when a person
// could: `notClickable`, run here in Chromium on a page of its own, names
// why each control cannot take a click yet, and lets it through once the
// reason is gone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './lib/harness.mjs';
import { notClickable } from './lib/window.mjs';
import { until } from './lib/wait.mjs';

let browser;
after(async () => { await browser?.close(); });

const PAGE = `<!doctype html><style>
  button { position: absolute; left: 0; width: 80px; height: 30px; }
  #sliding { top: 0; transition: left 300ms linear; }
  #stepping { top: 50px; }
  #fading { top: 100px; }
  .fade { animation: fade 300ms linear; }
  @keyframes fade { from { opacity: 0.2; } }
  #covered { top: 150px; }
  #cover { position: absolute; left: 0; top: 140px; width: 200px; height: 50px; background: #333; }
  #off { top: 200px; }
  #gone { top: 250px; display: none; }
  #far { top: 3000px; }
</style>
<button id="sliding">a</button><button id="stepping">b</button><button id="fading">c</button>
<button id="covered">d</button><div id="cover"></div><button id="off" disabled>e</button>
<button id="gone">f</button><button id="far">g</button>`;

// Each control; `start` (in the page) sets its state going, `why` is the
// reason it gives then, and `end` (in the page, if the reason does not pass
// by itself) takes that reason away.
const CASES = [
  { sel: '#sliding', why: /^animating \(left\)$/,
    start: () => { document.getElementById('sliding').style.left = '300px'; } },
  { sel: '#stepping', why: /^moving$/, start: () => {
    // Moved by script each frame for a while: no animation to see, only its box.
    const el = document.getElementById('stepping');
    let n = 0;
    const step = () => { el.style.left = `${n * 4}px`; if (++n < 40) requestAnimationFrame(step); };
    step();
  } },
  { sel: '#fading', why: /^animating \(fade\)$/, start: () => { document.getElementById('fading').classList.add('fade'); } },
  { sel: '#covered', why: /^covered by div#cover$/, end: () => document.getElementById('cover').remove() },
  { sel: '#off', why: /^disabled$/, end: () => { document.getElementById('off').disabled = false; } },
  { sel: '#gone', why: /^not displayed$/, end: () => { document.getElementById('gone').style.display = 'block'; } },
  { sel: '#far', why: /^out of view$/ },
  { sel: '#later', why: /^absent$/, end: () => {
    const b = document.createElement('button');
    b.id = 'later';
    b.style.top = '300px';
    document.body.append(b);
  } },
];

test('a control takes a click only once it is there, displayed, enabled, at rest, uncovered and in view', async () => {
  browser = await playwright().chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
                                                 args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.setContent(PAGE);
  for (const { sel, why, start, end } of CASES) {
    if (start) await page.evaluate(start);
    assert.match(await page.evaluate(notClickable, sel), why, sel);
    if (end) await page.evaluate(end);
    // The reason passes (a slide ends, a scroll is done) and the click may go.
    await until(`${sel} to take a click`, () => page.evaluate(notClickable, sel).then((why) => why === ''), 10000);
  }
});
