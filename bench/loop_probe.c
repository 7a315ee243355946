/* A timer's lateness in the main loop of any GLib program, loaded with
 * LD_PRELOAD (the stall benchmark loads it into kavo and its web process).
 *
 *   KAVO_LOOP_PROBE=FILE        append a line per late tick to FILE:
 *                               "<program> <pid> <monotonic us at the tick> <us late> <us runnable>"
 *   KAVO_LOOP_PROBE_MIN_US=N    only ticks later than N us (default 5000)
 *   KAVO_LOOP_PROBE_ONLY=A,B    only in the programs named so (default: every one)
 *   KAVO_LOOP_PROBE_STACKS=1    and the main thread's stack while it is held
 *                               (to trace a stall; resolve with addr2line)
 *   KAVO_LOOP_PROBE_TURNS=1     and a line per turn of the loop that worked
 *                               longer than MIN_US between two polls:
 *                               "<program> <pid> <monotonic us at its end> <us of work> <us runnable> turn"
 *                               (one turn dispatches every source then ready;
 *                               with perf's CLOCK_MONOTONIC samples it names
 *                               the work of a stall)
 *
 * The timer runs every 5 ms on the default main context, which is the one a
 * GTK program and a WebKit process dispatch; a tick later than that is time
 * the loop was held (by work, a lock or a disk wait) or not scheduled. The
 * last field says how much of the interval the main thread sat ready on a
 * run queue (the kernel's schedstat): on a loaded machine that part is the
 * machine's, not the program's, and late minus runnable is what held it. */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define TICK_US 5000

static int probe_fd = -1;
static int schedstat_fd = -1;  /* the main thread's /proc/.../schedstat */
static long long last_wait_ns;
static gint64 min_late_us = 5000;
static gint64 last_tick;
static _Atomic gint64 shared_tick;
static pthread_t main_thread;
static GPollFunc next_poll;
static gint64 turn_start;
static long long turn_wait_ns;
static char program[64];

/* The main thread's time spent ready but not running, in ns (0 if unknown). */
static long long run_queue_wait_ns(void) {
  char text[96];
  if (schedstat_fd < 0) return 0;
  ssize_t n = pread(schedstat_fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = 0;
  long long run = 0, wait = 0;
  return sscanf(text, "%lld %lld", &run, &wait) == 2 ? wait : 0;
}

static gboolean on_tick(gpointer unused) {
  (void)unused;
  gint64 now = g_get_monotonic_time();
  gint64 late = now - last_tick - TICK_US;
  long long wait = run_queue_wait_ns();
  if (late > min_late_us) {
    dprintf(probe_fd, "%s %d %lld %lld %lld\n", program, (int)getpid(), (long long)now, (long long)late,
            (wait - last_wait_ns) / 1000);
    /* The line's own write does not count against the next tick. */
    now = g_get_monotonic_time();
    wait = run_queue_wait_ns();
  }
  last_tick = now;
  last_wait_ns = wait;
  atomic_store(&shared_tick, now);
  return G_SOURCE_CONTINUE;
}

static void on_stack_signal(int sig) {
  (void)sig;
  void* frames[64];
  int n = backtrace(frames, 64);
  static const char head[] = "--- stack of the held main loop\n";
  if (write(probe_fd, head, sizeof head - 1) < 0) return;
  backtrace_symbols_fd(frames, n, probe_fd);
}

/* Asks the main thread for its stack every 25 ms that it stays held. */
static void* watch(void* unused) {
  (void)unused;
  gint64 asked_at = 0;
  for (;;) {
    g_usleep(5000);
    gint64 tick = atomic_load(&shared_tick), now = g_get_monotonic_time();
    if (now - tick > 30000 && now - asked_at > 25000) {
      asked_at = now;
      dprintf(probe_fd, "--- held %lld us\n", (long long)(now - tick));
      pthread_kill(main_thread, SIGUSR2);
    }
  }
  return NULL;
}

/* Polls as GLib would; the time from one poll's return to the next poll is
 * one turn's work (prepare, check and every dispatch). */
static gint turn_poll(GPollFD* fds, guint n, gint timeout) {
  gint64 now = g_get_monotonic_time();
  if (turn_start && now - turn_start > min_late_us)
    dprintf(probe_fd, "%s %d %lld %lld %lld turn\n", program, (int)getpid(), (long long)now,
            (long long)(now - turn_start), (run_queue_wait_ns() - turn_wait_ns) / 1000);
  gint r = next_poll(fds, n, timeout);
  turn_start = g_get_monotonic_time();
  turn_wait_ns = run_queue_wait_ns();
  return r;
}

__attribute__((constructor)) static void start_probe(void) {
  const char* file = getenv("KAVO_LOOP_PROBE");
  if (!file || !*file) return;
  const char* only = getenv("KAVO_LOOP_PROBE_ONLY");
  if (only && *only) {
    gchar** names = g_strsplit(only, ",", -1);
    gboolean listed = g_strv_contains((const gchar* const*)names, program_invocation_short_name);
    g_strfreev(names);
    if (!listed) return;
  }
  probe_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (probe_fd < 0) return;
  const char* min = getenv("KAVO_LOOP_PROBE_MIN_US");
  if (min) min_late_us = atoll(min);
  snprintf(program, sizeof program, "%s", program_invocation_short_name);
  char stat_path[64];
  snprintf(stat_path, sizeof stat_path, "/proc/self/task/%d/schedstat", (int)gettid());
  schedstat_fd = open(stat_path, O_RDONLY | O_CLOEXEC);
  last_wait_ns = run_queue_wait_ns();
  last_tick = g_get_monotonic_time();
  atomic_store(&shared_tick, last_tick);
  g_timeout_add(TICK_US / 1000, on_tick, NULL);
  const char* turns = getenv("KAVO_LOOP_PROBE_TURNS");
  if (turns && strcmp(turns, "1") == 0) {
    next_poll = g_main_context_get_poll_func(NULL);
    g_main_context_set_poll_func(NULL, turn_poll);
  }
  const char* stacks = getenv("KAVO_LOOP_PROBE_STACKS");
  if (stacks && strcmp(stacks, "1") == 0) {
    main_thread = pthread_self();
    signal(SIGUSR2, on_stack_signal);
    pthread_t t;
    if (pthread_create(&t, NULL, watch, NULL) == 0) pthread_detach(t);
  }
}
