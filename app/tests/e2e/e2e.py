#!/usr/bin/env python3
"""End-to-end tests of the real Pixmill window.

Each test runs on a private Xvfb display of its own (with openbox where the
window manager matters), starts the automation build of the program through
WebKitWebDriver and drives the page, the native dialogs (xdotool) and the
window (wmctrl). Every wait is bounded.

    e2e.py TEST    (TEST is one of the names in TESTS)

Environment: PIXMILL_AUTOMATION_BIN, PIXMILL_FAKE_FILE_MANAGER, PIXMILL_TESTDATA,
PIXMILL_ARTIFACTS (the folder for screenshots).
"""

import base64
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

BLOG = "ブログ掲載用（長辺1200px・WebP）"
BUILTIN_NAMES = [
    BLOG,
    "サムネイル（400×400px・中央で切り抜き）",
    "SNS投稿（1080×1080px・JPEG）",
    "写真軽量化（長辺1920px・JPEG）",
    "形式変換のみ（WebP）",
]


def wait_until(check, timeout, message):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out: " + message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """A display, an optional window manager and session bus, and the app."""

    def __init__(self, name, window_manager=False, session_bus=False, file_manager=True, chooser_cwd=True):
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix=f"pixmill-e2e-{name}-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.processes = []
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "GTK_USE_PORTAL", "DBUS_SESSION_BUS_ADDRESS", "GTK_THEME"):
            self.env.pop(key, None)
        self.env.update(WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                        PIXMILL_DATA_DIR=self.data_dir, LANG="C.UTF-8")
        self._private_home(chooser_cwd)
        self._start_display()
        if window_manager:
            self._spawn(["openbox", "--sm-disable"])
            wait_until(lambda: self._run(["wmctrl", "-m"]).returncode == 0, 20, "openbox")
        if session_bus:
            self._start_bus(file_manager)
        self.session = None
        self.main_window = None
        self.driver = None

    def _private_home(self, chooser_cwd):
        """A home of its own: the file panels' recent list and settings stay in the test.

        With |chooser_cwd| a panel given no start folder opens in the working
        folder; without it the panels show what a new user sees."""
        home = os.path.join(self.tmp, "home")
        config = os.path.join(home, ".config")
        os.makedirs(os.path.join(config, "glib-2.0", "settings"))
        with open(os.path.join(config, "glib-2.0", "settings", "keyfile"), "w") as f:
            if chooser_cwd:
                f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        self.home = home
        # A login session's runtime folder: without one GLib makes ~/.cache to stand in for it.
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                        GSETTINGS_BACKEND="keyfile")
        self.cwd = home

    # --- processes ------------------------------------------------------------

    def _spawn(self, argv, stdin_pipe=False, **kwargs):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
                             start_new_session=True, **kwargs)
        self.processes.append(p)
        return p

    def _run(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def _start_display(self):
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        os.close(w)
        self.processes.append(p)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def _start_bus(self, file_manager):
        address = "unix:path=" + os.path.join(self.tmp, "bus")
        p = self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                         "--print-address=1"], stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.fm_log = os.path.join(self.tmp, "file-manager.log")
        if not file_manager:
            return
        fm = self._spawn([os.environ["PIXMILL_FAKE_FILE_MANAGER"], self.fm_log], stdout=subprocess.PIPE, text=True)
        if fm.stdout.readline().strip() != "ready":
            raise AssertionError("the fake file manager did not start")

    def start_app(self, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        port = free_port()
        self.app_log = os.path.join(self.tmp, "app.log")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, cwd=self.cwd,
                                       stdout=subprocess.DEVNULL, stderr=open(self.app_log, "a"),
                                       start_new_session=True)
        caps = {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.environ["PIXMILL_AUTOMATION_BIN"], "args": []}}}
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 30
        while True:
            try:
                self.session = webdriver.Session(url, caps, timeout=60)
                break
            except (ConnectionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.wait_ready()
        self.main_window = None
        self.main_window = self.find_window("Pixmill")
        return self.session

    def start_program(self, extra_env=None, unset=()):
        """The shipped program itself, without WebDriver; gives its process and window."""
        env = dict(self.env, **(extra_env or {}))
        for key in unset:
            env.pop(key, None)
        p = subprocess.Popen([os.environ["PIXMILL_BIN"]], env=env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.processes.append(p)
        return p, self.find_window("Pixmill")

    def app_pid(self):
        """The program's process, from its window."""
        r = self._run(["xdotool", "getwindowpid", self.main_window])
        assert r.returncode == 0, r.stderr
        return int(r.stdout)

    def stop_app(self):
        pid = None
        if self.main_window and self.driver:
            r = self._run(["xdotool", "getwindowpid", self.main_window])
            pid = int(r.stdout) if r.returncode == 0 else None
        if self.session:
            self.session.quit()
            self.session = None
        if self.driver:
            self._end(self.driver)
            self.processes = [p for p in self.processes if p is not self.driver]
            self.driver = None
        if pid:
            # Gone before the next start on its data folder, which would hand over to it.
            wait_until(lambda: process_ended(pid), 30, "the program to end")

    def _end(self, p):
        if p.poll() is not None:
            return
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()

    def close(self):
        self.stop_app()
        for p in reversed(self.processes):
            self._end(p)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the page ---------------------------------------------------------------

    def wait_ready(self):
        self.session.wait_for("document.querySelector('#preset') && "
                              "document.querySelector('#preset').options.length > 1", 60, "the page's presets")

    def js(self, body, *args):
        return self.session.script(body, *args)

    def preset_names(self):
        return self.js("return Array.from(document.querySelector('#preset').options).map(o => o.textContent);")

    def select_preset(self, name):
        ok = self.js("""
            const s = document.querySelector('#preset');
            const o = Array.from(s.options).find(o => o.textContent === arguments[0]);
            if (!o) return false;
            s.value = o.value;
            s.dispatchEvent(new Event('change', { bubbles: true }));
            return true;""", name)
        assert ok, f"no preset {name}"

    def set_control(self, element_id, value):
        self.js("""
            const e = document.getElementById(arguments[0]);
            if (e.type === 'checkbox') e.checked = arguments[1]; else e.value = arguments[1];
            e.dispatchEvent(new Event('input', { bubbles: true }));
            e.dispatchEvent(new Event('change', { bubbles: true }));""", element_id, value)

    def click(self, css):
        self.session.find(css).click()

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def page_dialog_message(self, timeout=20):
        return self.session.wait_for("document.getElementById('dialog').open && "
                                     "document.getElementById('dialog-message').textContent", timeout,
                                     "the page's message dialog")

    def settings_file(self):
        path = os.path.join(self.data_dir, "settings.json")
        return json.load(open(path, encoding="utf-8")) if os.path.exists(path) else None

    def screenshot(self, name):
        """The window "main" as the X server shows it."""
        folder = os.environ.get("PIXMILL_ARTIFACTS")
        if folder and self.main_window:
            os.makedirs(folder, exist_ok=True)
            self._run(["import", "-window", self.main_window, os.path.join(folder, name + ".png")])

    def screen_shot(self, name):
        """The whole display, native dialogs included."""
        folder = os.environ.get("PIXMILL_ARTIFACTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            self._run(["import", "-window", "root", os.path.join(folder, name + ".png")])

    # --- native windows -----------------------------------------------------------

    def find_window(self, title, timeout=30):
        def search():
            r = self._run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"])
            ids = r.stdout.split()
            return ids[-1] if r.returncode == 0 and ids else None
        return wait_until(search, timeout, f"the window {title}")

    def window_gone(self, window, timeout=20):
        wait_until(lambda: self._run(["xdotool", "getwindowname", window]).returncode != 0, timeout,
                   f"window {window} to close")

    def prompt_window(self, main, timeout=60, what="the overwrite prompt"):
        """A window titled "Pixmill" other than the main one."""
        def search():
            r = self._run(["xdotool", "search", "--onlyvisible", "--name", "^Pixmill$"])
            others = [w for w in r.stdout.split() if w != main]
            return others[-1] if others else None
        return wait_until(search, timeout, what)

    def keys(self, window, *keys):
        self._run(["xdotool", "windowfocus", "--sync", window])
        for k in keys:
            self._run(["xdotool", "key", "--clearmodifiers", k])
            time.sleep(0.15)

    def type_text(self, window, text):
        self._run(["xdotool", "windowfocus", "--sync", window])
        self._run(["xdotool", "type", "--delay", "20", text], timeout=60)

    def choose_in_file_dialog(self, title, path, folder=False, save=False):
        window = self.find_window(title)
        wait_until(lambda: window_colours(self, window) > 16, 30, f"the dialog {title} drawn")
        if save:
            self.keys(window, "ctrl+a")
        else:
            self.keys(window, "ctrl+l")
        self.type_text(window, path)
        time.sleep(0.3)
        if folder:
            # Inline completion may have appended a suffix; drop it.
            self.keys(window, "Delete")
        self.keys(window, "Return")
        if folder:
            # Return may only have opened the folder; then take it.
            try:
                self.window_gone(window, timeout=3)
                return
            except AssertionError:
                self.keys(window, "alt+o")
        self.window_gone(window)


    def screen_point(self, element_id):
        """The screen point in the middle of the page's element, scrolled into view."""
        x, y = self.js("""const e = document.getElementById(arguments[0]);
                          e.scrollIntoView({ block: 'center' });
                          const r = e.getBoundingClientRect();
                          return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""",
                       element_id)
        geometry = self._run(["xdotool", "getwindowgeometry", self.main_window]).stdout
        left, top = (int(v) for v in geometry.split("Position:")[1].split()[0].split(","))
        return left + x, top + y

    def click_with_mouse(self, element_id):
        x, y = self.screen_point(element_id)
        r = self._run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
        assert r.returncode == 0, r.stderr

    def drag_files_to(self, paths, element_id, until, message):
        """Drags |paths| from the shell's drag source onto the middle of the page's element.

        The source stays until |until| holds: the files are handed over after the release."""
        x, y = self.js("""const r = document.getElementById(arguments[0]).getBoundingClientRect();
                          return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""",
                       element_id)
        geometry = self._run(["xdotool", "getwindowgeometry", self.main_window]).stdout
        left, top = (int(v) for v in geometry.split("Position:")[1].split()[0].split(","))
        x, y = left + x, top + y
        source = self._spawn([os.environ["PIXMILL_DRAG_SOURCE"]] + paths)
        try:
            self.find_window("drag source")
            r = self._run(["xdotool", "mousemove", "60", "60", "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
                           "mousemove", "90", "90", "sleep", "0.2", "mousemove", str((x + 90) // 2),
                           str((y + 90) // 2), "sleep", "0.2", "mousemove", str(x - 10), str(y - 5), "sleep", "0.3",
                           "mousemove", str(x), str(y), "sleep", "0.5", "mouseup", "1"], timeout=30)
            assert r.returncode == 0, r.stderr
            wait_until(until, 60, message)
        finally:
            self._end(source)
            self.processes.remove(source)


def tree_files(root, skip=()):
    """Every file and folder below |root| with its modification time, |skip| folders left out."""
    found = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if os.path.join(folder, x) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.lstat(path).st_mtime_ns
    return found


# ------------------------------------------------------------------------------------
# Tests


def test_presets_and_restart(d):
    d.start_app()
    names = d.preset_names()
    assert names[1:] == BUILTIN_NAMES, names
    assert d.settings_file() is None, "start-up wrote settings.json"
    d.screenshot("window-light")

    d.select_preset(BLOG)
    d.set_control("parallel", "3")
    d.click("#preset-menu > summary")
    d.click("#preset-menu [data-action='default']")
    saved = wait_until(lambda: (s := d.settings_file()) and s.get("defaultPresetId") == "builtin-blog"
                       and s.get("parallel") == 3 and s, 20, "the settings to be saved")
    assert saved["selectedPresetId"] == "builtin-blog"
    assert saved["current"]["output"]["format"] == "webp"
    d.stop_app()

    d.start_app(extra_env={"GTK_THEME": "Adwaita:dark"})
    assert d.js("return document.getElementById('preset').value;") == "builtin-blog"
    assert d.js("return document.getElementById('output-format').value;") == "webp"
    assert d.js("return document.getElementById('parallel').value;") == "3"
    dark = d.js("return matchMedia('(prefers-color-scheme: dark)').matches;")
    d.screenshot("window-dark")
    assert dark, "the dark theme did not reach the page"


def position(d, window):
    """The window's position on the screen, as xdotool reports it."""
    geometry = d._run(["xdotool", "getwindowgeometry", window]).stdout
    if "Position:" not in geometry:
        return None
    return tuple(int(v) for v in geometry.split("Position:")[1].split()[0].split(","))


def near(at, where, tolerance):
    return at is not None and all(abs(a - b) <= tolerance for a, b in zip(at, where))


def test_window_layout(d):
    d.start_app()
    win = d.find_window("Pixmill")
    geometry = d._run(["xdotool", "getwindowgeometry", win]).stdout
    assert "940x780" in geometry, geometry
    d._run(["wmctrl", "-r", "Pixmill", "-e", "0,150,90,1000,700"])
    wait_until(lambda: d.js("return innerWidth;") == 1000 and d.js("return innerHeight;") == 700, 20,
               "the window to take 1000x700")
    wait_until(lambda: near(position(d, win), (150, 90), 40), 20, "the window at 150,90")
    painted(d)
    d._run(["wmctrl", "-c", "Pixmill"])
    path = os.path.join(d.data_dir, "window.json")
    wait_until(lambda: os.path.exists(path), 20, "window.json")
    layout = json.load(open(path))
    assert list(layout) == ["left", "top", "width", "height", "maximized"], layout
    assert (layout["width"], layout["height"], layout["maximized"]) == (1000.0, 700.0, False), layout
    assert abs(layout["left"] - 150) <= 20 and abs(layout["top"] - 90) <= 40, layout
    d.stop_app()

    # The next start applies it; then close while maximized.
    d.start_app()
    assert d.js("return [innerWidth, innerHeight];") == [1000, 700]
    d._run(["wmctrl", "-r", "Pixmill", "-b", "add,maximized_vert,maximized_horz"])
    wait_until(lambda: d.js("return innerWidth;") > 1200, 20, "the window to maximize")
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in d._run(["xprop", "-id", d.find_window("Pixmill"),
                                                                   "_NET_WM_STATE"]).stdout, 20,
               "the window manager to call it maximized")
    painted(d)
    d._run(["wmctrl", "-c", "Pixmill"])
    wait_until(lambda: json.load(open(path)).get("maximized") is True, 20, "maximized in window.json")
    again = json.load(open(path))
    assert (again["width"], again["height"]) == (1000.0, 700.0), again
    d.stop_app()

    d.start_app()
    wait_until(lambda: d.js("return innerWidth;") > 1200, 20, "the window to open maximized")
    d.screen_shot("window-maximized")


def photos_folder(d, names):
    folder = os.path.join(d.tmp, "photos")
    os.makedirs(folder)
    data = os.environ["PIXMILL_TESTDATA"]
    for rel in names:
        shutil.copy(os.path.join(data, rel), folder)
    return folder


def outputs_folder(d, names):
    """A destination already holding |names|, each with the text "old"."""
    out = os.path.join(d.tmp, "out")
    os.makedirs(out)
    for name in names:
        with open(os.path.join(out, name), "w") as f:
            f.write("old")
    return out


def convert_into(d, folder, out):
    """Converts |folder| with the blog preset into |out|, asking on every name taken; gives the main window."""
    d.select_preset(BLOG)
    d.set_control("destination-mode", "folder")
    d.set_control("destination-folder", out)
    d.set_control("conflict", "ask")
    main = d.find_window("Pixmill")
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)
    return main


def test_convert_blog_and_reveal(d):
    folder = photos_folder(d, ["jpeg-exif-camera/DSCN0010.jpg", "jpeg-exif-camera/DSCN0042.jpg",
                               "jpeg-exif-camera/Nikon_D70.jpg", "damaged/jpeg_soi_only.jpg"])
    d.start_app()
    d.select_preset(BLOG)
    # Records every state of the progress bar the page shows.
    d.js("""
        window.__bars = [];
        const bar = document.getElementById('progress');
        new MutationObserver(() => {
          if (!bar.hidden) window.__bars.push(document.getElementById('progress-bar').style.width || 'scan');
        }).observe(bar, { attributes: true, subtree: true });""")
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)
    d.session.wait_for("!document.getElementById('reveal').hidden", 120, "the summary")
    status = d.text("status-text")
    detail = d.text("status-detail")
    d.screenshot("convert-summary")
    outputs = sorted(n for n in os.listdir(folder) if n.endswith(".webp"))
    assert outputs == ["DSCN0010_converted.webp", "DSCN0042_converted.webp", "Nikon_D70_converted.webp"], outputs
    for name in outputs:
        with open(os.path.join(folder, name), "rb") as f:
            head = f.read(16)
        assert head[:4] == b"RIFF" and head[8:12] == b"WEBP", name
    assert "3" in status and "1" in status, status
    assert "→" in detail, detail
    bars = d.js("return window.__bars;")
    assert bars, "the progress bar never showed"
    problems = d.js("return Array.from(document.querySelectorAll('#problem-list li')).map(li => li.textContent);")
    assert len(problems) == 1 and "jpeg_soi_only.jpg" in problems[0], problems

    d.click("#reveal")
    first = "file://" + os.path.join(os.path.realpath(folder), "DSCN0010_converted.webp")
    wait_until(lambda: os.path.exists(d.fm_log) and open(d.fm_log).read().strip(), 20, "the file manager call")
    assert open(d.fm_log).read().split() == ["ShowItems", first], open(d.fm_log).read()


