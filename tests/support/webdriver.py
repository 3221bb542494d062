"""A small WebDriver client for WebKitWebDriver, enough to drive vyr_desktop's window."""
import base64
import json
import os
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import zlib

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
CONTROL_KEY = "\ue009"
RELEASE_KEYS = "\ue000"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver with the automation switch set, and one session on the program."""

    def __init__(self, program, env=None, stdout=None):
        self.port = free_port()
        driver_env = dict(os.environ if env is None else env)
        driver_env["VYR_ALLOW_AUTOMATION"] = "1"
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=driver_env, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": []}}}}
        self.session = self._request("POST", "/session", caps)["sessionId"]

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def call(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls the page's bridge; returns {"ok": value} or {"err": rejection, "type": typeof}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__VYR_IPC__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: e, type: typeof e}));",
            cmd, {} if args is None else args)

    def wait_for(self, script, *args, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(script)
            time.sleep(0.1)

    def screenshot_png(self):
        return base64.b64decode(self.call("GET", "/screenshot"))

    def find(self, css):
        """The id of the first element matching `css`; raises WebDriverError when there is none."""
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def send_keys(self, element, text):
        """Focuses `element` and types `text` as real key events; CONTROL_KEY holds Control down
        until RELEASE_KEYS or the end of `text`."""
        self.call("POST", f"/element/{element}/value", {"text": text})

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.session}", timeout=20)
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def png_box(png, left, top, width, height):
    """The (r, g, b) pixels, row by row, of the box at (left, top) of size width × height (clipped
    to the picture) in an 8-bit, non-interlaced RGB or RGBA PNG, which is what WebDriver's
    screenshots are. Rows below the box are not decoded. Raises ValueError on any other PNG, or on
    bytes that are not one."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, header, idat = 8, None, bytearray()
    while pos + 8 <= len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        elif kind == b"IEND":
            break
    if header is None or header[2] != 8 or header[3] not in (2, 6) or header[6] != 0:
        raise ValueError(f"unsupported PNG {header}")
    full_width, full_height, bpp = header[0], header[1], 3 if header[3] == 2 else 4
    raw, stride = zlib.decompress(bytes(idat)), full_width * bpp
    if len(raw) != full_height * (stride + 1):
        raise ValueError("PNG data of the wrong size")
    columns = range(max(left, 0), min(left + width, full_width))
    pixels, prev = [], bytearray(stride)
    for y in range(min(top + height, full_height)):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 2:
            line = bytearray((v + u) & 255 for v, u in zip(line, prev))
        elif kind in (1, 3, 4):
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                if kind == 1:
                    line[i] = (line[i] + a) & 255
                elif kind == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                else:
                    c = prev[i - bpp] if i >= bpp else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        elif kind != 0:
            raise ValueError(f"unknown PNG row filter {kind}")
        if y >= top:
            pixels.append([tuple(line[x * bpp:x * bpp + 3]) for x in columns])
        prev = line
    return pixels
