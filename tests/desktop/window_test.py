"""vyr_desktop's real window under Xvfb, driven through WebKitWebDriver.

Run by CTest inside xvfb-run. Arguments: the program's path and a folder for artifacts (the window's
screenshot is written there as window.png).
"""
import http.server
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver import CONTROL_KEY, ELEMENT_KEY, RELEASE_KEYS, Driver, png_box  # noqa: E402

PROGRAM = None
ARTIFACTS = None
TITLE = "VYR AI Consultant \u2014 Oracle ERP Halden"
BANNER = "  INFO vyr_desktop: \U0001F680 VYR Desktop v3.0.0 starting..."
SETUP_LINE = "  INFO vyr_desktop: \u2705 VYR Desktop initialized successfully"


class Window:
    """One run of the program under WebDriver, with its own config folder, its output captured and
    its exit status recorded (a wrapper runs it as a child, so the status is not lost to the driver).
    `files` maps paths beneath the config folder to texts written there before the program starts;
    `signals`, options of env(1) that set the program's signals at start (`--default-signal=TERM`)."""

    def __init__(self, files=None, signals=None):
        self.dir = tempfile.TemporaryDirectory()
        self.config_home = os.path.join(self.dir.name, "config")
        for relative, text in (files or {}).items():
            path = os.path.join(self.config_home, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        self.log_path = os.path.join(self.dir.name, "out.log")
        self.status_path = os.path.join(self.dir.name, "status")
        self.wrapper_pid_path = os.path.join(self.dir.name, "wrapper.pid")
        wrapper = os.path.join(self.dir.name, "run")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >"$VYR_TEST_WRAPPER_PID"\n'
                    f'{"env " + signals + " " if signals else ""}'
                    '"$VYR_TEST_PROGRAM" >>"$VYR_TEST_LOG" 2>&1\necho $? >"$VYR_TEST_STATUS"\n')
        os.chmod(wrapper, stat.S_IRWXU)
        env = dict(os.environ)
        env.update({"VYR_TEST_PROGRAM": PROGRAM, "VYR_TEST_LOG": self.log_path, "VYR_TEST_STATUS": self.status_path,
                    "VYR_TEST_WRAPPER_PID": self.wrapper_pid_path,
                    "XDG_CONFIG_HOME": self.config_home, "NO_COLOR": "1", "NO_AT_BRIDGE": "1"})
        self.driver = Driver(wrapper, env=env)
        self.driver.wait_for("return document.body && document.body.innerText.includes('Capabilities (')")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def status(self, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.status_path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def program_pids(self):
        """The pids of the wrapper's children: the program while it runs."""
        try:
            with open(self.wrapper_pid_path) as f:
                wrapper = int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return []
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid == wrapper:
                    pids.append(int(name))
            except (FileNotFoundError, ProcessLookupError, ValueError, IndexError, NotADirectoryError):
                pass
        return pids

    def kill_program(self):
        """Kills the program should it outlive the driver."""
        for pid in self.program_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        """Ends the session and waits until the program and its wrapper have ended (the status file
        is the wrapper's last write) before the folder they write into is removed."""
        self.driver.quit()
        if self.status(timeout=30) is None and os.path.exists(self.wrapper_pid_path):
            self.kill_program()
            self.status(timeout=30)
        self.dir.cleanup()


def x_window_id():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        if TITLE in line:
            return line.split()[0]
    return None


def rgb(css):
    """(r, g, b) of a computed colour "rgb(r, g, b)"."""
    return tuple(int(v) for v in re.fullmatch(r"rgb\((\d+), (\d+), (\d+)\)", css).groups())


def contrast(a, b):
    """The contrast ratio of two (r, g, b) colours, from 1 to 21."""
    def luminance(colour):
        c = [v / 255 for v in colour]
        c = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
    high, low = sorted((luminance(a), luminance(b)), reverse=True)
    return (high + 0.05) / (low + 0.05)


# One provider, so that the Settings tab shows all three of its drop-downs.
AI_CONFIG = {
    "providers": [{"name": "main", "provider": "openai", "api_base": "https://api.openai.com/v1", "api_key": "",
                   "model": "gpt-4o", "max_tokens": 4096, "temperature": 0.7, "timeout_secs": 30}],
    "active": "main", "fallback_chain": [], "system_prompt": "You are VYR.", "max_iterations": 50,
    "auto_approve": False,
}


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = Window(files={"VYR/ai_config.json": json.dumps(AI_CONFIG)})
        cls.d = cls.w.driver

    def open_tab(self, title):
        self.d.execute("[...document.querySelectorAll('nav.tabs button')].find(b => b.title === arguments[0]).click();",
                       title)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def test_get_capabilities_answers_its_keys_in_order(self):
        r = self.d.execute_async(
            "const done = arguments[0];"
            "window.__VYR_IPC__.invoke('get_capabilities').then(v => done(Object.keys(v)), e => done({err: e}));")
        self.assertEqual(r, ["sandbox", "terminal", "git", "docker", "browser", "oracle", "cloud", "runtimes"])

    def test_errors_reach_the_page_as_bare_strings(self):
        cases = [
            ("update_config", {}, "invalid args `updates` for command `update_config`: "
                                  "command update_config missing required key updates"),
            ("compute_diff", {}, "Command compute_diff not found"),
            ("plugin:fs|read_text_file", {"path": "/etc/passwd"}, "Command plugin:fs|read_text_file not found"),
        ]
        for cmd, args, text in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.d.invoke(cmd, args), {"err": text, "type": "string"})

    def test_a_bytes_payload_reaches_the_dispatcher(self):
        r = self.d.execute_async(
            "const done = arguments[0];"
            "window.__VYR_IPC__.invoke('update_config', new Uint8Array([1, 2, 3]))"
            ".then(v => done({ok: v}), e => done({err: e}));")
        self.assertEqual(r, {"err": "invalid args `updates` for command `update_config`: command update_config "
                                    "expected a value for key updates but the IPC call used a bytes payload"})

    def test_a_forged_invoke_key_runs_nothing(self):
        before = self.w.log()
        r = self.d.execute_async(
            "const done = arguments[0];"
            "fetch('vyr://localhost/__ipc/update_config', {method: 'POST', headers: {'Content-Type': 'application/json',"
            "  'X-VYR-Invoke-Key': 'ab'.repeat(32)}, body: JSON.stringify({updates: {sandbox_enabled: false}})})"
            ".then(r => r.json().then(v => done([r.status, v])), e => done('failed: ' + e));")
        self.assertEqual(r, [400, "Invalid IPC invoke key"])
        config = self.d.invoke("get_config")["ok"]
        self.assertIs(config["sandbox_enabled"], True)
        time.sleep(0.2)
        added = self.w.log()[len(before):]
        self.assertNotIn("Config updated", added)
        errors = [line for line in added.splitlines() if " ERROR " in line]
        self.assertEqual(len(errors), 1, added)
        self.assertNotRegex(added, "[0-9a-fA-F]{64}")

    def test_a_64_mib_text_goes_there_and_back_equal(self):
        """write_file of a 64 MiB text of one-, two-, three- and four-byte characters, then read_file:
        the file holds the text's UTF-8 and the answer's content equals the text."""
        line = "line \u00e9\u65e5\U0001F600 \"quoted\" \\ tab\t end\n"
        count = (64 << 20) // len(line.encode())
        # Started in the page and waited for there: the sanitized build under load takes longer than
        # one script may run.
        self.d.execute(
            "const text = arguments[0].repeat(arguments[1]);"
            "window.__round_trip = null;"
            "(async () => {"
            "  const written = await window.__VYR_IPC__.invoke('write_file',"
            "    {workspaceId: 'big', filePath: 'big.txt', content: text});"
            "  const read = await window.__VYR_IPC__.invoke('read_file', {workspaceId: 'big', filePath: 'big.txt'});"
            "  window.__round_trip = [written.size_bytes, read.size_bytes, read.content === text];"
            "})().catch(e => { window.__round_trip = 'failed: ' + e; });",
            line, count)
        r = self.d.wait_for("return window.__round_trip", timeout=600)
        size = len(line.encode()) * count
        self.assertEqual(r, [size, size, True])
        with open(os.path.join(self.w.config_home, "VYR", "workspaces", "big", "big.txt"), "rb") as f:
            self.assertEqual(f.read(), line.encode() * count)

    def test_the_bridge_keeps_its_key_out_of_sight(self):
        r = self.d.execute(
            "const b = window.__VYR_IPC__;"
            "return [String(b.invoke), String(b.listen), String(b.__emit), Object.isFrozen(b),"
            "        delete window.__VYR_IPC__];")
        text = " ".join(str(x) for x in r[:3])
        self.assertNotRegex(text, "[0-9a-f]{64}")
        self.assertEqual(r[3:], [True, False])

    def test_navigation_away_and_new_windows_are_refused(self):
        self.d.execute("location.href = 'https://example.com/';")
        time.sleep(1)
        self.assertEqual(self.d.call("GET", "/url"), "vyr://localhost/")
        self.assertIsNone(self.d.execute("return window.open('https://example.com/');"))
        self.assertEqual(len(self.d.call("GET", "/window/handles")), 1)

    def test_window_title_size_and_minimum(self):
        wid = x_window_id()
        self.assertIsNotNone(wid)
        name = subprocess.run(["xprop", "-id", wid, "_NET_WM_NAME"], capture_output=True, text=True).stdout
        self.assertEqual(name.strip(), f'_NET_WM_NAME(UTF8_STRING) = "{TITLE}"')
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        size = (int(re.search(r"Width: (\d+)", info)[1]), int(re.search(r"Height: (\d+)", info)[1]))
        self.assertEqual(size, (1400, 900))
        rect = self.d.call("POST", "/window/rect", {"width": 800, "height": 500})
        self.assertGreaterEqual(rect["width"], 900)
        self.assertGreaterEqual(rect["height"], 600)
        self.d.call("POST", "/window/rect", {"width": 1400, "height": 900})

    def test_screenshot_of_the_window(self):
        # Leave the chat panel and the capabilities bar as a user first sees them.
        png = self.d.screenshot_png()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "window.png"), "wb") as f:
            f.write(png)

    def test_settings_drop_downs_are_drawn_in_the_theme_colours(self):
        self.open_tab("Settings")
        try:
            self.d.wait_for("return document.querySelector('.status-box')?.textContent === 'Config loaded'")
            self.d.execute("[...document.querySelectorAll('.provider-card button')]"
                           ".find(b => b.textContent === 'Edit').click();")
            self.d.wait_for("return document.querySelectorAll('.settings select').length === 3")
            look = ("const c = getComputedStyle(arguments[0]);"
                    "return [c.backgroundColor, c.color, c.borderTopColor];")
            field = self.d.execute(look, {ELEMENT_KEY: self.d.find(".editor-box input.field")})
            selects = self.d.execute("return [...document.querySelectorAll('.settings select')];")
            for i, select in enumerate(selects):
                with self.subTest(select=i):
                    colours = self.d.execute(look, select)
                    self.assertEqual(colours, field)
                    background, text = rgb(colours[0]), rgb(colours[1])
                    self.assertGreaterEqual(contrast(text, background), 4.5)
                    # What is drawn: the toolkit's own look would paint the box in its light colours.
                    box = self.d.execute(
                        "arguments[0].scrollIntoView({block: 'center'});"
                        "const r = arguments[0].getBoundingClientRect(), s = devicePixelRatio;"
                        "return [r.left, r.top, r.width, r.height].map(v => Math.round(v * s));", select)
                    pixels = png_box(self.d.screenshot_png(), *box)
                    drawn = Counter(px for row in pixels for px in row).most_common(1)[0][0]
                    self.assertEqual(drawn, background)
        finally:
            self.open_tab("Chat")

    def test_the_editor_never_writes_over_a_file_it_could_not_read(self):
        folder = os.path.join(self.w.config_home, "VYR", "workspaces", "default")
        os.makedirs(folder, exist_ok=True)
        blob = bytes(range(256)) * 140  # 35 KB that is not UTF-8 text
        with open(os.path.join(folder, "blob.bin"), "wb") as f:
            f.write(blob)
        with open(os.path.join(folder, "notes.md"), "w") as f:
            f.write("hello\n")
        row = "[...document.querySelectorAll('.file-row')].find(r => r.textContent.includes(arguments[0]))"
        state = ("const t = document.querySelector('textarea.editor');"
                 "return [t.value, t.readOnly, document.querySelector('.files-editor .toolbar button').disabled,"
                 "        document.querySelector('.statusbar-text').textContent];")
        self.open_tab("Files")
        try:
            self.d.wait_for(f"return !!{row};", "blob.bin")
            self.d.execute(f"{row}.click();", "blob.bin")
            self.d.wait_for("return document.querySelector('.statusbar-text').textContent.startsWith('Error reading file: ')")
            failed = self.d.execute(state)
            self.assertEqual(failed[:3], ["", True, True])
            self.d.send_keys(self.d.find("textarea.editor"), "oops" + CONTROL_KEY + "s" + RELEASE_KEYS)
            self.assertEqual(self.d.execute(state), failed)

            # A read that succeeds gives the editor back; any write the keys sent went out before it.
            self.d.execute(f"{row}.click();", "notes.md")
            self.d.wait_for("return document.querySelector('textarea.editor').value === 'hello\\n'")
            self.assertEqual(self.d.execute(state), ["hello\n", False, True, "notes.md"])
            with open(os.path.join(folder, "blob.bin"), "rb") as f:
                self.assertEqual(f.read(), blob)
        finally:
            self.open_tab("Chat")


