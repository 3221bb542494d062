#!/usr/bin/env python3
"""The layering check on small trees: each case is one file with one include."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# (file, include, passes)
CASES = [
    ("app/app_state.h", "base/log.h", True),  # down
    ("app/app_state.cpp", "app/app_state.h", True),  # own module
    ("ai_brain/chat.cpp", "ai_brain/config/ai_brain_config.h", True),  # sub-module below its parent
    ("ai_brain/config/reader.cpp", "ai_brain/chat.h", False),  # sub-module reaching up to its parent
    ("base/log.cpp", "platform/process.h", False),  # up
    ("ipc/invoke.cpp", "secrets/cipher.h", False),  # a peer of the same level
    ("platform/webview/shell.cpp", "ipc/invoke.h", True),
    ("ipc/invoke.h", "platform/webview/shell.h", False),
    ("desktop/main.cpp", "tools/code/git.h", True),
    ("daemon/daemon.cpp", "net/ws/io_pool.h", True),
    ("daemon/daemon.cpp", "ipc/invoke.h", False),  # the daemon uses base, platform and net/ws only
    ("cli/cli.cpp", "net/http_client.h", False),
    ("tools/workspace/files.cpp", "tools/code/glob.h", False),
    ("app/app_state.cpp", "tests/support/temp_dir.h", False),  # the product never includes tests
    ("core/main.cpp", "base/log.h", False),  # a folder the plan does not name
    ("app/app_state.cpp", "gtest/gtest.h", True),  # a library header in quotes
]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=60)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for file, include, passes in CASES:
            with self.subTest(file=file, include=include), tempfile.TemporaryDirectory() as root:
                path = os.path.join(root, file)
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write(f'// a file\n#include <string>\n#include "{include}"\n')
                result = run_check(root)
                self.assertEqual(result.returncode, 0 if passes else 1, result.stdout)
                if not passes:
                    self.assertIn(f"{file}", result.stdout)
                    if not file.startswith("core/"):
                        self.assertIn(f"{file}:3:", result.stdout)  # names the line

    def test_tests_and_benchmarks_are_not_checked(self):
        with tempfile.TemporaryDirectory() as root:
            for file in ("tests/app/app_test.cpp", "bench/tools/bench.cpp"):
                os.makedirs(os.path.dirname(os.path.join(root, file)))
                with open(os.path.join(root, file), "w") as f:
                    f.write('#include "desktop/main.h"\n')
            self.assertEqual(run_check(root).returncode, 0)


if __name__ == "__main__":
    unittest.main()
