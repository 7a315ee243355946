// Waiting in the page tests. What a person sees is waited for with
// Playwright's own waits (locator.waitFor, page.waitForFunction, locators
// with hasText); `until` is for what lies outside the page: the host's log
// and answers, calls counted at a route, files on disk, a WebDriver page.
// No test sleeps: a check that something did NOT happen waits first for a
// later sign that the page has got past the point where it would have (the
// next step's result, an answer delivered), or, where the page gives no
// such sign, for `settle`.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function describe(value) {
  if (value instanceof Error) return value.message;
  try {
    const text = JSON.stringify(value);
    return text && text.length > 300 ? `${text.slice(0, 300)}…` : text;
  } catch {
    return String(value);
  }
}

/**
 * Resolves with the first truthy value of `check()` (which may be async),
 * tried every `interval` ms; a throw counts as "not yet". After `timeout` ms
 * it fails naming `what` and the last value (or error) seen. `options` may
 * be the timeout alone.
 */
export async function until(what, check, options = {}) {
  const { timeout = 20000, interval = 100 } = typeof options === 'number' ? { timeout: options } : options;
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${describe(last)})`);
    await sleep(interval);
  }
}

/**
 * Resolves with `read()`'s value once it has stayed the same for `quiet` ms
 * (a count that must stop growing, e.g. of a poll that must have stopped);
 * fails when it keeps changing for `timeout` ms.
 */
export async function steady(what, read, { quiet = 1500, timeout = 20000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let value = await read();
  let since = Date.now();
  for (;;) {
    await sleep(interval);
    const now = await read();
    if (describe(now) !== describe(value)) {
      value = now;
      since = Date.now();
    } else if (Date.now() - since >= quiet) {
      return value;
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what} to settle (last: ${describe(value)})`);
  }
}

/**
 * The page has handled what it was given, where it shows no sign of its own:
 * the next two animation frames have run and then a short settle (250 ms,
 * for a timer or an answer the page may still be waiting on) has passed with
 * the page responsive. Only for checks that something did NOT happen.
 */
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 250)));
}

/** Two animation frames in the page: what it now holds has been laid out and painted. */
export function painted(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

/** Every entry animation of the page has come to rest (endless ones aside). */
export function animationsDone(page, timeout = 10000) {
  return page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect.getComputedTiming().endTime === Infinity), null, { timeout });
}