# Starts one call in the page: a snippet that sleeps arguments[1] seconds and then prints its tag, or
# (arguments[1] a URL) browser_navigate to that address. Its answer, or the rejection's text, is
# written by the page through write_file to long/<tag>.json, so that the test learns of it without
# asking the page anything while the call runs.
LONG_CALL = """
const tag = arguments[0], what = arguments[1];
const report = (answer) => window.__VYR_IPC__.invoke('write_file',
  {workspaceId: 'long', filePath: tag + '.json', content: JSON.stringify(answer)});
const call = typeof what === 'number'
  ? window.__VYR_IPC__.invoke('execute_code', {code: 'sleep ' + what + '; echo ' + tag, language: 'bash',
                                               workspaceId: 'long', timeoutMs: 120000})
      .then(r => ({status: r.status, stdout: r.stdout, exit_code: r.exit_code}))
  : window.__VYR_IPC__.invoke('browser_navigate', {url: what})
      .then(r => ({success: r.success, error: String(r.error).split('\\n')[0]}));
call.then(report, e => report({err: String(e)}));
"""

# A small call every second until window.__small_stop; window.__small counts the right answers and
# keeps the first wrong one.
SMALL_CALLS = """
window.__small = {right: 0, wrong: null};
window.__small_stop = false;
(async () => {
  while (!window.__small_stop) {
    try {
      const config = await window.__VYR_IPC__.invoke('get_config');
      if (config && config.sandbox_enabled === true) window.__small.right++;
      else window.__small.wrong = window.__small.wrong || JSON.stringify(config);
    } catch (e) {
      window.__small.wrong = window.__small.wrong || String(e);
    }
    await new Promise(r => setTimeout(r, 1000));
  }
})();
"""


