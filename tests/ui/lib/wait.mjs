// Waiting in the page tests. Every wait names what it waits for, and its
// failure says so with the last value seen. In the page: `waitInPage` (a
// function of the page's state, on Playwright's waitForFunction) and
// `shown` (a locator reaching a state); locators with hasText and
// locator.waitFor where the locator itself says what is awaited. Outside
// the page (the host's log and answers, calls counted at a route, files on
// disk, a WebDriver page): `until`.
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
 * Resolves with the first truthy value of `fn(arg)` run in the page (at each
 * animation frame, or every `polling` ms). After `timeout` ms `fn` runs once
 * more, so that a page too busy to be polled in time is still judged on its
 * state: a truthy value resolves, anything else fails naming `what` and that
 * last value (or the error it threw), and what `seen(arg)` then reads in the
 * page where a bare `false` would say little. `arg` may be an element handle.
 */
export async function waitInPage(page, what, fn, arg, { timeout = 30000, polling, seen } = {}) {
  try {
    const handle = await page.waitForFunction(fn, arg, polling ? { timeout, polling } : { timeout });
    return await handle.jsonValue().catch(() => handle);
  } catch (e) {
    if (!/Timeout \d+ms exceeded/.test(e.message)) {
      throw new Error(`while waiting in the page for ${what}: ${e.message.split('\n')[0]}`, { cause: e });
    }
    let last;
    try {
      last = await page.evaluate(fn, arg);
      if (last) return last;
    } catch (err) {
      last = err;
    }
    const read = seen ? await page.evaluate(seen, arg).catch((err) => err) : undefined;
    throw new Error(`timed out after ${timeout} ms waiting in the page for ${what} (last: ${describe(last)}`
      + `${seen ? `; seen: ${describe(read)}` : ''})`, { cause: e });
  }
}

/**
 * Waits until `locator` is in `state` (visible unless told); a failure names
 * `what` and how many elements the locator matched then.
 */
export async function shown(locator, what, { state = 'visible', timeout = 30000 } = {}) {
  try {
    await locator.waitFor({ state, timeout });
  } catch (e) {
    const count = await locator.count().catch((err) => err.message.split('\n')[0]);
    throw new Error(`timed out after ${timeout} ms waiting for ${what} to be ${state} (matching elements: ${count})`,
      { cause: e });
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

/**
 * Every entry animation of the page has come to rest. Endless ones aside, and
 * the progress badges' fills, which move for as long as the work they count
 * (the reject scan of a large library) goes on and move nothing else.
 */
export function animationsDone(page, timeout = 10000) {
  // The same filter twice: a page function cannot call one defined here.
  return waitInPage(page, 'every entry animation to end', () => !document.getAnimations().some((a) =>
    a.playState === 'running' && a.effect.getComputedTiming().endTime !== Infinity
    && !a.effect.target?.closest?.('.tagging-badge__fill')), null, {
    timeout,
    seen: () => document.getAnimations().filter((a) => a.playState === 'running'
      && a.effect.getComputedTiming().endTime !== Infinity && !a.effect.target?.closest?.('.tagging-badge__fill'))
      .map((a) => a.animationName || (a.transitionProperty && `${a.transitionProperty} of .${a.effect.target?.className}`)
        || a.id || 'animation'),
  });
}
