#!/usr/bin/env python3
"""Start-up of the window: first paint and idle memory, for one or more builds.

    bench/startup.py [--starts N] BIN [BIN ...]

Each BIN (for example the pixmill of today's main and the one of a branch) is
started N times (5 by default), the builds taking turns, each start on a fresh
Xvfb display with a fresh home and data folder and nothing else changed in
the environment. Measured from the launch:

- map: the window "Pixmill" is viewable;
- first paint: the window shows the page (its pixels hold more than a few
  colours, where an empty frame holds one);
- frames before the page: the colours shown between map and first paint
  (a grey frame shows up here as the theme's background);
- idle PSS: proportional memory of the program and every process below it
  (web and network processes), 3 s after the first paint.

Prints the median (and range) per build. Needs Xvfb and libX11.
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_errors = ERROR_HANDLER(lambda display, event: 0)  # a window that went away meanwhile
x11.XSetErrorHandler(ignore_errors)
ZPIXMAP = 2
IS_VIEWABLE = 2


def colours(display, window):
    """The set of colours of the window's pixels (every 7th), or None while it is not viewable."""
    attrs = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attrs)) or attrs.map_state != IS_VIEWABLE:
        return None
    image = x11.XGetImage(display, window, 0, 0, attrs.width, attrs.height, 0xFFFFFFFF, ZPIXMAP)
    if not image:
        return None
    img = image.contents
    data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    found = set()
    step = 4 * 7
    for row in range(0, img.height, 3):
        line = data[row * img.bytes_per_line: row * img.bytes_per_line + img.width * 4]
        found.update(line[i:i + 3] for i in range(0, len(line) - 3, step))
    x11.XFree(img.data)
    x11.XFree(image)
    return found


def find_window(env, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"], env=env,
                       capture_output=True, text=True)
    ids = r.stdout.split()
    return int(ids[-1]) if r.returncode == 0 and ids else None


def tree_pss_mb(root_pid):
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            parents[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            pass
    tree, grew = {root_pid}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total / 1024.0, len(tree)


def one_start(binary):
    tmp = tempfile.mkdtemp(prefix="pixmill-startup-")
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    env = {k: v for k, v in os.environ.items()
           if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                        "PIXMILL_DATA_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")}
    env.update(DISPLAY=":" + number, HOME=os.path.join(tmp, "home"), GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    os.makedirs(env["HOME"])
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    app = None
    try:
        t0 = time.monotonic()
        app = subprocess.Popen([binary], env=env, cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        window = mapped = painted = None
        before = []  # the dominant colours shown before the page
        while time.monotonic() - t0 < 30 and painted is None:
            if window is None:
                window = find_window(env, "Pixmill")
                if window is None:
                    time.sleep(0.01)
                    continue
            seen = colours(display, window)
            now = time.monotonic() - t0
            if seen is None:
                window = None  # not the mapped window after all
                time.sleep(0.005)
                continue
            if mapped is None:
                mapped = now
            if len(seen) > 16:
                painted = now
            elif seen:
                before.extend("#" + c[::-1].hex() for c in seen if len(c) == 3)
        time.sleep(3)
        pss, processes = tree_pss_mb(app.pid)
        return {"map": mapped, "paint": painted, "before": sorted(set(before)), "pss": pss, "processes": processes}
    finally:
        if display:
            x11.XCloseDisplay(display)
        for p in (app, xvfb):
            if p and p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    results = {b: [] for b in args.binaries}
    for _ in range(args.starts):
        for b in args.binaries:
            results[b].append(one_start(os.path.abspath(b)))

    def summary(values, unit):
        values = [v for v in values if v is not None]
        if not values:
            return "-"
        return f"{statistics.median(values):.2f}{unit} ({min(values):.2f}–{max(values):.2f})"

    for b, runs in results.items():
        print(b)
        print(f"  map          {summary([r['map'] for r in runs], ' s')}")
        print(f"  first paint  {summary([r['paint'] for r in runs], ' s')}"
              f"  [{sum(r['paint'] is None for r in runs)} of {len(runs)} never painted]")
        print(f"  idle PSS     {summary([r['pss'] for r in runs], ' MB')}  ({runs[0]['processes']} processes)")
        shown = sorted({c for r in runs for c in r["before"]})
        print(f"  before paint {' '.join(shown) if shown else 'nothing'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