class HangingPage:
    """A local page that sends its headers and a first piece of its body, then nothing until the
    test ends."""

    def __init__(self):
        done = self.done = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.write(b"<html><body>")
                self.wfile.flush()
                done.wait(300)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()
        self.url = f"http://localhost:{self.server.server_address[1]}/"

    def close(self):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class LongCallTest(unittest.TestCase):
    def reported(self, w, tag, timeout=120):
        """The answer the page wrote for `tag`, waited for on disk; None once the program has ended."""
        path = os.path.join(w.config_home, "VYR", "workspaces", "long", tag + ".json")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if w.status(timeout=0) is not None:
                return None
            try:
                with open(path) as f:
                    return json.load(f)
            except (FileNotFoundError, json.JSONDecodeError):
                time.sleep(0.2)
        raise TimeoutError(tag)

    def check(self, w, tag, expected):
        """The answer of `tag` is `expected`, or (None) the snippet's success printing the tag."""
        answer = self.reported(w, tag)
        self.assertIsNotNone(answer, f"the program ended before {tag} was answered:\n{w.log()}")
        self.assertEqual(answer, expected or {"status": "success", "stdout": tag + "\n", "exit_code": 0}, tag)

    def test_calls_answered_long_after_they_were_made_leave_the_window_alive(self):
        """Calls answered after about 15, 30 and 40 s, past the 10 s after which WebKit lets go of
        the script values of a page that sent it nothing: a snippet and then a page that never loads,
        one after the other with nothing in between; then a snippet of 40 s and the page together,
        with a small call every second beside them; three rounds. Each answer is right and the
        program lives on. Nothing asks the page anything while the calls run alone."""
        page = HangingPage()
        w = Window()
        timed_out = {"success": False, "error": "page.goto: Timeout 30000ms exceeded."}
        try:
            for round_ in range(3):
                # Alone, one after the other.
                for tag, what, expected in ((f"r{round_}alone15", 15, None), (f"r{round_}page", page.url, timed_out)):
                    w.driver.execute(LONG_CALL, tag, what)
                    self.check(w, tag, expected)
                # Together, with a small call every second beside them.
                w.driver.execute(SMALL_CALLS)
                calls = ((f"r{round_}beside40", 40, None), (f"r{round_}pagebeside", page.url, timed_out))
                for tag, what, _ in calls:
                    w.driver.execute(LONG_CALL, tag, what)
                for tag, _, expected in calls:
                    self.check(w, tag, expected)
                small = w.driver.execute("window.__small_stop = true; return window.__small;")
                self.assertIsNone(small["wrong"], round_)
                self.assertGreaterEqual(small["right"], 20, round_)
            self.assertEqual(w.driver.invoke("get_config")["ok"]["sandbox_enabled"], True)
            self.assertIsNone(w.status(timeout=0), w.log())
        finally:
            w.close()
            page.close()


