"""One vyr_desktop window driven through WebKitWebDriver, for the desktop benchmarks."""
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from webdriver import Driver  # noqa: E402

WORKSPACE = "bench"


def children_of():
    """Every process's children: {parent pid: [pid, ...]}."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


class Program:
    """One vyr_desktop under WebDriver, with its own config folder. A wrapper writes its pid and
    execs the program, so that pid is the program's own."""

    def __init__(self, program, folder):
        self.folder = folder
        self.pid_path = os.path.join(folder, "pid")
        wrapper = os.path.join(folder, "run")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >"$VYR_BENCH_PID"\nexec "$VYR_BENCH_PROGRAM" >/dev/null 2>&1\n')
        os.chmod(wrapper, stat.S_IRWXU)
        env = dict(os.environ, VYR_BENCH_PROGRAM=program, VYR_BENCH_PID=self.pid_path,
                   XDG_CONFIG_HOME=os.path.join(folder, "config"), NO_COLOR="1", NO_AT_BRIDGE="1")
        self.driver = Driver(wrapper, env=env)
        self.driver.wait_for("return document.body && document.body.innerText.includes('Capabilities (')")
        with open(self.pid_path) as f:
            self.pid = int(f.read().strip())
        self.workspace = os.path.join(folder, "config", "VYR", "workspaces", WORKSPACE)

    def invoke_summary(self, prepare, cmd, args_js, summary_js):
        """Calls cmd with args built in the page; answers only a small summary, so that no large
        value travels back through the automation session."""
        script = (
            "const done = arguments[arguments.length - 1];"
            f"window.__VYR_IPC__.invoke({json.dumps(cmd)}, {args_js})"
            f".then(v => {{ const s = {summary_js}; done({{ok: s}}); }}, e => done({{err: String(e)}}));")
        if prepare:
            self.driver.execute(prepare)
        return self.driver.execute_async(script)

    def quit(self):
        self.driver.quit()
        try:  # the driver closes the window; make sure the program is gone before its folder is
            os.kill(self.pid, 0)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                os.kill(self.pid, 0)
                time.sleep(0.05)
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
