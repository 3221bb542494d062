"""How the program ends: the window closed, a stop signal, a kill; and what it started ends with it."""
import os
import re
import signal
import time
import unittest

from window_support import BANNER, SETUP_LINE, Window, ended, kill_all, start_snippet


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
