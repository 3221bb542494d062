#!/usr/bin/env python3
"""Cost of a large text argument through the page's bridge, in a real vyr_desktop window.

The page builds two texts of TEXT_MB megabytes together (lines of ASCII, or lines with accented and
CJK letters, which WebKit holds as two bytes a character) and calls compute_diff_command with them
and contextLines -1, a call refused for its last argument: the texts travel the whole way (the
bridge's message, the script message to the program, the conversion to UTF-8, the parse on the
worker, the two string arguments taken) and no diff runs. Each call is timed in the page, from
invoke to the rejection, beside the same call with texts of one line (the fixed cost of a call).

Where the time goes: WebKit's own share, the same texts in the bridge's parts, posted straight to the
message handler in a message the program refuses before it converts a string (so: the page's
message, its copy between the processes, its JS value in the program); the page's own
JSON.stringify of the same arguments, timed apart (what the bridge avoids); and the CPU
time of each side over the batch of calls (from /proc, in clock ticks): the web process (the
bridge's script and WebKit's message on its side), the program's main thread (WebKit's message on
this side and the conversion of the strings) and its other threads (the parse and the argument
reading on a worker). Last, the way back: read_file of a TEXT_MB megabyte text file, a large answer
from the program to the page.

    bench_bridge.py VYR_DESKTOP [RUNS [OTHER_VYR_DESKTOP...]]     (under an X server: DISPLAY must be set)
"""
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_window import Program, children_of  # noqa: E402

TEXT_MB = 6
TICK = os.sysconf("SC_CLK_TCK")

# Builds window.__bench = {big, small} for one kind of text: two texts of about TEXT_MB MB in all
# (UTF-8 bytes), the second with every 100th line changed.
BUILD = """
const kind = arguments[0], total = arguments[1];
const word = kind === 'wide' ? 'é日本' : 'abc';
const lines = [];
let bytes = 0;
for (let i = 0; bytes < total / 2; i++) {
  const line = 'line ' + i + ' of the text ' + word + ' ' + word + ' ' + word + '\\n';
  lines.push(line);
  bytes += new TextEncoder().encode(line).length;
}
const original = lines.join('');
const modified = lines.map((l, i) => i % 100 === 7 ? 'changed ' + l : l).join('');
// A call's texts are new strings each time, as a user's would be: WebKit keeps what it learnt of a
// string it carried before (its hash).
window.__fresh = (i) => {
  const args = {original: original + i, modified: modified + i, contextLines: -1};
  if (args.original.charCodeAt(1) + args.modified.charCodeAt(1) < 0) return null;  // made flat here
  return args;
};
window.__bench = {
  big: {original, modified, contextLines: -1},
  small: {original: 'a\\n', modified: 'b\\n', contextLines: -1},
  bytes: new TextEncoder().encode(original).length + new TextEncoder().encode(modified).length,
};
return window.__bench.bytes;
"""

# Calls compute_diff_command runs times with the named arguments; answers each call's milliseconds.
CALLS = """
const done = arguments[arguments.length - 1];
const which = arguments[0], runs = arguments[1];
(async () => {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const args = which === 'big' ? window.__fresh(i) : window.__bench.small;
    const t0 = performance.now();
    let error = null;
    try { await window.__VYR_IPC__.invoke('compute_diff_command', args); } catch (e) { error = String(e); }
    times.push(performance.now() - t0);
    if (!error || !error.startsWith('invalid args `contextLines`')) { done({err: String(error).slice(0, 200)}); return; }
  }
  done({ok: times});
})();
"""

# WebKit's own share: the same two texts, in the parts the bridge makes (PART UTF-16 units, cut
# between characters), posted straight to the script message handler with a cmd that is not a
# string, which the program refuses before it converts any string (the answer is "Invalid IPC
# call"); answers each post's milliseconds.
RAW = """
const done = arguments[arguments.length - 1];
const runs = arguments[0];
const PART = 0x100000;
const parts = (text) => {
  const out = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(at + PART, text.length);
    if (end < text.length && (text.charCodeAt(end) & 0xFC00) === 0xDC00) end--;
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
};
(async () => {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const big = window.__fresh(i);
    const t0 = performance.now();
    const message = {cmd: 0, key: '', body: '', strings: [parts(big.original), parts(big.modified)],
                     mark: 'vyr-string-bench-'};
    const reply = await window.webkit.messageHandlers.vyrIpc.postMessage(message);
    times.push(performance.now() - t0);
    if (typeof reply !== 'string' || !reply.includes('Invalid IPC call')) { done({err: String(reply)}); return; }
  }
  done({ok: times});
})();
"""

# read_file of the workspace file big.txt, runs times: a large answer's way back (the program's
# check and cut of the answer's text, WebKit's reply, the page's parse); answers each call's
# milliseconds.
ANSWER = """
const done = arguments[arguments.length - 1];
const runs = arguments[0], size = arguments[1];
(async () => {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const answer = await window.__VYR_IPC__.invoke('read_file', {workspaceId: 'bench', filePath: 'big.txt'})
      .catch(e => ({error: String(e)}));
    times.push(performance.now() - t0);
    if (answer.size_bytes !== size) { done({err: JSON.stringify(answer).slice(0, 200)}); return; }
  }
  done({ok: times});
})();
"""

