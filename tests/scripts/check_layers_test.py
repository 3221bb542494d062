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
    ("ai_brain/chat.cpp", "ai_config/ai_brain_config.h", True),  # sub-module below its parent
    ("ai_config/reader.cpp", "ai_brain/chat.h", False),  # sub-module reaching up to its parent
    ("base/log.cpp", "platform/process.h", False),  # up
    ("ipc/invoke.cpp", "secrets/cipher.h", False),  # a peer of the same level
    ("window/shell.cpp", "ipc/invoke.h", True),
    ("ipc/invoke.h", "window/shell.h", False),
    ("desktop/main.cpp", "tools/code/git.h", True),
    ("daemon/daemon.cpp", "net/ws/io_pool.h", True),
    ("daemon/daemon.cpp", "ipc/invoke.h", False),  # the daemon uses base, platform and net/ws only
    ("cli/cli.cpp", "net/http_client.h", False),
    ("tools/workspace/files.cpp", "tools/code/glob.h", False),
    ("app/app_state.cpp", "tests/support/temp_dir.h", False),  # the product never includes tests
    ("core/main.cpp", "base/log.h", False),  # a folder the plan does not name
    ("app/app_state.cpp", "gtest/gtest.h", True),  # a library header in quotes
    ("connectors/erp/erp_schema.cpp", "connectors/oracle/query_runner.h", True),  # ERP is built on Oracle
    ("connectors/oracle/query_runner.cpp", "connectors/erp/erp_schema.h", False),
    ("connectors/browser/browser_session.cpp", "connectors/oracle/query_runner.h", False),  # peers
    ("services/cloud/cloud.cpp", "services/telemetry/telemetry_store.h", False),  # each service its own module
    ("services/updater/updater.cpp", "connectors/oracle/query_runner.h", False),
    ("connectors/helper.cpp", "base/log.h", False),  # connectors/ is a family, not a module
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
                    if "is not in the floor plan" not in result.stdout:
                        self.assertIn(f"{file}:3:", result.stdout)  # names the line

    def test_tests_and_benchmarks_are_not_checked(self):
        with tempfile.TemporaryDirectory() as root:
            for file in ("tests/app/app_test.cpp", "bench/tools/bench.cpp"):
                os.makedirs(os.path.dirname(os.path.join(root, file)))
                with open(os.path.join(root, file), "w") as f:
                    f.write('#include "desktop/main.h"\n')
            self.assertEqual(run_check(root).returncode, 0)


    def test_a_git_work_tree_is_read_from_what_git_tracks(self):
        # A build folder of any name holds generated headers that no plan names; untracked, it is
        # never read. A tracked file that breaks the plan still fails.
        with tempfile.TemporaryDirectory() as root:
            def write(rel, text):
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)

            def git(*args):
                subprocess.run(["git", "-C", root, *args], check=True, capture_output=True, timeout=60)

            write("base/log.h", "// a header\n")
            write("out-of-tree/generated/base/version.h", '#include "desktop/main.h"\n')
            git("init", "-q")
            git("add", "base/log.h")
            self.assertEqual(run_check(root).returncode, 0)
            write("base/log.cpp", '#include "platform/process.h"\n')
            git("add", "base/log.cpp")
            result = run_check(root)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("base/log.cpp:1:", result.stdout)


if __name__ == "__main__":
    unittest.main()
