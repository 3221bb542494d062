"""What the tests of vyr_desktop's real window share: one run of the program under WebDriver, and
watching the processes it starts.

The tests run under Xvfb, driven through WebKitWebDriver; window_test.py names the program and the
artifacts folder (kept here as PROGRAM and ARTIFACTS) and the test classes to run.
"""
import os
import signal
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver import Driver  # noqa: E402

PROGRAM = None
ARTIFACTS = None
TITLE = "VYR AI Consultant \u2014 Oracle ERP Halden"
BANNER = "  INFO vyr_desktop: \U0001F680 VYR Desktop v3.0.0 starting..."
SETUP_LINE = "  INFO vyr_desktop: \u2705 VYR Desktop initialized successfully"


class Window:
    """One run of the program under WebDriver, with its own config folder, its output captured and
    its exit status recorded (a wrapper runs it as a child, so the status is not lost to the driver).
    `files` maps paths beneath the config folder to texts written there before the program starts;
    `signals`, options of env(1) that set the program's signals at start (`--default-signal=TERM`);
    `program`, another path of the program (a copy beside other sidecars); `env_changes`, variables
    set or changed in its environment."""

    def __init__(self, files=None, signals=None, program=None, env_changes=None):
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
        env.update({"VYR_TEST_PROGRAM": program or PROGRAM, "VYR_TEST_LOG": self.log_path, "VYR_TEST_STATUS": self.status_path,
                    "VYR_TEST_WRAPPER_PID": self.wrapper_pid_path,
                    "XDG_CONFIG_HOME": self.config_home, "NO_COLOR": "1", "NO_AT_BRIDGE": "1"})
        env.update(env_changes or {})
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
        return [pid for pid, (ppid, _) in processes().items() if ppid == wrapper]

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


def processes():
    """Each process's parent and command line (arguments joined by spaces), by pid."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            table[int(name)] = (ppid, command)
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError, NotADirectoryError):
            pass
    return table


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


def main(argv):
    """Arguments: the program, the artifacts folder, then the test classes to run as module.Class."""
    global PROGRAM, ARTIFACTS
    PROGRAM, ARTIFACTS = argv[1], argv[2]
    unittest.main(module=None, argv=argv[:1] + argv[3:], verbosity=2)
