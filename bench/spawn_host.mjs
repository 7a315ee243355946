// kavo-test-host as a child of a benchmark, as the benchmarks that drive it
// over HTTP start it.
import { spawn } from 'node:child_process';

// Runs `cmd` with `args` (the host, or a program that execs it) on the XDG
// tree `dirs` ({ home, data, cache }); resolves { child, base } once it
// listens, `base` its 'http://127.0.0.1:<port>'. `what` names it in the
// error when it ends first.
export async function spawnHost(cmd, args, dirs, what = cmd) {
  const child = spawn(cmd, args, {
    env: { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const base = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) ok(m[1]);
    });
    child.once('exit', (code) => fail(new Error(`${what} exited (${code}) before listening`)));
  });
  child.stdout.resume();
  return { child, base };
}
