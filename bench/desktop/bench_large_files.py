#!/usr/bin/env python3
"""Memory of vyr_desktop for large files through the page's bridge.

A real vyr_desktop window is driven through WebKitWebDriver. The page itself builds the content and
calls the bridge, so the figures cover the whole path: bridge, IPC gate, dispatcher, command body,
answer and reply. Two calls are measured:

  write_file   of CONTENT_MB megabytes of "a" (the page builds the string before the call),
  read_file    of a file of READ_MB megabytes of NUL bytes (JSON escapes each NUL as \\u0000, six bytes).

For each call: the resident set (VmRSS) of the vyr_desktop process alone (not its WebKit processes)
is taken at rest, its peak (VmHWM) is reset through /proc/PID/clear_refs, the call is made and
awaited, and the peak above rest is VmHWM minus the resting VmRSS. The aim printed beside it is the
content plus twice the JSON text that carries it (the payload for write_file, the answer for
read_file). Each call is made by a program of its own, started for it; medians over the runs.

    bench_large_files.py VYR_DESKTOP [RUNS]     (under an X server: DISPLAY must be set)
"""
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_window import WORKSPACE, Program, status_kib  # noqa: E402

MB = 1_000_000
CONTENT_MB = 100
READ_MB = 20
SETTLE_SECONDS = 1.0


def settle(pid):
    """Waits until the resident set stops falling (freed memory handed back, the page at rest)."""
    last = status_kib(pid, "VmRSS")
    for _ in range(50):
        time.sleep(SETTLE_SECONDS / 5)
        now = status_kib(pid, "VmRSS")
        if abs(now - last) < 1024:
            return now
        last = now
    return last


def peak_above_rest(pid, call):
    rest = settle(pid)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    result = call()
    peak = status_kib(pid, "VmHWM")
    return result, (peak - rest) / 1024


def write_once(p):
    p.driver.execute(f"window.__benchContent = 'a'.repeat({CONTENT_MB * MB}); return 0;")
    result, mib = peak_above_rest(p.pid, lambda: p.invoke_summary(
        None, "write_file",
        f"{{workspaceId: {json.dumps(WORKSPACE)}, filePath: 'big.txt', content: window.__benchContent}}",
        "v.size_bytes"))
    p.driver.execute("delete window.__benchContent; return 0;")
    if result != {"ok": CONTENT_MB * MB}:
        raise RuntimeError(f"write_file answered {str(result)[:200]}")
    return mib


def read_once(p):
    os.makedirs(p.workspace, exist_ok=True)
    with open(os.path.join(p.workspace, "nul.bin"), "wb") as f:
        f.truncate(READ_MB * MB)
    result, mib = peak_above_rest(p.pid, lambda: p.invoke_summary(
        None, "read_file", f"{{workspaceId: {json.dumps(WORKSPACE)}, filePath: 'nul.bin'}}",
        "v.content.length === v.size_bytes && /^\\0*$/.test(v.content) ? v.size_bytes : -1"))
    if result != {"ok": READ_MB * MB}:
        raise RuntimeError(f"read_file answered {str(result)[:200]}")
    return mib


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    figures = {"write_file": [], "read_file": []}
    for i in range(runs):
        for name, once in (("write_file", write_once), ("read_file", read_once)):
            # A program of its own for each call: memory its allocators keep from an earlier call would
            # hide part of the next one's peak.
            with tempfile.TemporaryDirectory() as folder:
                p = Program(program, folder)
                try:
                    figures[name].append(once(p))
                finally:
                    p.quit()
        print(f"  run {i + 1}: write_file {figures['write_file'][-1]:7.1f} MiB   "
              f"read_file {figures['read_file'][-1]:7.1f} MiB", flush=True)
    mib = MB / (1 << 20)
    aims = {"write_file": CONTENT_MB * mib * 3,  # the content plus twice its payload text (plain "a")
            "read_file": READ_MB * mib * (1 + 2 * 6)}  # the content plus twice its answer (\u0000 each)
    labels = {"write_file": f"write_file {CONTENT_MB} MB", "read_file": f"read_file {READ_MB} MB of NUL bytes"}
    for name, values in figures.items():
        print(f"{labels[name]:28} peak RSS above rest: median {statistics.median(values):6.1f} MiB "
              f"(min {min(values):.1f}, max {max(values):.1f}; aim at most {aims[name]:.0f} MiB; {runs} runs)")


if __name__ == "__main__":
    main()
