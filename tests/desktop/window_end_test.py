"""Every child the desktop starts for a command ends with it: at the orderly end (a stop signal) and
when the program is killed; and a second stop signal during the orderly end does not cut it short."""
import json
import os
import shutil
import signal
import stat
import time
import unittest

import window_support
from window_long_calls_test import HangingPage
from window_support import Window, ended, processes

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# A stand-in for npm or git: its install or commit writes its pid to $STAND_IN_DIR/<its name>.pid and
# sleeps; anything else answers a version.
SLEEPER = """#!/bin/sh
name=${0##*/}
case "$1" in
  install|commit)
    echo $$ > "$STAND_IN_DIR/$name.pid.tmp" && mv "$STAND_IN_DIR/$name.pid.tmp" "$STAND_IN_DIR/$name.pid"
    exec sleep 300 ;;
esac
echo "$name version 1.0"
"""

# An Oracle result the stand-in driver makes row by row until it passes the reply's bound: some 30 s
# on a busy machine (the query is started last).
LONG_RESULT = {"columns": [{"name": "N", "type": "DB_TYPE_NUMBER"}], "rows": [[1]], "repeat": 10 ** 12}

# Each of the desktop's children but the Oracle sidecar, started from the page; none is awaited.
START_CHILDREN = """
const [folder, url] = arguments;
const call = (name, args) => window.__VYR_IPC__.invoke(name, args).catch(() => {});
call('install_package', {manager: 'npm', packages: ['left-pad']});
call('git_commit', {repoPath: folder, message: 'm'});
call('docker_execute', {image: 'alpine', command: ['sleep', '300']});
window.__VYR_IPC__.invoke('start_session', {sessionType: 'bash', command: 'sleep 300'})
  .then(s => { window.__terminal = s.pid; }, e => { window.__terminal = String(e); });
call('browser_navigate', {url});
"""


def descendants(pid, table):
    """The pids below `pid` in `table`."""
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [p for p, (ppid, _) in table.items() if ppid == parent]
        found += children
        frontier += children
    return found


def wait_until(what, check, timeout=120):
    """check()'s first true answer, looked for until `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.1)


def wholly_ended(pid, timeout):
    """True once every thread of `pid` has ended (the process gone, or each thread a zombie)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            states = []
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            if all(state in ("Z", "X") for state in states):
                return True
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return None


class EndTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vyr-end-{os.getpid()}-{self.id().split('.')[-1]}")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.stand_ins = os.path.join(self.dir, "stand-ins")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.stand_ins)
        os.makedirs(self.bin)
        for name in ("npm", "git"):
            self.place(name, SLEEPER)
        with open(os.path.join(SOURCE, "tests", "support", "fake-docker")) as f:
            self.place("docker", f.read())
        self.docker_log = os.path.join(self.dir, "docker-calls")
        # The program's copy beside a sidecar folder whose Oracle driver is the stand-in, and the
        # browser bridge's own folder.
        self.exe = os.path.join(self.dir, "exe")
        sidecar = os.path.join(self.exe, "oracle-sidecar")
        os.makedirs(os.path.join(sidecar, "node_modules", "oracledb"))
        built = os.path.dirname(window_support.PROGRAM)
        shutil.copy(os.path.join(built, "oracle-sidecar", "oracle-connector.js"), sidecar)
        shutil.copy(os.path.join(SOURCE, "tests", "support", "fake-oracledb.js"),
                    os.path.join(sidecar, "node_modules", "oracledb", "index.js"))
        os.symlink(os.path.join(built, "playwright-sidecar"), os.path.join(self.exe, "playwright-sidecar"))
        self.program = os.path.join(self.exe, "vyr_desktop")
        try:
            os.link(window_support.PROGRAM, self.program)
        except OSError:
            shutil.copy2(window_support.PROGRAM, self.program)
        self.container = None

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def place(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)

    def window(self, docker_kill=""):
        return Window(program=self.program, env_changes={
            "PATH": self.bin + ":" + os.environ["PATH"], "STAND_IN_DIR": self.stand_ins,
            "FAKE_DOCKER_LOG": self.docker_log, "FAKE_DOCKER_DIR": self.stand_ins, "FAKE_DOCKER_RUN": "hang",
            "FAKE_DOCKER_KILL": docker_kill})

    def docker_kills(self):
        try:
            with open(self.docker_log) as f:
                return [line.split("\x1f")[1] for line in f if line.startswith("kill\x1f")]
        except FileNotFoundError:
            return []

    def docker_pid(self, kind):
        """The pid the docker stand-in wrote for its client or its container, once there is one."""
        for name in os.listdir(self.stand_ins):
            if name.startswith(kind + "-") and name.endswith(".pid"):
                return read_pid(os.path.join(self.stand_ins, name))
        return None

    def start_children(self, w, page):
        """Starts every child from the page and answers, once each runs, its pids by name."""
        w.driver.execute(START_CHILDREN, self.dir, page.url)
        [program] = w.program_pids()
        pids = {}
        for name in ("npm", "git"):
            pids[name] = [wait_until(name, lambda: read_pid(os.path.join(self.stand_ins, name + ".pid")))]
        pids["docker"] = [wait_until("docker", lambda: self.docker_pid("client"))]
        self.container = wait_until("container", lambda: self.docker_pid("container"))
        terminal = wait_until("terminal", lambda: w.driver.execute("return window.__terminal;"))
        self.assertIsInstance(terminal, int, terminal)
        pids["terminal"] = [terminal]

        # The page is asked for once the browser has started and is navigating.
        wait_until("the page asked for", page.asked.is_set)
        table = processes()
        bridge = [p for p in descendants(program, table) if "playwright-bridge.js" in table[p][1]]
        self.assertEqual(len(bridge), 1, bridge)

        w.driver.execute("window.__VYR_IPC__.invoke('oracle_query', {sql: 'SELECT n FROM t', "
                         "connection: {user: 'u', password: 'p', connectString: arguments[0]}}).catch(() => {});",
                         json.dumps(LONG_RESULT))

        def sidecar():
            table = processes()
            return [p for p in descendants(program, table) if "oracle-connector.js" in table[p][1]]
        pids["oracle sidecar"] = wait_until("oracle sidecar", sidecar)
        table = processes()
        pids["browser bridge and Chromium"] = bridge + descendants(bridge[0], table)
        self.assertTrue(any("chrom" in table[p][1] for p in pids["browser bridge and Chromium"]), "no Chromium")
        # And whatever else runs below the program (WebKit's own processes among them).
        named = {p for group in pids.values() for p in group}
        pids["others"] = [p for p in descendants(program, table) if p not in named and p != self.container]
        return program, pids

    def test_no_child_outlives_the_program(self):
        """Each child runs when SIGTERM comes, or SIGKILL; 5 s later none is left. The container
        is stopped by `docker kill` at the orderly end; after SIGKILL nothing stops it."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                for name in os.listdir(self.stand_ins):
                    os.remove(os.path.join(self.stand_ins, name))
                if os.path.exists(self.docker_log):
                    os.remove(self.docker_log)
                self.container = None
                page = HangingPage()
                w = self.window()
                try:
                    program, pids = self.start_children(w, page)
                    os.kill(program, sig)
                    # 5 s from the program's end: the system's release of a large program's memory,
                    # done by its last thread before its descriptors are closed, is not the
                    # program's to hurry.
                    self.assertTrue(wholly_ended(program, 60), "the program still runs")
                    deadline = time.monotonic() + 5
                    for name, group in pids.items():
                        for pid in group:
                            self.assertTrue(ended(pid, max(0.0, deadline - time.monotonic())),
                                            f"{name} ({pid}) still running after {sig.name}\n{w.log()}")
                    if sig == signal.SIGTERM:
                        self.assertEqual(w.status(), 0, w.log())
                        self.assertEqual(len(self.docker_kills()), 1, w.log())
                        self.assertTrue(ended(self.container, 0), "the stand-in's container still runs")
                    else:
                        self.assertIsNotNone(w.status(), w.log())
                        self.assertEqual(self.docker_kills(), [])
                        self.assertFalse(ended(self.container, 0), "the stand-in's container ended")
                finally:
                    if self.container and not ended(self.container, 0):
                        os.kill(self.container, signal.SIGKILL)
                    w.close()
                    page.close()

    def test_a_second_stop_signal_during_the_end_does_not_cut_it_short(self):
        """SIGTERM while the orderly end waits for the container's `docker kill`: the end goes on
        to its close, status 0."""
        w = self.window(docker_kill="hold")
        try:
            w.driver.execute("window.__VYR_IPC__.invoke('docker_execute', "
                             "{image: 'alpine', command: ['sleep', '300']}).catch(() => {});")
            self.container = wait_until("container", lambda: self.docker_pid("container"))
            [program] = w.program_pids()
            os.kill(program, signal.SIGTERM)
            wait_until("docker kill", lambda: os.path.exists(os.path.join(self.stand_ins, "kill-held")))
            os.kill(program, signal.SIGTERM)
            # The second signal is given the time to end the program, should it do so.
            ended(program, 1)
            with open(os.path.join(self.stand_ins, "kill-release"), "w"):
                pass
            self.assertEqual(w.status(), 0, w.log())
            self.assertEqual(len(self.docker_kills()), 1, w.log())
        finally:
            if self.container and not ended(self.container, 0):
                os.kill(self.container, signal.SIGKILL)
            w.close()
