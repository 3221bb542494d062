"""The window's calls: the bridge, its key, the window's look and the Files tab's editor."""
import json
import os
import re
import subprocess
import time
import unittest
from collections import Counter

import window_support as support
from window_support import TITLE, Window
from webdriver import CONTROL_KEY, ELEMENT_KEY, RELEASE_KEYS, png_box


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
        os.makedirs(support.ARTIFACTS, exist_ok=True)
        with open(os.path.join(support.ARTIFACTS, "window.png"), "wb") as f:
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
