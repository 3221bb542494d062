"""Calls answered long after they were made."""
import http.server
import json
import os
import threading
import time
import unittest

from window_support import Window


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
    test ends. `asked` is set once it has been asked for."""

    def __init__(self):
        done = self.done = threading.Event()
        asked = self.asked = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.set()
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