class ExitTest(unittest.TestCase):
    def test_closing_the_window_exits_0_after_one_setup_line(self):
        w = Window()
        try:
            w.driver.call("DELETE", "/window")
            self.assertEqual(w.status(), 0, w.log())
            lines = [line[27:] for line in w.log().splitlines() if line[:4].isdigit()]
            self.assertEqual(lines[:2], [BANNER, SETUP_LINE], w.log())
            self.assertEqual(lines.count(SETUP_LINE), 1, w.log())
        finally:
            w.close()

    def test_no_snippet_outlives_the_program(self):
        """A looping snippet started from the page ends with the program, long before its own
        time-out: when the window closes (with what the snippet started), and when the program is
        killed."""
        for orderly in (True, False):
            with self.subTest(orderly=orderly):
                w = Window()
                pids = {}
                try:
                    start_snippet(w, {"background": "sleep 300"}, "while :; do :; done", pids)
                    if orderly:
                        w.driver.call("DELETE", "/window")
                        self.assertEqual(w.status(), 0, w.log())
                    else:
                        w.kill_program()
                        self.assertIsNotNone(w.status(), w.log())
                    self.assertTrue(ended(pids["snippet"], 20), "snippet still running")
                    if orderly:
                        self.assertTrue(ended(pids["background"], 20), "background still running")
                finally:
                    # Nothing ends the background after a kill of the program; nor what a failure left.
                    kill_all(pids)
                    w.close()

    def test_a_stop_signal_ends_the_program_as_closing_the_window_does(self):
        """SIGTERM, SIGINT and SIGHUP close the window: exit status 0, and within 5 s the snippet has
        ended with what it started in the background, plain, busy or under nohup. What it started in
        a session of its own stays, as when the window is closed."""
        background = {"sleep": "sleep 99", "busy": "while :; do :; done", "nohup": "nohup sleep 99",
                      "setsid": "setsid sleep 99"}
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                # Whatever the test was started with, the program starts with these at their defaults.
                w = Window(signals="--default-signal=HUP,INT,TERM")
                pids = {}
                try:
                    start_snippet(w, background, "wait", pids)
                    [program] = w.program_pids()
                    os.kill(program, sig)
                    deadline = time.monotonic() + 5
                    for name in ("snippet", "sleep", "busy", "nohup"):
                        self.assertTrue(ended(pids[name], max(0.0, deadline - time.monotonic())),
                                        f"{name} still running\n{w.log()}")
                    self.assertEqual(w.status(), 0, w.log())
                    self.assertFalse(ended(pids["setsid"], 0), "the child in a session of its own ended")
                finally:
                    kill_all(pids)
                    w.close()

    def test_a_signal_ignored_at_start_stays_ignored(self):
        """Started under nohup, the program leaves SIGHUP ignored and goes on."""
        w = Window(signals="--ignore-signal=HUP")
        try:
            [program] = w.program_pids()
            with open(f"/proc/{program}/status") as f:
                ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", f.read(), re.M)[1], 16)
            self.assertTrue(ignored & (1 << (signal.SIGHUP - 1)))
            os.kill(program, signal.SIGHUP)
            self.assertIn("ok", w.driver.invoke("get_capabilities"))
            w.driver.call("DELETE", "/window")
            self.assertEqual(w.status(), 0, w.log())
        finally:
            w.close()


