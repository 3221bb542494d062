#!/usr/bin/env python3
"""Start-up of vyr_desktop against a bare WebKitGTK program showing the same page.

For each run: the start is CLOCK_MONOTONIC taken just before the program is spawned; the end is the
CLOCK_MONOTONIC stamp the program writes (VYR_BENCH_STAMP_FILE) when the page's first IPC call is
answered. Memory is the peak, over the run, of the summed PSS (/proc/PID/smaps_rollup) of the program
and every process below it (the WebKit web and network processes), sampled every 10 ms until one
second after the first answer. The two programs alternate; medians are reported.

    bench_desktop.py VYR_DESKTOP BARE_PROGRAM [RUNS]     (under an X server: DISPLAY must be set)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_window import children_of  # noqa: E402

SETTLE_SECONDS = 1.0
TIMEOUT_SECONDS = 60


def tree_pss_kib(root):
    tree = children_of()
    total, stack = 0, [root]
    while stack:
        pid = stack.pop()
        stack.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def one_run(program, config_home):
    with tempfile.TemporaryDirectory() as tmp:
        stamp = os.path.join(tmp, "stamp")
        env = dict(os.environ, VYR_BENCH_STAMP_FILE=stamp, NO_COLOR="1", NO_AT_BRIDGE="1",
                   XDG_CONFIG_HOME=config_home)
        start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        peak, answered_at, end = 0, None, None
        try:
            while True:
                peak = max(peak, tree_pss_kib(child.pid))
                now = time.monotonic()
                if end is None and os.path.exists(stamp):
                    with open(stamp) as f:
                        text = f.read().strip()
                    if text:
                        end, answered_at = int(text), now
                if answered_at is not None and now - answered_at >= SETTLE_SECONDS:
                    break
                if child.poll() is not None:
                    raise RuntimeError(f"{program} ended with {child.returncode} before answering")
                if end is None and now - start / 1e9 > TIMEOUT_SECONDS:
                    raise RuntimeError(f"{program} gave no answer in {TIMEOUT_SECONDS} s")
                time.sleep(0.01)
        finally:
            os.killpg(child.pid, 15)
            child.wait()
        return (end - start) / 1e6, peak / 1024


def main():
    desktop, bare = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    results = {desktop: [], bare: []}
    with tempfile.TemporaryDirectory() as config_home:
        for _ in range(1 + runs):  # the first round warms the caches and is not counted
            for program in (desktop, bare):
                results[program].append(one_run(program, config_home))
    rows = []
    for label, program in (("vyr_desktop", desktop), ("bare WebKitGTK", bare)):
        counted = results[program][1:]
        ms = statistics.median(r[0] for r in counted)
        mib = statistics.median(r[1] for r in counted)
        rows.append((label, ms, mib))
        print(f"{label:15} start to first answer: median {ms:7.1f} ms   peak PSS: median {mib:6.1f} MiB"
              f"   ({len(counted)} runs)")
    (_, d_ms, d_mib), (_, b_ms, b_mib) = rows
    print(f"vyr_desktop against bare: time {100 * (d_ms / b_ms - 1):+.1f} % (aim within 15 %), "
          f"memory {d_mib - b_mib:+.1f} MiB (aim within 20 MB)")


if __name__ == "__main__":
    main()
