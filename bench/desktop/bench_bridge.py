#!/usr/bin/env python3
"""The bridge between the page and the program, measured through a real vyr_desktop window.

Each call is timed in the page, from invoke to the parsed answer, with its texts made flat before the
call (and new for each call, as a user's would be: WebKit keeps what it learnt of a string it carried
before):
  - a small call: get_config, the fixed cost of one round trip;
  - write_file and read_file of a 64 MiB text of ASCII lines, in ms per MiB each way;
  - compute_diff_command of two texts of 3 MB each (every 100th line changed, three lines of context),
    beside GNU `diff -u` run as a process on the same two texts in files;
  - beside read_file, WebKit's own delivery of a response of the same size into the page: a bare
    JSON text of the benchmark build's own path (/__bench/text/N), fetched and parsed by the page;
  - the peak RSS growth of vyr_desktop itself over a 50 MiB write_file and over its read_file (the
    peak reset before each through /proc/PID/clear_refs), and over both calls in a row (reset once
    before the write), as a multiple of the content.
Other builds of vyr_desktop (the previous transport, say) are measured after the first in the same
run, so that the figures compare side by side.

    bench_bridge.py VYR_DESKTOP [RUNS [OTHER_VYR_DESKTOP...]]     (under an X server: DISPLAY must be set)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_window import Program, status_kib  # noqa: E402

MIB = 1 << 20
BIG_MIB = 64
RSS_MIB = 50
DIFF_BYTES = 6_000_000

# window.__big(i): a new flat text of `size` bytes of ASCII lines, ending in i.
BUILD_BIG = """
const size = arguments[0];
const line = 'a line of plain text written to a file and read back through the bridge\\n';
const base = line.repeat(Math.floor(size / line.length));
window.__big = (i) => {
  const text = base.slice(0, base.length - 16) + String(i).padStart(15, '0') + '\\n';
  if (text.charCodeAt(text.length - 2) < 0) return null;  // made flat here
  return text;
};
return window.__big(0).length;
"""

# Times one call of a kind (its command, arguments and expected answer below, the arguments made
# from i); answers {ok: ms} or {err: text}.
CALL = """
const done = arguments[arguments.length - 1];
const kind = arguments[0], i = arguments[1], size = arguments[2];
const calls = {
  write: () => ['write_file', {workspaceId: 'bench', filePath: 'big.txt', content: window.__big(i)},
                (a) => a.size_bytes === size],
  read: () => ['read_file', {workspaceId: 'bench', filePath: 'big.txt'}, (a) => a.content.length === size],
  // the read answer's JSON text is about this long: each line's end is escaped in two bytes
  bare: () => ['bare', Math.ceil(size * 74 / 73) + i, (a) => a.content.length > size * 0.99],
  diff: () => ['compute_diff_command', window.__diff(i), (a) => typeof a === 'object'],
};
const [name, args, check] = calls[kind]();
(async () => {
  const t0 = performance.now();
  let answer;
  try {
    answer = name === 'bare'
      ? await fetch('vyr://localhost/__bench/text/' + args, {cache: 'no-store'}).then(r => r.json())
      : await window.__VYR_IPC__.invoke(name, args);
  } catch (e) { done({err: String(e)}); return; }
  const ms = performance.now() - t0;
  done(check(answer) ? {ok: ms} : {err: JSON.stringify(answer).slice(0, 200)});
})();
"""

# runs get_config calls one after another, in batches of 20 (the page's clock counts whole
# milliseconds); answers each batch's ms per call.
SMALL = """
const done = arguments[arguments.length - 1];
const runs = arguments[0];
(async () => {
  const times = [];
  for (let i = 0; i < runs; i += 20) {
    const t0 = performance.now();
    for (let j = 0; j < 20; j++) {
      const config = await window.__VYR_IPC__.invoke('get_config');
      if (typeof config !== 'object') { done({err: String(config)}); return; }
    }
    times.push((performance.now() - t0) / 20);
  }
  done({ok: times});
})();
"""

# window.__diff(i): the two texts (sent once from here), new and flat for each call.
BUILD_DIFF = """
const original = arguments[0], modified = arguments[1];
window.__diff = (i) => {
  const args = {original: original + i, modified: modified + i, contextLines: 3};
  if (args.original.charCodeAt(1) + args.modified.charCodeAt(1) < 0) return null;  // made flat here
  return args;
};
return original.length + modified.length;
"""


def diff_texts():
    lines, size = [], 0
    i = 0
    while size < DIFF_BYTES // 2:
        line = f"line {i} of the text abc abc abc\n"
        lines.append(line)
        size += len(line)
        i += 1
    modified = [("changed " + l) if n % 100 == 7 else l for n, l in enumerate(lines)]
    return "".join(lines), "".join(modified)


def call(p, kind, i, size=0):
    r = p.driver.execute_async(CALL, kind, i, size)
    if "ok" not in r:
        raise RuntimeError(f"{kind} answered {r}")
    return r["ok"]


def timed_calls(p, runs, kind, size=0):
    call(p, kind, 0, size)  # the first apart: it warms up both sides
    return [call(p, kind, i, size) for i in range(1, runs + 1)]


def measure(p, runs, folder):
    big_runs = max(3, runs // 4)
    small = p.driver.execute_async(SMALL, runs * 20)
    if "ok" not in small:
        raise RuntimeError(f"get_config answered {small}")
    print(f"  get_config round trip: {statistics.median(small['ok']):6.3f} ms (median of {len(small['ok'])} batches of 20)",
          flush=True)

    size = p.driver.execute(BUILD_BIG, BIG_MIB * MIB)
    write = timed_calls(p, big_runs, "write", size)
    read = timed_calls(p, big_runs, "read", size)
    print(f"  {BIG_MIB} MiB: write_file {statistics.median(write):7.1f} ms ({statistics.median(write) / BIG_MIB:5.2f} ms "
          f"per MiB), read_file {statistics.median(read):7.1f} ms ({statistics.median(read) / BIG_MIB:5.2f} ms per MiB); "
          f"medians of {big_runs}", flush=True)
    try:
        bare = timed_calls(p, big_runs, "bare", size)
        print(f"  {BIG_MIB} MiB bare response: {statistics.median(bare):7.1f} ms ({statistics.median(bare) / BIG_MIB:5.2f} "
              f"ms per MiB); read_file {statistics.median(read) / statistics.median(bare):4.2f} times it", flush=True)
    except RuntimeError:
        print("  bare response: not served by this build", flush=True)

    original, modified = diff_texts()
    p.driver.execute(BUILD_DIFF, original, modified)
    diff = timed_calls(p, runs, "diff")
    a, b = os.path.join(folder, "a.txt"), os.path.join(folder, "b.txt")
    for path, text in ((a, original), (b, modified)):
        with open(path, "w") as f:
            f.write(text)
    gnu = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(["diff", "-u", a, b], stdout=subprocess.DEVNULL, check=False)
        gnu.append((time.perf_counter() - t0) * 1000)
    mb = (len(original) + len(modified)) / 1e6
    print(f"  diff of {mb:.1f} MB: compute_diff_command {statistics.median(diff):6.1f} ms, diff -u as a process "
          f"{statistics.median(gnu):6.1f} ms: {statistics.median(diff) / statistics.median(gnu):4.2f} times; medians "
          f"of {runs}", flush=True)

    size = p.driver.execute(BUILD_BIG, RSS_MIB * MIB)
    growth = []
    for kind in ("write", "read"):  # the peak of each call apart, from the same kind of start
        with open(f"/proc/{p.pid}/clear_refs", "w") as f:
            f.write("5")
        before = status_kib(p.pid, "VmRSS")
        call(p, kind, 1, size)
        growth.append((status_kib(p.pid, "VmHWM") - before) / 1024)
    with open(f"/proc/{p.pid}/clear_refs", "w") as f:
        f.write("5")
    before = status_kib(p.pid, "VmRSS")
    call(p, "write", 2, size)
    call(p, "read", 2, size)
    both = (status_kib(p.pid, "VmHWM") - before) / 1024
    print(f"  peak RSS growth over a {RSS_MIB} MiB write_file and read_file: {growth[0]:6.1f} MiB and "
          f"{growth[1]:6.1f} MiB: {max(growth) / RSS_MIB:4.2f} times the content at the most; over the write "
          f"then the read: {both:6.1f} MiB, {both / RSS_MIB:4.2f} times", flush=True)


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    others = sys.argv[3:]
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])}; {os.cpu_count()} cores", flush=True)
    for path in [program, *others]:
        print(path, flush=True)
        with tempfile.TemporaryDirectory() as folder:
            p = Program(path, folder)
            try:
                measure(p, runs, folder)
            finally:
                p.quit()
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])} at the end", flush=True)


if __name__ == "__main__":
    main()