def test_preset_files_through_dialogs(d):
    d.start_app()
    target = os.path.join(d.tmp, "exported.json")
    d.click("#preset-menu > summary")
    d.click("#preset-menu [data-action='export']")
    d.choose_in_file_dialog("プリセットを書き出す", target, save=True)
    wait_until(lambda: os.path.exists(target), 20, "the exported file")
    text = open(target, encoding="utf-8").read()
    assert text.startswith('{\n  "app": "pixmill",\n  "version": 1,'), text[:80]
    assert [p["name"] for p in json.loads(text)["presets"]] == BUILTIN_NAMES

    d.click("#preset-menu > summary")
    d.click("#preset-menu [data-action='import']")
    d.choose_in_file_dialog("プリセットを読み込む", target)
    assert d.page_dialog_message() == "5件のプリセットを読み込みました。"
    d.click("#dialog-ok")
    names = wait_until(lambda: len(d.preset_names()) == 11 and d.preset_names(), 20, "the imported presets")
    assert BLOG + " (2)" in names, names
    assert len(names) == 11, names


def two_outputs_on_disk(d):
    """A job of two photos, one worker, whose outputs already exist (holding "old"): the
    overwrite prompt opens for the first. Gives the main window and the outputs' folder."""
    folder = photos_folder(d, ["jpeg-exif-camera/Nikon_D70.jpg", "jpeg-exif-camera/Canon_40D.jpg"])
    out = outputs_folder(d, ["Canon_40D_converted.webp", "Nikon_D70_converted.webp"])
    d.start_app()
    d.set_control("parallel", "1")
    return convert_into(d, folder, out), out


