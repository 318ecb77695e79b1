#!/usr/bin/env python3
"""Where the windows of run.sh and viewer.sh go: on a Wayland desktop (a private headless sway),
on an X display (a private Xvfb), and with neither, where run.sh starts a virtual X display of its
own and says so. Each case runs the scripts' own display step in a clean environment."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(ROOT, "scripts", "lib", "desktop.sh")

# Runs the display step of run.sh, prints what the application is given, and stops a virtual
# display that it started.
RUN_STEP = r"""
source "$1"
open_window_display
printf 'virtual=%s\n' "${virtual_display_pid:+yes}"
printf 'DISPLAY=%s\nWAYLAND_DISPLAY=%s\n' "${DISPLAY:-}" "${WAYLAND_DISPLAY:-}"
printf 'NIVRA_DESKTOP=%s\nGDK_BACKEND=%s\n' "${NIVRA_DESKTOP:-}" "${GDK_BACKEND:-}"
if [[ -n "${virtual_display_pid:-}" ]]; then
  xdpyinfo >/dev/null 2>&1 && echo 'reachable=yes'
  kill "$virtual_display_pid"
  wait "$virtual_display_pid" 2>/dev/null || true
fi
"""


def wait_for(ready, what, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.05)
    raise AssertionError(what + " did not start")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Desktops(unittest.TestCase):
    """A headless sway and an Xvfb for the whole class; each case picks what it sees."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nivra-desktop-")
        cls.runtime = os.path.join(cls.dir, "run")
        os.mkdir(cls.runtime, 0o700)
        config = os.path.join(cls.dir, "sway.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("output HEADLESS-1 resolution 800x600\nxwayland disable\n")
        env = dict(os.environ, XDG_RUNTIME_DIR=cls.runtime, WLR_BACKENDS="headless",
                   WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman", WLR_HEADLESS_OUTPUTS="1")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        # sway refuses to run as root; in a user namespace of its own it runs all the same.
        cls.sway = subprocess.Popen(["unshare", "--user", "sway", "-c", config], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.xvfb = None
        try:
            wait_for(lambda: any(n.startswith("wayland-") and not n.endswith(".lock")
                                 for n in os.listdir(cls.runtime)), "sway")
            cls.wayland = next(n for n in os.listdir(cls.runtime)
                               if n.startswith("wayland-") and not n.endswith(".lock"))
            read, write = os.pipe()
            cls.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten",
                 "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                cls.x_display = ":" + f.readline().strip()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for process in (cls.xvfb, cls.sway):
            if process:
                stop(process)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def environment(self, wayland=None, x=None, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "NIVRA_DESKTOP",
                            "GDK_BACKEND")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        if wayland:
            env["WAYLAND_DISPLAY"] = wayland
        if x:
            env["DISPLAY"] = x
        env.update(extra)
        return env

    def run_step(self, env):
        out = subprocess.run(["bash", "-c", RUN_STEP, "step", LIB], env=env, check=True,
                             capture_output=True, text=True, timeout=60).stdout
        lines = out.splitlines()
        values = dict(line.split("=", 1) for line in lines if "=" in line and " " not in line)
        return lines, values

    def viewer_desktop(self, env):
        return subprocess.run(["bash", "-c", 'source "$1"; window_desktop', "viewer", LIB],
                              env=env, check=True, capture_output=True, text=True,
                              timeout=60).stdout.strip()

    def test_wayland_desktop_without_x(self):
        env = self.environment(wayland=self.wayland, XDG_SESSION_TYPE="wayland")
        lines, values = self.run_step(env)
        self.assertEqual(values["virtual"], "", lines)
        self.assertIn("Nivra Remote opens on your Wayland desktop (%s)." % self.wayland, lines)
        self.assertFalse(any("virtual display" in line for line in lines), lines)
        self.assertEqual((values["WAYLAND_DISPLAY"], values["DISPLAY"]), (self.wayland, ""))
        self.assertEqual((values["NIVRA_DESKTOP"], values["GDK_BACKEND"]), ("wayland", "wayland"))
        self.assertEqual(self.viewer_desktop(env), "wayland")
        # Without XDG_SESSION_TYPE too: WAYLAND_DISPLAY alone makes it a Wayland desktop.
        self.assertEqual(self.viewer_desktop(self.environment(wayland=self.wayland)), "wayland")

    def test_x_display(self):
        env = self.environment(x=self.x_display)
        lines, values = self.run_step(env)
        self.assertEqual(values["virtual"], "", lines)
        self.assertIn("Nivra Remote opens on your X display %s." % self.x_display, lines)
        self.assertEqual((values["NIVRA_DESKTOP"], values["GDK_BACKEND"]), ("x11", "x11"))
        self.assertEqual(self.viewer_desktop(env), "x11")

    def test_forced_x11_on_a_wayland_desktop_with_an_x_display(self):
        env = self.environment(wayland=self.wayland, x=self.x_display, NIVRA_DESKTOP="x11")
        lines, values = self.run_step(env)
        self.assertIn("Nivra Remote opens on your X display %s." % self.x_display, lines)
        self.assertEqual(values["GDK_BACKEND"], "x11")
        self.assertEqual(self.viewer_desktop(env), "x11")

    def test_no_display_starts_a_virtual_one(self):
        # A Wayland display that does not answer (its compositor is gone) counts as none.
        gone = os.path.join(self.dir, "gone")
        dead = socket.socket(socket.AF_UNIX)
        dead.bind(gone)
        dead.close()
        for env in (self.environment(), self.environment(wayland=gone)):
            lines, values = self.run_step(env)
            self.assertEqual(values["virtual"], "yes", lines)
            self.assertEqual(values.get("reachable"), "yes", lines)
            self.assertIn("No display was available: the application runs on the virtual "
                          "display %s." % values["DISPLAY"], lines)
            self.assertEqual(values["WAYLAND_DISPLAY"], "")
            self.assertEqual((values["NIVRA_DESKTOP"], values["GDK_BACKEND"]), ("x11", "x11"))
            self.assertEqual(self.viewer_desktop(env), "")

    def test_viewer_refuses_without_a_desktop(self):
        done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "viewer.sh"), "1", "2"],
                              env=self.environment(), capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("The viewer opens a window: run it on your desktop", done.stderr)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    unittest.main()