def start_snippet(w, background, last, pids):
    """Runs from the page a Bash snippet that starts each command of `background` (by name) with `&`,
    then runs `last`. Fills `pids` with the pid of each, and the snippet's own as "snippet", as each
    is known (so that a caller can end those that started should a later one not come)."""
    folder = os.path.join(w.dir.name, "pids")
    os.mkdir(folder)
    starts = [(name, f"{command} & echo $!") for name, command in background.items()] + [("snippet", "echo $$")]
    # Each pid is written whole before its file appears.
    code = "".join(f"{pid} > '{folder}/{name}.tmp'; mv '{folder}/{name}.tmp' '{folder}/{name}'; "
                   for name, pid in starts)
    w.driver.execute("window.__VYR_IPC__.invoke('execute_code', arguments[0]).catch(() => {});",
                     {"code": code + last, "language": "bash", "workspaceId": "w", "timeoutMs": 120000})
    for name, _ in starts:
        pids[name] = wait_for_pid(os.path.join(folder, name))


def kill_all(pids):
    """Kills each of `pids` that still runs and waits for it to end."""
    for pid in pids.values():
        if not ended(pid, 0):
            os.kill(pid, signal.SIGKILL)
            ended(pid, 30)


def wait_for_pid(path, timeout=30):
    """The pid written to `path`, once the file is there."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.05)
    with open(path) as f:
        return int(f.read())


def ended(pid, timeout):
    """True once `pid` has gone or is a zombie; False when it still runs after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


if __name__ == "__main__":
    # Arguments: the program, the artifacts folder, then the tests to run (all when none is named).
    PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