def test_overwrite_prompt(d):
    main, out = two_outputs_on_disk(d)

    # Files go in name order with one worker: Canon first, then Nikon.
    prompt = d.prompt_window(main)
    d.screen_shot("overwrite-prompt")
    d.keys(prompt, "shift+Tab", "space")  # "スキップ"
    d.window_gone(prompt)
    prompt = d.prompt_window(main)
    d.keys(prompt, "Return")  # "上書き", the default button
    d.window_gone(prompt)
    d.session.wait_for("!document.getElementById('reveal').hidden", 60, "the summary")
    assert open(os.path.join(out, "Canon_40D_converted.webp")).read() == "old"
    with open(os.path.join(out, "Nikon_D70_converted.webp"), "rb") as f:
        assert f.read(4) == b"RIFF"
    problems = d.js("return Array.from(document.querySelectorAll('#problem-list li')).map(li => li.textContent);")
    assert len(problems) == 1 and "Canon_40D.jpg" in problems[0], problems


class UpdateServer:
    """An HTTPS feed on 127.0.0.1 offering 0.2.0, its archive signed by a key the app does not trust."""

    def __init__(self, d):
        self.root = os.path.join(d.tmp, "update-server")
        os.makedirs(os.path.join(self.root, "pixmill", "update"))
        keys = os.path.join(d.tmp, "keys")
        os.makedirs(keys)
        cert, cert_key = os.path.join(keys, "cert.pem"), os.path.join(keys, "cert-key.pem")
        run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", cert_key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1"])
        for name in ("trusted", "other"):
            run_checked(["minisign", "-G", "-W", "-f", "-p", os.path.join(keys, name + ".pub"),
                         "-s", os.path.join(keys, name + ".key")])
        archive = os.path.join(self.root, "pixmill-0.2.0.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            data = b"#!/bin/sh\necho 0.2.0\n"
            info = tarfile.TarInfo("Pixmill/pixmill")
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
            marker = b'{"product":"Pixmill","target":"linux-x86_64"}'
            info = tarfile.TarInfo("Pixmill/pixmill-app.json")
            info.size, info.mode = len(marker), 0o644
            tar.addfile(info, io.BytesIO(marker))
        run_checked(["minisign", "-S", "-s", os.path.join(keys, "other.key"), "-m", archive, "-x", archive + ".sig",
                     "-t", "signed by a key nobody trusts"])
        self.log = os.path.join(d.tmp, "update-requests.log")
        open(self.log, "w").close()
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shell", "updater",
                              "testing", "https_server.py")
        self.process = d._spawn([sys.executable, script, self.root, cert, cert_key, self.log, "300"],
                                stdin_pipe=True, stdout=subprocess.PIPE, text=True)
        port = int(self.process.stdout.readline())
        base = f"https://127.0.0.1:{port}"
        with open(archive + ".sig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(os.path.join(self.root, "pixmill", "update", "linux-x86_64.json"), "w") as f:
            json.dump({"version": "0.2.0", "notes": "n", "pub_date": "2026-12-01T00:00:00Z",
                       "platforms": {"linux-x86_64": {"url": base + "/pixmill-0.2.0.tar.gz",
                                                      "signature": signature}}}, f)
        self.installed = os.path.join(d.tmp, "installed", "pixmill")
        os.makedirs(self.installed)
        with open(os.path.join(self.installed, "pixmill"), "w") as f:
            f.write("0.1.0")
        # The layout of the release archive: the program beside the marker that names it.
        with open(os.path.join(self.installed, "pixmill-app.json"), "w") as f:
            f.write('{"product":"Pixmill","target":"linux-x86_64"}')
        with open(os.path.join(keys, "trusted.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        self.config = os.path.join(d.tmp, "updater.json")
        with open(self.config, "w") as f:
            json.dump({"endpoints": [base + "/pixmill/update/{{target}}-{{arch}}.json"], "pubkey": pubkey,
                       "caBundle": cert, "installDir": self.installed}, f)

    def requests(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


def run_checked(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"{argv[0]} failed: {r.stderr}"


def test_update_notice(d):
    server = UpdateServer(d)
    folder = photos_folder(d, ["jpeg-exif-camera/Nikon_D70.jpg"])
    out = outputs_folder(d, ["Nikon_D70_converted.webp"])
    d.start_app(extra_env={"PIXMILL_AUTOMATION_UPDATER": server.config})
    notice = "新しいバージョン 0.2.0 があります"
    d.session.wait_for("!document.getElementById('update-notice').hidden", 30, "the update notice")
    assert d.text("update-text") == notice
    d.screenshot("update-notice")

    # A conversion held open by the overwrite prompt is running: the install is refused.
    prompt = d.prompt_window(convert_into(d, folder, out))
    d.click("#update-install")
    assert d.page_dialog_message() == "変換が終わってから、もう一度更新してください。"
    d.click("#dialog-ok")
    d.keys(prompt, "shift+Tab", "space")  # "スキップ"
    d.window_gone(prompt)
    d.session.wait_for("document.getElementById('status-text').textContent === '0件成功・1件スキップ・0件失敗'", 60,
                       "the summary")
    assert not [r for r in server.requests() if r["path"].endswith(".tar.gz")], "downloaded during a conversion"

    # The archive's signature is by another key: nothing is installed and the notice comes back.
    d.click("#update-install")
    assert d.page_dialog_message().startswith("バージョン 0.2.0 に更新します。")
    d.click("#dialog-ok")
    message = d.session.wait_for("document.getElementById('dialog').open && "
                                 "document.getElementById('dialog-message').textContent.startsWith('更新できませんでした: ') "
                                 "&& document.getElementById('dialog-message').textContent", 60, "the failure")
    assert "signed with another key" in message, message
    assert d.text("update-text") == notice
    assert d.js("return document.getElementById('update-install').disabled;") is False
    d.click("#dialog-ok")
    with open(os.path.join(server.installed, "pixmill")) as f:
        assert f.read() == "0.1.0"
    assert os.listdir(os.path.dirname(server.installed)) == ["pixmill"]
    downloads = [r for r in server.requests() if r["path"].endswith(".tar.gz")]
    assert [r["accept"] for r in downloads] == ["application/octet-stream"], server.requests()


UI_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "ui", "tests")
THUMBNAIL = "サムネイル（400×400px・中央で切り抜き）"


def luminance(rgb):
    def lin(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def region(d, rect):
    """The window's pixels in |rect| (x, y, width, height; the page fills the window) as RGB triples."""
    x, y, w, h = rect
    r = subprocess.run(["import", "-window", d.main_window, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                        "rgb:-"], env=d.env, capture_output=True, timeout=30)
    assert r.returncode == 0 and len(r.stdout) == w * h * 3, (r.returncode, len(r.stdout), r.stderr)
    return [tuple(r.stdout[i:i + 3]) for i in range(0, len(r.stdout), 3)]


def painted(d):
    """Returns once the page has drawn a frame with everything done to it so far."""
    d.session.async_script("""const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => done()));""")


def settled_region(d, rect, timeout=20):
    """|rect| of the window once two frames in a row show the same pixels."""
    last = region(d, rect)

    def steady():
        nonlocal last
        painted(d)
        now = region(d, rect)
        unchanged, last = now == last, now
        return unchanged
    wait_until(steady, timeout, "the window's pixels to settle")
    return last


def window_colours(d, window):
    """How many colours the window shows (of every 7th pixel): one for an empty frame."""
    r = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=d.env, capture_output=True,
                       timeout=30)
    if r.returncode != 0:
        return 0
    return len({r.stdout[i:i + 3] for i in range(0, len(r.stdout) - 2, 3 * 7)})


def focus_band(d, css):
    """How strongly |css| shows its focus: the pixels around it that change by at least 3:1 when
    it takes the focus from the keyboard, in multiples of its perimeter (2 is a 2 px band all round)."""
    box = d.js("""const r = document.querySelector(arguments[0]).getBoundingClientRect();
                  return [r.left, r.top, r.width, r.height];""", css)
    rect = (int(box[0]) - 8, int(box[1]) - 8, int(box[2]) + 17, int(box[3]) + 17)
    # The control before this one (none for the first) takes the focus from a
    # script, and the Tab key moves it on, as a keyboard user would.
    d.js("""const all = Array.from(document.querySelectorAll('select, input, button, summary, [tabindex]'))
              .filter(e => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0)
              .filter(e => { const shut = e.closest('details:not([open])');
                             return !shut || (e.tagName === 'SUMMARY' && e.parentElement === shut); });
            const i = all.indexOf(document.querySelector(arguments[0]));
            document.activeElement.blur();
            window.__before = all[i - 1] || null;""", css)
    before = settled_region(d, rect)
    d.js("if (window.__before) window.__before.focus();")
    d.keys(d.main_window, "Tab")
    assert d.js("return document.activeElement === document.querySelector(arguments[0]);", css), \
        (css, d.js("return document.activeElement.outerHTML.slice(0, 80);"))
    after = settled_region(d, rect)
    strong = sum(1 for p, q in zip(before, after) if p != q and contrast(p, q) >= 3)
    return strong / (2 * (box[2] + box[3]))


def test_keyboard(d):
    """The preset menu and the anchor grid from the keyboard of the real window, and a number out of range."""
    d.start_app()
    d.select_preset(BLOG)
    is_open = "return document.getElementById('preset-menu').open;"
    active = "return document.activeElement.dataset.action || document.activeElement.dataset.anchor || document.activeElement.tagName;"
    d.js("document.querySelector('#preset-menu > summary').focus();")
    d.keys(d.main_window, "Return")
    wait_until(lambda: d.js(is_open), 10, "the menu to open")
    assert d.js("return document.querySelector('#preset-menu > summary').hasAttribute('title');") is False
    d.keys(d.main_window, "Tab", "Tab")
    assert d.js(active) == "duplicate", d.js(active)
    d.keys(d.main_window, "Escape")
    wait_until(lambda: not d.js(is_open), 10, "Escape to close the menu")
    assert d.js(active) == "SUMMARY", d.js(active)
    d.keys(d.main_window, "Return")
    wait_until(lambda: d.js(is_open), 10, "the menu to open again")
    d.keys(d.main_window, *["Tab"] * 7)
    wait_until(lambda: not d.js(is_open), 10, "tabbing past the last item to close the menu")

    d.set_control("canvas-mode", "size")
    d.js("document.querySelector('#anchor [aria-checked=\"true\"]').focus();")
    anchor = "return document.querySelector('#anchor [aria-checked=\"true\"]').dataset.anchor;"
    for key, expected in (("Right", "right"), ("Down", "bottomRight"), ("Right", "topLeft"), ("Up", "bottomLeft")):
        d.keys(d.main_window, key)
        assert d.js(anchor) == expected, (key, d.js(anchor))
        assert d.js(active) == expected, (key, d.js(active))
    d.keys(d.main_window, "Tab")
    assert d.js("return document.activeElement.id;") == "template", "the grid is one stop"

    d.js("document.getElementById('webp-quality').focus();")
    d.keys(d.main_window, "ctrl+a", "1", "0", "1", "Tab")
    assert d.js("return document.getElementById('webp-quality').getAttribute('aria-invalid');") == "true"
    assert d.js("return document.getElementById('webp-quality').title;") == "1〜100の整数を入力してください"
    d.session.wait_for("document.getElementById('preset-dirty').hidden === false", 10, "the change to count")
    saved = wait_until(lambda: (s := d.settings_file()) and s["current"]["output"]["webpQuality"] == 101 and s, 20,
                       "101 to be saved as typed")
    assert saved["current"]["canvas"]["anchor"] == "bottomLeft"


def test_look_at_both_sizes(d):
    """The window in WebKitGTK at its default and smallest sizes, light and dark: the preset bar's
    controls show a strong focus, and the bar, labels, buttons and status keep their words whole."""
    with open(os.path.join(UI_TESTS, "layout-probe.js"), encoding="utf-8") as f:
        probe = "return (" + f.read() + ")();"
    summary = {"kind": "finished", "jobId": 900, "waiting": 0, "summary": {
        "total": 1200, "converted": 1180, "skipped": 12, "failed": 8, "cancelled": True,
        "inputBytes": 4012000000, "outputBytes": 722000000, "problems": [], "firstOutput": "/tmp/x.webp"}}
    report = []
    for theme in ("light", "dark"):
        d.start_app(extra_env={"GTK_THEME": "Adwaita:dark"} if theme == "dark" else None)
        assert d.js("return matchMedia('(prefers-color-scheme: dark)').matches;") == (theme == "dark"), theme
        # The longest preset name with changes, so that the badge shows too.
        d.select_preset(THUMBNAIL)
        d.set_control("output-format", "png")
        d.session.async_script("""const done = arguments[arguments.length - 1];
            import('./js/app.js').then(m => { m.onJobEvent(arguments[0]); done(); });""", summary)
        for width, height in ((940, 780), (720, 560)):
            d._run(["wmctrl", "-r", "Pixmill", "-e", f"0,40,40,{width},{height}"])
            wait_until(lambda: d.js("return [innerWidth, innerHeight];") == [width, height], 20,
                       f"the window to take {width}x{height}")
            painted(d)
            result = d.js(probe)
            assert result["problems"] == [], (theme, width, result["problems"])
            assert "status-detail" not in result["cut"], (theme, width, result["cut"])
            detail = d.text("status-detail")
            assert detail == "1,180件成功・12件スキップ・8件失敗\u30003.7 GB → 689 MB（-82%）\u3000続けてドロップできます", \
                (theme, width, detail)
            for css in ("#preset", "#preset-save", "#preset-save-as", "#preset-menu > summary"):
                band = focus_band(d, css)
                report.append(f"{theme} {width}x{height} {css}: {band:.2f}")
                assert band >= 1.8, report[-1]
            d.screenshot(f"look-{theme}-{width}x{height}")
        # The other kinds of control, at the default size.
        d._run(["wmctrl", "-r", "Pixmill", "-e", "0,40,40,940,780"])
        wait_until(lambda: d.js("return innerWidth;") == 940, 20, "the window back at 940x780")
        d.set_control("canvas-mode", "size")
        for css in ("#resize-mode", "#template", "[data-bind='current.output.reencode']", "#pick-images",
                    "#anchor [aria-checked='true']", "#advanced > summary"):
            d.js("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });", css)
            band = focus_band(d, css)
            report.append(f"{theme} 940x780 {css}: {band:.2f}")
            assert band >= 1.8, report[-1]
        d.stop_app()
    print("focus bands in the real window:\n  " + "\n  ".join(report))


def test_drops_onto_fields(d):
    folder = photos_folder(d, ["jpeg-exif-camera/DSCN0010.jpg", "jpeg-exif-camera/Nikon_D70.jpg"])
    out = os.path.join(d.tmp, "out")
    os.makedirs(out)
    d.start_app()
    d.select_preset(BLOG)
    d.set_control("template", "{name}_dropped")
    d.set_control("destination-mode", "folder")
    d.set_control("destination-folder", out)
    path = os.path.join(d.data_dir, "settings.json")
    wait_until(lambda: (s := d.settings_file()) and s["current"]["destination"]["folder"] == out
               and s["current"]["naming"]["template"] == "{name}_dropped", 20, "the settings to be saved")
    time.sleep(1)
    saved = open(path, "rb").read(), os.stat(path).st_mtime_ns

    for field, photo, output in [("template", "DSCN0010.jpg", "DSCN0010_dropped.webp"),
                                 ("destination-folder", "Nikon_D70.jpg", "Nikon_D70_dropped.webp")]:
        d.drag_files_to([os.path.join(folder, photo)], field, lambda: os.path.exists(os.path.join(out, output)),
                        f"{output} from the drop onto {field}")
        d.session.wait_for("!document.getElementById('reveal').hidden", 60, "the summary")
        time.sleep(1)  # a save would come 300 ms after an edit
        assert d.js("return document.getElementById('template').value;") == "{name}_dropped", field
        assert d.js("return document.getElementById('destination-folder').value;") == out, field
        assert (open(path, "rb").read(), os.stat(path).st_mtime_ns) == saved, f"settings.json changed ({field})"
    assert sorted(os.listdir(out)) == ["DSCN0010_dropped.webp", "Nikon_D70_dropped.webp"], os.listdir(out)
    assert not [n for n in os.listdir(d.cwd) if n.startswith("file:") or "file:" in n], os.listdir(d.cwd)


def test_data_folder_and_shortcuts(d):
    """The shipped program keeps its files in the user's configuration folder and
    writes nothing else; Ctrl+Q and Ctrl+W end it as the close button does."""
    before = tree_files(d.home)
    for key, env, data in [("ctrl+q", {}, os.path.join(d.home, ".config", "pixmill")),
                           ("ctrl+w", {"XDG_CONFIG_HOME": os.path.join(d.home, "conf")},
                            os.path.join(d.home, "conf", "pixmill"))]:
        p, window = d.start_program(extra_env=env, unset=["PIXMILL_DATA_DIR"] + (["XDG_CONFIG_HOME"] if not env else []))
        wait_until(lambda: window_colours(d, window) > 16, 60, "the page in the window")
        d.keys(window, key)
        try:
            code = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{key} did not end the program")
        assert code == 0, (key, code, p.stderr.read())
        layout = json.load(open(os.path.join(data, "window.json")))
        assert (layout["width"], layout["height"]) == (940.0, 780.0), layout
        d.processes.remove(p)
    after = tree_files(d.home)
    new = sorted(set(after) - set(before))
    assert new == [".config/pixmill", ".config/pixmill/window.json", "conf", "conf/pixmill",
                   "conf/pixmill/window.json"], new
    assert not os.path.exists(os.path.join(d.home, "Library"))


def test_one_window_per_data_folder(d):
    """A second start on the same data folder, named through a link, brings the first
    window to the front and ends; a start on another folder has a window of its own."""
    first, window = d.start_program()
    wait_until(lambda: window_colours(d, window) > 16, 60, "the page in the window")
    d.main_window = window
    source = d._spawn([os.environ["PIXMILL_DRAG_SOURCE"], "/tmp"])
    other = d.find_window("drag source")

    def active():
        return d._run(["xdotool", "getactivewindow"]).stdout.strip()

    d._run(["xdotool", "windowactivate", "--sync", other])
    wait_until(lambda: active() == other, 20, "another window in front")
    link = os.path.join(d.tmp, "link-to-data")
    os.symlink(d.data_dir, link)
    second = subprocess.Popen([os.environ["PIXMILL_BIN"]], env=dict(d.env, PIXMILL_DATA_DIR=link), cwd=d.cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              start_new_session=True)
    d.processes.append(second)
    try:
        code = second.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise AssertionError("the second start did not end")
    assert code == 0, (code, second.stderr.read())
    wait_until(lambda: active() == window, 20, "the first window in front")
    d.screen_shot("second-start-brings-the-first-window")
    shown = d._run(["xdotool", "search", "--onlyvisible", "--name", "^Pixmill$"]).stdout.split()
    assert shown == [window], shown
    assert first.poll() is None

    elsewhere = os.path.join(d.tmp, "other-data")
    d.start_program(extra_env={"PIXMILL_DATA_DIR": elsewhere})
    wait_until(lambda: len(d._run(["xdotool", "search", "--onlyvisible", "--name", "^Pixmill$"]).stdout.split()) == 2,
               60, "a window for the other data folder")
    d._end(source)


def big_pictures(d):
    """A folder of 24 large pictures, slow enough to convert that a job outlives a user's
    action, and an empty folder for the outputs."""
    folder = os.path.join(d.tmp, "big")
    os.makedirs(folder)
    run_checked(["convert", "-size", "2400x1800", "plasma:", "-seed", "7", os.path.join(folder, "big-00.png")])
    for i in range(1, 24):
        shutil.copy(os.path.join(folder, "big-00.png"), os.path.join(folder, f"big-{i:02}.png"))
    out = os.path.join(d.tmp, "out")
    os.makedirs(out)
    return folder, out


def start_slow_avif_job(d, folder, out):
    """Starts the program and a job of |folder| into |out|, one AVIF at a time at the slowest
    speed; answers the program's pid."""
    d.start_app()
    d.set_control("output-format", "avif")
    d.set_control("avif-speed", "1")
    d.set_control("destination-mode", "folder")
    d.set_control("destination-folder", out)
    d.set_control("parallel", "1")
    pid = d.app_pid()
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)
    return pid


def process_ended(pid):
    return not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"


def test_quit_during_a_job(d):
    folder, out = big_pictures(d)
    d.start_app()
    d.set_control("output-format", "avif")
    d.set_control("destination-mode", "folder")
    d.set_control("destination-folder", out)
    d.set_control("parallel", "2")
    wait_until(lambda: (s := d.settings_file()) and s["current"]["destination"]["folder"] == out, 20, "the settings")
    pid = d.app_pid()
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)

    def outputs():
        return [n for n in os.listdir(out) if n.endswith(".avif")]

    def ended():
        return process_ended(pid)

    wait_until(outputs, 120, "the first output")
    # The question comes first; Return takes "キャンセル", the default, and
    # the window and the job stay.
    d.keys(d.main_window, "ctrl+q")
    question = d.prompt_window(d.main_window, timeout=20, what="the question before quitting")
    d.screen_shot("quit-question")
    done = len(outputs())
    d.keys(question, "Return")
    d.window_gone(question)
    wait_until(lambda: len(outputs()) > done, 120, "the job to go on after キャンセル")
    assert not ended(), "キャンセル ended the program"
    assert d.find_window("Pixmill", timeout=5) == d.main_window
    # "終了" ends the job and the program.
    d.keys(d.main_window, "ctrl+q")
    question = d.prompt_window(d.main_window, timeout=20, what="the question before quitting")
    d.keys(question, "Tab", "space")
    wait_until(ended, 60, "the program to end")
    names = os.listdir(out)
    assert not [n for n in names if n.startswith(".")], names  # no temporary file left
    assert 0 < len(names) < 24, names  # the job was ended, not run to its end
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            assert f.read(12)[4:8] == b"ftyp", name
    layout = json.load(open(os.path.join(d.data_dir, "window.json")))
    assert layout["width"] == 940.0, layout


def cpu_seconds(pid):
    """The CPU time of the process and all its threads so far; none once it has ended."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] == "Z":
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_quit_during_an_encode(d):
    """終了 while a large AVIF encodes, which cannot be interrupted: the process ends
    long before the encode could have, and writes nothing."""
    folder, out = os.path.join(d.tmp, "huge"), os.path.join(d.tmp, "out")
    os.makedirs(folder)
    os.makedirs(out)
    run_checked(["convert", "-size", "7000x5250", "gradient:navy-orange", "-attenuate", "0.4", "+noise",
                 "Gaussian", "-quality", "90", os.path.join(folder, "huge.jpg")])
    pid = start_slow_avif_job(d, folder, out)
    d.session.wait_for("!document.getElementById('cancel').hidden", 120, "the job")
    start = cpu_seconds(pid)
    # Eight seconds of one encoder thread's work: a small part of the whole encode.
    wait_until(lambda: cpu_seconds(pid) - start >= 8, 120, "the encode to be under way")
    d.keys(d.main_window, "ctrl+q")
    question = d.prompt_window(d.main_window, timeout=20, what="the question before quitting")
    d.screen_shot("quit-during-an-encode")
    d.keys(question, "Tab", "space")  # "終了"
    at_quit = cpu_seconds(pid)
    last = at_quit
    while (now := cpu_seconds(pid)) is not None:
        last = now
        time.sleep(0.05)
        assert last - at_quit < 120, "the program did not end"
    d.session = None
    spent_before, spent_after = at_quit - start, last - at_quit
    print(f"CPU seconds: {spent_before:.1f} encoding before 終了, {spent_after:.1f} from 終了 to the end")
    # Still encoding, the process would spend at least as much again after 終了.
    assert spent_after < spent_before / 2, (spent_before, spent_after)
    assert os.listdir(out) == [], os.listdir(out)


def stacking(d):
    """The managed windows from bottom to top, as X window ids."""
    r = d._run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
    return [str(int(w.strip().rstrip(","), 16)) for w in r.stdout.split("#")[-1].split() if w.strip(",")]


def test_quit_over_the_overwrite_prompt(d):
    main, out = two_outputs_on_disk(d)
    prompt = d.prompt_window(main)
    pid = d.app_pid()

    def ended():
        return process_ended(pid)

    d.keys(main, "ctrl+q")

    def question():
        r = d._run(["xdotool", "search", "--onlyvisible", "--name", "^Pixmill$"])
        others = [w for w in r.stdout.split() if w not in (main, prompt)]
        return others[-1] if others else None

    asked = wait_until(question, 20, "the question before quitting")
    # It is the window on top, above the prompt the user has not answered.
    wait_until(lambda: asked in stacking(d) and prompt in stacking(d), 20, "both windows managed")
    order = stacking(d)
    assert order.index(asked) > order.index(prompt), order
    d.screen_shot("quit-over-the-prompt")
    d.keys(asked, "Tab", "space")  # "終了"
    # The prompt goes with the choice, not when the program has ended.
    d.window_gone(prompt, timeout=20)
    wait_until(ended, 60, "the program to end")
    for name in ("Canon_40D_converted.webp", "Nikon_D70_converted.webp"):
        assert open(os.path.join(out, name)).read() == "old", name
    assert sorted(os.listdir(out)) == ["Canon_40D_converted.webp", "Nikon_D70_converted.webp"], os.listdir(out)


SNS = "SNS投稿（1080×1080px・JPEG）"
PHOTO = "写真軽量化（長辺1920px・JPEG）"


def test_quit_keeps_the_last_edit(d):
    """Every way of quitting writes what the page holds, also an edit made a moment
    before; a number field being typed in counts at its value from before."""
    ways = {"ctrl+q": lambda: d.keys(d.main_window, "ctrl+q"),
            "ctrl+w": lambda: d.keys(d.main_window, "ctrl+w"),
            "the close button": lambda: d._run(["wmctrl", "-c", "Pixmill"])}
    for way, quit_now in ways.items():
        for edit in ("a preset chosen", "a number still being typed"):
            d.start_app()
            d.select_preset(SNS)
            d.set_control("jpeg-quality", "90")
            wait_until(lambda: (s := d.settings_file()) and s["current"]["output"]["jpegQuality"] == 90
                       and s["selectedPresetId"] == "builtin-sns", 20, "90 saved")
            pid = d.app_pid()
            if edit == "a number still being typed":
                d.js("document.getElementById('jpeg-quality').focus();")
                d.keys(d.main_window, "ctrl+a", "2", "5")
                wait_until(lambda: d.settings_file()["current"]["output"]["jpegQuality"] == 25, 20, "25 saved")
                # 256 is out of range: the field holds it back, and the settings
                # keep the value from before it took the focus.
                d._run(["xdotool", "key", "--clearmodifiers", "6"])
                expected = {"jpegQuality": 90, "selectedPresetId": "builtin-sns"}
            else:
                d.select_preset(PHOTO)
                expected = {"jpegQuality": d.js("return Number(document.getElementById('jpeg-quality').value);"),
                            "selectedPresetId": "builtin-photo"}
            quit_now()
            wait_until(lambda: process_ended(pid), 30, f"{way} to end the program")
            saved = d.settings_file()
            got = {"jpegQuality": saved["current"]["output"]["jpegQuality"],
                   "selectedPresetId": saved["selectedPresetId"]}
            assert got == expected, (way, edit, got, expected)
            d.session = None
            d.stop_app()
    # The next start shows what was written.
    d.start_app()
    assert d.js("return document.getElementById('preset').value;") == expected["selectedPresetId"]
    assert d.js("return Number(document.getElementById('jpeg-quality').value);") == expected["jpegQuality"]
    d.screenshot("quit-keeps-the-last-edit-restarted")


def test_cancel_over_the_overwrite_prompt(d):
    """中断 while the overwrite prompt is open answers it with スキップ at once, and
    the job asks nothing more: no file is replaced."""
    main, out = two_outputs_on_disk(d)
    prompt = d.prompt_window(main)
    d.screen_shot("cancel-over-the-prompt-before")
    d.click("#cancel")
    d.window_gone(prompt, timeout=10)
    d.session.wait_for("document.getElementById('status-text').textContent === '処理を中断しました'", 60,
                       "the summary of the cancelled job")
    d.screen_shot("cancel-over-the-prompt-after")
    assert d.text("status-detail").startswith("0件成功・1件スキップ・0件失敗"), d.text("status-detail")
    r = d._run(["xdotool", "search", "--onlyvisible", "--name", "^Pixmill$"])
    assert r.stdout.split() == [main], r.stdout
    for name in ("Canon_40D_converted.webp", "Nikon_D70_converted.webp"):
        assert open(os.path.join(out, name)).read() == "old", name
    assert sorted(os.listdir(out)) == ["Canon_40D_converted.webp", "Nikon_D70_converted.webp"], os.listdir(out)


def test_page_back_after_its_web_process_ends(d):
    folder, out = big_pictures(d)
    pid = start_slow_avif_job(d, folder, out)  # slow enough that the job outlives the page's reload
    d.session.wait_for("document.getElementById('status-text').textContent.endsWith('件処理中')", 120, "the progress")
    # The cancel button's box in the window, and the red of its label.
    rect = d.js("""const r = document.getElementById('cancel').getBoundingClientRect();
                   return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];""")
    center = d.screen_point("cancel")

    def cancel_shown():
        try:
            return any(r > 150 and g < 110 and b < 110 for r, g, b in region(d, rect))
        except AssertionError:
            return False

    assert cancel_shown(), "the red of the cancel button is not where the test looks"
    web = [int(p) for p in d._run(["pgrep", "-P", str(pid), "-f", "WebKitWebProcess"]).stdout.split()]
    assert web, "no web process"
    for p in web:
        os.kill(p, signal.SIGKILL)
    # WebDriver's session ends with the web process; the window itself is
    # looked at from here on. The page comes back showing the job and 中断.
    def new_web_process():
        found = [int(p) for p in d._run(["pgrep", "-P", str(pid), "-f", "WebKitWebProcess"]).stdout.split()]
        return [p for p in found if p not in web]

    wait_until(new_web_process, 60, "a new web process")
    wait_until(cancel_shown, 60, "the page back with the cancel button")
    r = d._run(["xdotool", "mousemove", str(center[0]), str(center[1]), "click", "1"])
    assert r.returncode == 0, r.stderr
    # The job stops after its running file: the button goes with it.
    wait_until(lambda: not cancel_shown(), 180, "the job to stop")
    d.session = None
    assert len(os.listdir(out)) < 24, os.listdir(out)


def web_processes(d, pid):
    return [int(p) for p in d._run(["pgrep", "-P", str(pid), "-f", "WebKitWebProcess"]).stdout.split()]


def end_web_process(d, pid):
    """Ends the window's web process and gives once another one runs; WebDriver's session
    ends with it, so the window itself is looked at from here on."""
    old = web_processes(d, pid)
    assert old, "no web process"
    for p in old:
        os.kill(p, signal.SIGKILL)
    d.session = None
    wait_until(lambda: [p for p in web_processes(d, pid) if p not in old], 60, "a new web process")


def red_spot(d, rect):
    """The middle of the red (the 中断 button's label) in |rect| of the window, or none."""
    try:
        pixels = region(d, rect)
    except AssertionError:
        return None
    red = [(i % rect[2], i // rect[2]) for i, (r, g, b) in enumerate(pixels) if r > 150 and g < 110 and b < 110]
    if len(red) < 20:
        return None
    return rect[0] + sum(x for x, _ in red) // len(red), rect[1] + sum(y for _, y in red) // len(red)


def test_choosers_answer_the_page_that_came_back(d):
    """A chooser still open when the web process ends answers the page that is there
    then: the destination's chooser runs a job the page follows (and 中断 stops), the
    image chooser's pick is converted."""
    big, out = big_pictures(d)
    photos = photos_folder(d, ["jpeg-exif-camera/DSCN0010.jpg"])
    for part in ("destination", "images"):
        d.start_app()
        d.set_control("output-format", "avif")
        d.set_control("avif-speed", "1")
        d.set_control("destination-mode", "ask")
        d.set_control("parallel", "1")
        wait_until(lambda: (s := d.settings_file()) and s["current"]["destination"]["mode"] == "ask", 20,
                   "the settings")
        pid = d.app_pid()
        r = d.js("""const r = document.getElementById('drop-actions').getBoundingClientRect();
                    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];""")
        actions = (max(r[0] - 40, 0), r[1], r[2] + 40, r[3])
        if part == "destination":
            d.click("#pick-source-folder")
            d.choose_in_file_dialog("変換する画像のフォルダを選択", big, folder=True)
            d.find_window("保存先のフォルダを選択")
            end_web_process(d, pid)
            d.choose_in_file_dialog("保存先のフォルダを選択", out, folder=True)
            spot = wait_until(lambda: red_spot(d, actions), 120, "the page to show the job with 中断")
            d.screenshot("job-followed-after-the-web-process-ended")
            wait_until(lambda: [n for n in os.listdir(out) if n.endswith(".avif")], 180, "the first output")
            left, top = position(d, d.main_window)
            r = d._run(["xdotool", "mousemove", str(left + spot[0]), str(top + spot[1]), "click", "1"])
            assert r.returncode == 0, r.stderr
            wait_until(lambda: not red_spot(d, actions), 180, "中断 to stop the job")
            assert len(os.listdir(out)) < 24, os.listdir(out)
        else:
            d.click("#pick-images")
            d.find_window("変換する画像を選択")
            end_web_process(d, pid)
            d.choose_in_file_dialog("変換する画像を選択", os.path.join(photos, "DSCN0010.jpg"))
            # The pick is converted as the page would have: the destination is asked for.
            d.choose_in_file_dialog("保存先のフォルダを選択", photos, folder=True)
            wait_until(lambda: os.path.exists(os.path.join(photos, "DSCN0010_converted.avif")), 120,
                       "the picked image converted")
            d.screenshot("pick-converted-after-the-web-process-ended")
        d.stop_app()


def test_page_that_cannot_be_shown(d):
    """A web process that ends every time the page loads: the window stops reloading
    and says so in Japanese."""
    d.start_app()
    pid = d.app_pid()
    ended = []

    def threads(p):
        try:
            return len(os.listdir(f"/proc/{p}/task"))
        except OSError:
            return 0

    def given_up():
        # Once it has started its threads: WebKit itself aborts the program when a web
        # process ends before it has even said who it is.
        found = [p for p in web_processes(d, pid) if p not in ended and threads(p) >= 4]
        for p in found:
            os.kill(p, signal.SIGKILL)
            ended.append(p)
        return "the page cannot be shown" in open(d.app_log, errors="replace").read()

    d.session = None
    wait_until(given_up, 120, "the window to stop reloading")
    wait_until(lambda: window_colours(d, d.main_window) > 2, 20, "the message in the window")
    d.screenshot("page-cannot-be-shown")
    assert len(ended) < 10, ended


def test_typed_destination_folders(d):
    folder = photos_folder(d, ["jpeg-exif-camera/Nikon_D70.jpg"])
    d.start_app()
    d.select_preset(BLOG)
    d.set_control("destination-mode", "folder")
    # A relative folder is refused before anything is converted.
    d.set_control("destination-folder", "relative/out")
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)
    assert d.page_dialog_message() == "保存先のフォルダは絶対パスで指定してください。"
    d.click("#dialog-ok")
    assert not os.path.exists(os.path.join(d.cwd, "relative")), os.listdir(d.cwd)
    # "~/" is the home folder.
    d.set_control("destination-folder", "~/pm-out")
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)
    d.session.wait_for("!document.getElementById('reveal').hidden", 120, "the summary")
    assert os.listdir(os.path.join(d.home, "pm-out")) == ["Nikon_D70_converted.webp"]
    assert not os.path.exists(os.path.join(d.cwd, "~"))


def convert_one_photo_and_reveal(d):
    """Starts the app, converts a one-photo folder with the blog preset and clicks "reveal"; gives the folder."""
    folder = photos_folder(d, ["jpeg-exif-camera/DSCN0010.jpg"])
    d.start_app()
    d.select_preset(BLOG)
    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", folder, folder=True)
    d.session.wait_for("!document.getElementById('reveal').hidden", 120, "the summary")
    d.click("#reveal")
    return folder


def test_reveal_fallback(d):
    """No file manager on the bus: the folder opens with the default handler."""
    apps = os.path.join(d.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    log = os.path.join(d.tmp, "opened.log")
    with open(os.path.join(apps, "fake-folders.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Folders\n"
                f"Exec=sh -c 'echo \"$1\" >> {log}' sh %u\nMimeType=inode/directory;\n")
    with open(os.path.join(d.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ninode/directory=fake-folders.desktop\n")
    folder = convert_one_photo_and_reveal(d)
    wait_until(lambda: os.path.exists(log) and open(log).read().strip(), 20, "the folder to be opened")
    opened = open(log).read().split()
    assert opened in (["file://" + os.path.realpath(folder)], [os.path.realpath(folder)]), opened
    time.sleep(0.5)
    assert not d.js("return document.getElementById('dialog').open;")


def test_reveal_with_nothing_to_open(d):
    """Neither a file manager nor a handler for folders: the page shows why."""
    for apps in ("/usr/share/applications", "/usr/local/share/applications"):
        for name in os.listdir(apps) if os.path.isdir(apps) else []:
            with open(os.path.join(apps, name), errors="replace") as f:
                if "inode/directory" in f.read():
                    print(f"skipped: {name} opens folders on this machine")
                    return
    folder = convert_one_photo_and_reveal(d)
    message = d.page_dialog_message()
    print("the page shows:", message)
    assert message.strip(), "an empty failure text"


def test_chooser_start_folders(d):
    """Without a start folder each chooser opens in the user's folder for it, and a
    typed path, relative to that folder, is taken."""
    pictures, documents = os.path.join(d.home, "Bilder"), os.path.join(d.home, "Dokumente")
    os.makedirs(pictures)
    os.makedirs(documents)
    with open(os.path.join(d.home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_PICTURES_DIR="$HOME/Bilder"\nXDG_DOCUMENTS_DIR="$HOME/Dokumente"\n')
    shutil.copy(os.path.join(os.environ["PIXMILL_TESTDATA"], "jpeg-exif-camera", "DSCN0010.jpg"), pictures)
    photos_folder(d, ["jpeg-exif-camera/Nikon_D70.jpg"])
    shutil.move(os.path.join(d.tmp, "photos"), os.path.join(d.home, "photos"))
    d.cwd = d.tmp  # not one of the expected folders
    d.start_app()
    d.select_preset(BLOG)

    d.click("#pick-images")
    d.choose_in_file_dialog("変換する画像を選択", "DSCN0010.jpg")
    wait_until(lambda: os.path.exists(os.path.join(pictures, "DSCN0010_converted.webp")), 60, "the picked image")

    d.click("#pick-source-folder")
    d.choose_in_file_dialog("変換する画像のフォルダを選択", "photos", folder=True)
    wait_until(lambda: os.path.exists(os.path.join(d.home, "photos", "Nikon_D70_converted.webp")), 60,
               "the picked folder")

    d.click("#preset-menu > summary")
    d.click("#preset-menu [data-action='export']")
    window = d.find_window("プリセットを書き出す")
    wait_until(lambda: window_colours(d, window) > 16, 30, "the export dialog drawn")
    d.screen_shot("export-dialog")
    d.keys(window, "Return")  # the default name, in the start folder
    d.window_gone(window)
    wait_until(lambda: os.path.exists(os.path.join(documents, "pixmill-presets.json")), 20, "the exported file")
    # GTK's list of recent files would name the picks outside the data folder.
    assert not os.path.exists(os.path.join(d.env["XDG_DATA_HOME"], "recently-used.xbel"))


def test_colour_chooser_titles(d):
    """Each colour field opens the colour chooser titled with its label."""
    d.start_app()
    d.set_control("output-format", "jpeg")
    d.set_control("canvas-mode", "uniform")
    d.set_control("canvas-color-kind", "custom")
    for field, title in [("background", "透過部分の色"), ("canvas-color", "余白の色")]:
        d.session.wait_for(f"document.getElementById('{field}').getBoundingClientRect().width > 0", 20, field)
        d.click_with_mouse(field)
        chooser = d.find_window(title, timeout=20)
        d.screen_shot("colour-chooser-" + field)
        d.keys(chooser, "Escape")
        d.window_gone(chooser)


# The page's controls a keyboard user can reach, in page order: shown, enabled, in the Tab order.
TABBABLE = """return Array.from(document.querySelectorAll('select, input, button, summary, [tabindex]'))
    .filter(e => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0)
    .filter(e => { const shut = e.closest('details:not([open])');
                   return !shut || (e.tagName === 'SUMMARY' && e.parentElement === shut); })"""
DESCRIBE = """(e) => e.id || (e.querySelector && e.querySelector('[id]') ? 'well:' + e.querySelector('[id]').id : '')
    || e.dataset.bind || e.dataset.anchor || e.dataset.action || e.textContent.trim() || e.tagName"""


def test_tab_reaches_every_control(d):
    """In the real window the Tab key reaches every control, the colour fields too,
    each showing its focus; Space or Return on a colour field opens its chooser,
    again and again."""
    d.start_app()
    d.set_control("output-format", "jpeg")
    d.set_control("canvas-mode", "uniform")
    d.set_control("canvas-color-kind", "custom")
    d.js("document.getElementById('advanced').open = true;")
    expected = d.js(TABBABLE + ".map(" + DESCRIBE + ");")
    assert "well:background" in expected and "well:canvas-color" in expected, expected
    d.js("""window.__stops = [];
            document.addEventListener('focusin', (e) => window.__stops.push((""" + DESCRIBE + """)(e.target)));
            document.getElementById('preset').focus();""")
    d._run(["xdotool", "windowfocus", "--sync", d.main_window])
    d._run(["xdotool", "key", "--clearmodifiers", "--delay", "60"] + ["Tab"] * (len(expected) + 2), timeout=60)
    d.session.wait_for(f"window.__stops.length >= {len(expected) + 2}", 30, "the Tab key to go round")
    stops = d.js("return window.__stops;")
    missed = [e for e in expected if e not in stops]
    assert not missed, (missed, stops)

    for well, title in [(".color-well:has(#background)", "透過部分の色"), (".color-well:has(#canvas-color)", "余白の色")]:
        d.js("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });", well)
        band = focus_band(d, well)
        assert band >= 1.8, (well, band)
        d.screenshot("tab-on-" + title)
        for key in ("space", "Return", "space"):
            d.keys(d.main_window, key)
            chooser = d.find_window(title, timeout=20)
            if key == "Return":
                d.screen_shot("chooser-by-key-" + title)
            d.keys(chooser, "Escape")
            d.window_gone(chooser)
            assert d.js("return document.activeElement === document.querySelector(arguments[0]);", well), key


TESTS = {
    "presets_and_restart": (test_presets_and_restart, {}),
    "window_layout": (test_window_layout, {"window_manager": True}),
    "convert_blog_and_reveal": (test_convert_blog_and_reveal, {"session_bus": True}),
    "preset_files_through_dialogs": (test_preset_files_through_dialogs, {}),
    "overwrite_prompt": (test_overwrite_prompt, {}),
    "update_notice": (test_update_notice, {}),
    "look_at_both_sizes": (test_look_at_both_sizes, {"window_manager": True}),
    "keyboard": (test_keyboard, {}),
    "drops_onto_fields": (test_drops_onto_fields, {}),
    "data_folder_and_shortcuts": (test_data_folder_and_shortcuts, {}),
    "quit_during_a_job": (test_quit_during_a_job, {}),
    "quit_over_the_overwrite_prompt": (test_quit_over_the_overwrite_prompt, {"window_manager": True}),
    "quit_during_an_encode": (test_quit_during_an_encode, {}),
    "one_window_per_data_folder": (test_one_window_per_data_folder, {"window_manager": True}),
    "cancel_over_the_overwrite_prompt": (test_cancel_over_the_overwrite_prompt, {}),
    "quit_keeps_the_last_edit": (test_quit_keeps_the_last_edit, {"window_manager": True}),
    "tab_reaches_every_control": (test_tab_reaches_every_control, {}),
    "typed_destination_folders": (test_typed_destination_folders, {}),
    "choosers_answer_the_page_that_came_back": (test_choosers_answer_the_page_that_came_back, {}),
    "page_that_cannot_be_shown": (test_page_that_cannot_be_shown, {}),
    "page_back_after_its_web_process_ends": (test_page_back_after_its_web_process_ends, {}),
    "reveal_fallback": (test_reveal_fallback, {"session_bus": True, "file_manager": False}),
    "reveal_with_nothing_to_open": (test_reveal_with_nothing_to_open, {"session_bus": True, "file_manager": False}),
    "chooser_start_folders": (test_chooser_start_folders, {"chooser_cwd": False}),
    "colour_chooser_titles": (test_colour_chooser_titles, {}),
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in TESTS:
        print("usage: e2e.py " + "|".join(TESTS), file=sys.stderr)
        return 2
    name = sys.argv[1]
    test, options = TESTS[name]
    desktop = Desktop(name, **options)
    try:
        test(desktop)
    except Exception:
        try:
            if desktop.session:
                desktop.screenshot("failed-" + name)
            desktop.screen_shot("failed-screen-" + name)
        except Exception:
            pass
        raise
    finally:
        desktop.close()
    print(f"{name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