# The page's JSON.stringify of the large arguments, runs times: what carrying the texts inside the
# JSON text would cost the page alone (the bridge keeps long strings out of it).
STRINGIFY = """
const runs = arguments[0];
const times = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  const text = JSON.stringify(window.__bench.big);
  times.push(performance.now() - t0);
  if (text.length < 10) return null;
}
return times;
"""


def ticks_of(stat_path):
    with open(stat_path) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def web_process(pid):
    for child in children_of().get(pid, []):
        with open(f"/proc/{child}/comm") as f:
            if f.read().startswith("WebKitWebProc"):
                return child
    raise RuntimeError("no web process below the program")


def cpu_ticks(pid, web):
    """(web process, program's main thread, program's other threads) in clock ticks so far."""
    main = ticks_of(f"/proc/{pid}/task/{pid}/stat")
    others = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) != pid:
            try:
                others += ticks_of(f"/proc/{pid}/task/{tid}/stat")
            except OSError:
                pass  # a thread that ended meanwhile
    return ticks_of(f"/proc/{web}/stat"), main, others


def timed_batch(p, web, runs, script, *args):
    """The page's milliseconds per call and the CPU milliseconds per call of each side."""
    before = cpu_ticks(p.pid, web)
    answer = p.driver.execute_async(script, *args)
    after = cpu_ticks(p.pid, web)
    if "ok" not in answer:
        raise RuntimeError(f"the calls answered {answer}")
    return statistics.median(answer["ok"]), answer["ok"], [(a - b) * 1000 / TICK / runs for a, b in zip(after, before)]


def cpu_text(cpu):
    return f"web process {cpu[0]:5.1f}, program's main thread {cpu[1]:5.1f}, its other threads {cpu[2]:5.1f} ms"


def measure(p, web, kind, runs):
    size = p.driver.execute(BUILD, kind, TEXT_MB * 1_000_000)
    mb = size / 1_000_000
    first = None
    for which in ("small", "big"):  # one call each first: the first large one is reported apart
        first = p.driver.execute_async(CALLS, which, 1)
        if "ok" not in first:
            raise RuntimeError(f"the call answered {first}")
    call, calls, call_cpu = timed_batch(p, web, runs, CALLS, "big", runs)
    fixed, _, _ = timed_batch(p, web, runs, CALLS, "small", runs)
    webkit, _, webkit_cpu = timed_batch(p, web, runs, RAW, runs)
    stringify = p.driver.execute(STRINGIFY, runs)
    print(f"{kind:6} {mb:5.2f} MB: call {call:6.1f} ms (first {first['ok'][0]:6.1f}, min {min(calls):6.1f}, "
          f"max {max(calls):6.1f}), {(call - fixed) / mb:5.2f} ms per MB (a one-line call {fixed:4.1f} ms); "
          f"CPU per call: {cpu_text(call_cpu)}", flush=True)
    print(f"{'':6} WebKit's message alone {webkit:6.1f} ms, {(webkit - fixed) / mb:5.2f} ms per MB; CPU per call: "
          f"{cpu_text(webkit_cpu)}", flush=True)
    ours = [a - b for a, b in zip(call_cpu, webkit_cpu)]
    print(f"{'':6} the rest (the bridge's script, the strings' conversion to UTF-8, the copy, the parse) "
          f"{call - webkit:6.1f} ms, {(call - webkit) / mb:5.2f} ms per MB; CPU per call: {cpu_text(ours)}; "
          f"a JSON.stringify of the texts in the page {statistics.median(stringify):5.1f} ms", flush=True)


def measure_answer(p, web, runs):
    """read_file of a file of TEXT_MB megabytes of text lines."""
    os.makedirs(p.workspace, exist_ok=True)
    line = b"line of the text of a file read back through the bridge\n"
    data = line * (TEXT_MB * 1_000_000 // len(line))
    with open(os.path.join(p.workspace, "big.txt"), "wb") as f:
        f.write(data)
    first = p.driver.execute_async(ANSWER, 1, len(data))
    if "ok" not in first:
        raise RuntimeError(f"read_file answered {first}")
    median, times, cpu = timed_batch(p, web, runs, ANSWER, runs, len(data))
    mb = len(data) / 1_000_000
    print(f"answer {mb:5.2f} MB: read_file {median:6.1f} ms (first {first['ok'][0]:6.1f}, min {min(times):6.1f}, "
          f"max {max(times):6.1f}), {median / mb:5.2f} ms per MB; CPU per call: {cpu_text(cpu)}", flush=True)


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    others = sys.argv[3:]  # other builds of vyr_desktop, measured after it in the same run
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])}; {runs} calls each; medians", flush=True)
    for path in [program, *others]:
        if others:
            print(path, flush=True)
        with tempfile.TemporaryDirectory() as folder:
            p = Program(path, folder)
            try:
                web = web_process(p.pid)
                for kind in ("ascii", "wide"):
                    measure(p, web, kind, runs)
                measure_answer(p, web, runs)
            finally:
                p.quit()


if __name__ == "__main__":
    main()
