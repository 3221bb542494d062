"""A save never loses the file: a large write_file over a file, and the program ended while it runs."""
import os
import re
import signal
import sys
import time
import unittest

from window_support import Window

OLD = "".join(f"old line {i}\n" for i in range(2000))[:12000].encode()
NEW_SIZE = 300 << 20
FOLDER = os.path.join("VYR", "workspaces", "save")


class SaveTest(unittest.TestCase):
    def start_large_write(self, w):
        """Starts a write_file of NEW_SIZE bytes over big.txt from the page without waiting for it, and
        waits until its temporary file shows in the workspace folder (or, missed, until it has
        answered). Answers the folder."""
        folder = os.path.join(w.config_home, FOLDER)
        w.driver.execute(
            "window.__save = null;"
            "window.__VYR_IPC__.invoke('write_file',"
            "    {workspaceId: 'save', filePath: 'big.txt', content: 'n'.repeat(arguments[0])})"
            "  .then(r => { window.__save = r.size_bytes; }, e => { window.__save = 'failed: ' + e; });",
            NEW_SIZE)
        deadline = time.monotonic() + 600
        asked = time.monotonic()
        while os.listdir(folder) == ["big.txt"]:
            self.assertLess(time.monotonic(), deadline, "no temporary file came")
            if os.stat(os.path.join(folder, "big.txt")).st_size != len(OLD):
                break
            if time.monotonic() - asked > 0.5:
                asked = time.monotonic()
                answer = w.driver.execute("return window.__save")
                self.assertIsNone(answer, "the write answered before its temporary file was seen")
            time.sleep(0.005)
        return folder

    def assert_old_or_new(self, folder, old_only=False):
        with open(os.path.join(folder, "big.txt"), "rb") as f:
            held = f.read()
        print(f"  big.txt holds the {'old' if held == OLD else 'new'} content", file=sys.stderr)
        if held == OLD:
            return
        self.assertFalse(old_only, f"big.txt holds {len(held)} bytes, not the old content")
        self.assertEqual(len(held), NEW_SIZE, "big.txt holds neither the old content nor the new")
        self.assertEqual(held.count(b"n"), NEW_SIZE, "big.txt holds neither the old content nor the new")

    def test_an_end_during_a_large_save_leaves_the_old_file_or_the_new(self):
        """A stop signal or the closed window while the write is going: status 0, the file holds the
        old content or the new one byte for byte, and nothing else is left in the folder."""
        for how in ("SIGTERM", "SIGINT", "SIGHUP", "closed window"):
            with self.subTest(end=how):
                w = Window(files={os.path.join(FOLDER, "big.txt"): OLD.decode()},
                           signals="--default-signal=HUP,INT,TERM")
                try:
                    folder = self.start_large_write(w)
                    if how == "closed window":
                        w.driver.call("DELETE", "/window")
                    else:
                        [program] = w.program_pids()
                        os.kill(program, getattr(signal, how))
                    self.assertEqual(w.status(timeout=60), 0, w.log())
                    self.assert_old_or_new(folder)
                    self.assertEqual(os.listdir(folder), ["big.txt"])
                finally:
                    w.close()

    def test_a_kill_during_a_large_save_leaves_the_old_file(self):
        """SIGKILL while the write is going: the old content whole; at most the temporary file beside it."""
        w = Window(files={os.path.join(FOLDER, "big.txt"): OLD.decode()})
        try:
            folder = self.start_large_write(w)
            w.kill_program()
            self.assertIsNotNone(w.status(), w.log())
            self.assert_old_or_new(folder, old_only=True)
            others = [name for name in os.listdir(folder) if name != "big.txt"]
            self.assertTrue(all(re.fullmatch(r"\.big\.txt\.[0-9a-f]{8}", name) for name in others), others)
        finally:
            w.close()
