"""What the desktop tests share: processes of their own, waiting for conditions, X input."""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

SKIPPED = 77  # the exit code that tells ctest a test was skipped
STEP_TIMEOUT = 60  # seconds for any one step to come true, on a loaded machine too


def poll(check, timeout):
    """The first true value of check(), looked for every 50 ms, or None after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if value := check():
            return value
        time.sleep(0.05)
    return None


def wait_for(what, check, watched=()):
    """The first true value of check(); fails when a watched process ends or the step times out."""
    def ended():
        return next((p for p in watched if p.popen.poll() is not None), None)

    value = poll(lambda: check() or ended(), STEP_TIMEOUT)
    if isinstance(value, Process):
        raise AssertionError(f"{what}: {value.name} ended ({value.popen.returncode}):\n"
                             f"{value.output()}")
    if not value:
        said = "".join(f"\n--- {p.name}:\n{p.output()[-2000:]}" for p in watched)
        raise AssertionError(f"timed out waiting for {what}{said}")
    return value


def ends_with_the_test(test=os.getpid()):
    """Run in a child before it starts its program: the child ends when the test does, even
    when the test is killed (PR_SET_PDEATHSIG), or at once when the test is already gone."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(1, signal.SIGTERM) != 0 or os.getppid() != test:
        os._exit(1)


class Process:
    """A program started by the test, its output kept in a file; it ends with the test."""

    def __init__(self, name, arguments, env, directory, **options):
        self.name = name
        self.log = os.path.join(directory, name + ".log")
        with open(self.log, "w") as file:
            self.popen = subprocess.Popen(arguments, env=env, stdout=file, stderr=subprocess.STDOUT,
                                          preexec_fn=ends_with_the_test, **options)

    def output(self):
        with open(self.log, errors="replace") as file:
            return file.read()

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


def start_xvfb(directory, env, size):
    """An X server of its own on a free display; gives the process and the display's name."""
    read, write = os.pipe()
    xvfb = Process("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0",
                            f"{size[0]}x{size[1]}x24", "-nolisten", "tcp"], env, directory,
                   pass_fds=(write,))
    os.close(write)
    with os.fdopen(read) as displays:
        return xvfb, ":" + displays.readline().strip()


def application_env(env, leak_checked=True):
    """The environment the application runs in under these tests.

    It draws without OpenGL: the tests look at windows and input, and a graphics driver that is
    unloaded at exit leaves allocations that LeakSanitizer can name by no library. Where Qt's
    Wayland platform is used, leaks are not looked for at exit at all: it leaves the graphics
    driver's, libwayland-client's and libxkbcommon's allocations behind, the driver's unnamed, so
    no suppression can single them out. The application's own code is leak-checked by the unit
    suites and the X11 test.
    """
    result = dict(env, QT_QUICK_BACKEND="software", QT_XCB_GL_INTEGRATION="none")
    if not leak_checked:
        result["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return result


def session_of_its_own():
    """As root, the session gets a network namespace of its own, with loopback only, and its own
    directory of X sockets: X and D-Bus clients find their servers by abstract socket names
    first, and an X server that exits unlinks its socket file by display number, both of which
    another desktop test running on the same machine would share otherwise. (Display numbers stay
    apart through the lock files in /tmp, which are shared on purpose.)"""
    if os.geteuid() != 0:
        return
    sockets = "/tmp/.X11-unix"
    os.makedirs(sockets, mode=0o1777, exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, clone_newnet, ms_rec, ms_private = 0x00020000, 0x40000000, 0x4000, 0x40000
    if (libc.unshare(clone_newns | clone_newnet) != 0
            or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
            or libc.mount(b"tmpfs", sockets.encode(), b"tmpfs", 0, b"mode=1777") != 0):
        raise OSError(ctypes.get_errno(), "cannot make the session's own network and X sockets")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def prepare_session(test_class, prefix):
    """Gives the test class a scratch directory and a list of the processes it starts, both
    removed even when the set-up fails half way (processes stopped last first); returns a runtime
    directory for the session."""
    session_of_its_own()
    test_class.directory = tempfile.mkdtemp(prefix=prefix)
    test_class.processes = []
    test_class.addClassCleanup(shutil.rmtree, test_class.directory, ignore_errors=True)
    test_class.addClassCleanup(
        lambda: [process.stop() for process in reversed(test_class.processes)])
    runtime = os.path.join(test_class.directory, "runtime")
    os.mkdir(runtime, 0o700)
    return runtime
