#!/usr/bin/env python3
"""The line diff as a process against GNU diff, the way a user would time either.

    bench_line_diff.py BENCH_LINE_DIFF [ROUNDS]

Both sides are started the same way (posix_spawn, stdout to a file in a temporary folder), read the
two files, compare them and write their unified text; each run is timed from spawn to exit, and its
peak resident memory is measured once more under GNU time. Three kinds of input, each written once: 1% of the lines
changed to unique new lines (the easy case: no line of a change has an equal on the other side), 1%
changed by moving blocks and repeating lines that occur elsewhere (the search runs), and the same
20,000 lines shuffled (the hard case: both must search almost the whole square to stay minimal).
The programs take turns within each round; the first round is reported beside the median of the
others, so a cold start shows. The +/- counts of each answer are printed to check the work is alike.
"""
import os
import random
import statistics
import sys
import tempfile
import time

COMMON = ["}\n", "\n", "    return result;\n", "        break;\n", "    } else {\n", "    i += 1;\n",
          "        continue;\n", "    }\n"]


def unique_line(i, rng):
    return f"    value_{i} = compute({rng.randrange(100000)});\n"


def unique_changes(n, rng):
    a = [unique_line(i, rng) for i in range(n)]
    b = [f"    changed_{i} = other();\n" if rng.randrange(100) == 0 else line for i, line in enumerate(a)]
    return a, b


def moved_and_repeated(n, rng):
    """Code-like lines, a third of them common ones; 1% of the lines moved in blocks, deleted, or
    replaced by a copy of another line of the file."""
    a = [COMMON[rng.randrange(len(COMMON))] if rng.randrange(3) == 0 else unique_line(i, rng) for i in range(n)]
    b = list(a)
    touched = 0
    while touched < n // 100:
        kind = rng.randrange(3)
        at = rng.randrange(len(b) - 8)
        if kind == 0:
            block = b[at:at + 4]
            del b[at:at + 4]
            to = rng.randrange(len(b))
            b[to:to] = block
            touched += 4
        elif kind == 1:
            del b[at]
            touched += 1
        else:
            b[at] = a[rng.randrange(n)]
            touched += 1
    return a, b


def shuffled(n, rng):
    a = [unique_line(i, rng) for i in range(n)]
    b = list(a)
    rng.shuffle(b)
    return a, b


def run(argv, out_path):
    """Milliseconds from spawn to exit."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = (time.perf_counter() - start) * 1000
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit(f"{argv[0]} failed with status {code}")
    return elapsed


def peak_rss_mib(argv, out_path, tmp):
    """The program's peak resident memory, as GNU time reports it. (wait4 here would report this
    script's own peak: a child started by posix_spawn counts its parent's memory until its exec.)"""
    report = os.path.join(tmp, "rss")
    run(["/usr/bin/time", "-q", "-f", "%M", "-o", report] + argv, out_path)
    with open(report) as f:
        return int(f.read().split()[-1]) / 1024


def counts(out_path):
    added = removed = 0
    with open(out_path, "rb") as f:
        for line in f:
            if line.startswith(b"+") and not line.startswith(b"+++ "):
                added += 1
            elif line.startswith(b"-") and not line.startswith(b"--- "):
                removed += 1
    return added, removed


def main():
    ours = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    diff = "/usr/bin/diff"
    cases = [("1% changed, unique lines", unique_changes, 100_000), ("1% changed, unique lines", unique_changes, 1_000_000),
             ("1% moved and repeated", moved_and_repeated, 100_000), ("1% moved and repeated", moved_and_repeated, 1_000_000),
             ("shuffled", shuffled, 20_000)]
    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores; {rounds} rounds; "
          "time from spawn to exit, first run | median of the others; peak RSS")
    with tempfile.TemporaryDirectory(prefix="vyr-bench-diff-") as tmp:
        for title, make, n in cases:
            a, b = make(n, random.Random(7))
            pa, pb, out = os.path.join(tmp, "a.txt"), os.path.join(tmp, "b.txt"), os.path.join(tmp, "out")
            with open(pa, "w") as f:
                f.writelines(a)
            with open(pb, "w") as f:
                f.writelines(b)
            size = (os.path.getsize(pa) + os.path.getsize(pb)) / 2**20
            programs = [("ours (bench_line_diff)", [ours, pa, pb]), ("diff -u", [diff, "-u", pa, pb]),
                        ("diff --minimal -u", [diff, "--minimal", "-u", pa, pb])]
            times = {name: [] for name, _ in programs}
            for _ in range(rounds):
                for name, argv in programs:
                    times[name].append(run(argv, out))
            rss, found = {}, {}
            for name, argv in programs:
                rss[name] = peak_rss_mib(argv, out, tmp)
                found[name] = counts(out)
            print(f"\n{title}: {n:,} lines, {size:.1f} MiB in both files")
            for name, _ in programs:
                first, rest = times[name][0], times[name][1:] or times[name]
                print(f"  {name:24} first {first:9.1f} ms   median {statistics.median(rest):9.1f} ms   "
                      f"peak RSS {rss[name]:7.1f} MiB   +{found[name][0]} -{found[name][1]}")
            mine = statistics.median(times[programs[0][0]][1:] or times[programs[0][0]])
            for name, _ in programs[1:]:
                other = statistics.median(times[name][1:] or times[name])
                print(f"  ours / {name:17} time {mine / other:5.2f}x   peak RSS {rss[programs[0][0]] / rss[name]:5.2f}x")


if __name__ == "__main__":
    main()
