#!/usr/bin/env python3
"""The Debian package on a real systemd: a Debian 12 container boots, the package installs there
and starts its filter service, systemd restarts the filter when it is killed and gives up on a
crash loop, and removing the package takes the service with it.

Usage: package_in_container.py CPACK CPACK_CONFIG CACHE_DIR

The Debian 12 tree (minbase with systemd and the package's dependencies) is made once from the
mirror ($VANTRY_DEBIAN_MIRROR, else http://deb.debian.org/debian) and kept in CACHE_DIR; every run
boots an overlay of it, without network, and throws the overlay away. Exits 77 (skipped) when not
root, when debootstrap, systemd-nspawn or nsenter is missing, or when the mirror cannot be reached
for what the cache lacks.
"""
import contextlib
import ctypes
import fcntl
import glob
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

CPACK, CPACK_CONFIG, CACHE = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
MIRROR = os.environ.get("VANTRY_DEBIAN_MIRROR", "http://deb.debian.org/debian")
SERVICE = "vantryfilter.service"
PACKAGE_MOUNT = "/mnt/vantrykey-package"
SKIPPED = 77


class Skip(Exception):
    pass


def require_host():
    if os.geteuid() != 0:
        raise Skip("not root: booting a container needs root")
    for tool, package in [("debootstrap", "debootstrap"), ("systemd-nspawn", "systemd-container"),
                          ("nsenter", "util-linux"), ("unshare", "util-linux")]:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed (Debian package {package})")


def mirror_reachable():
    try:
        with urllib.request.urlopen(f"{MIRROR}/dists/bookworm/Release", timeout=15):
            return True
    except OSError:
        return False


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(
            f"{command} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def make_package(directory):
    run([CPACK, "--config", CPACK_CONFIG, "-B", directory])
    (deb,) = glob.glob(os.path.join(directory, "vantrykey_*.deb"))
    return pathlib.Path(deb)


def in_chroot(root, command):
    """A command in the tree with /proc and the host's name lookup, mounted only for it."""
    for name in ("resolv.conf", "hosts"):
        (root / "etc" / name).touch()
    script = ('mount -t proc proc "$0/proc" && mount --bind /etc/resolv.conf "$0/etc/resolv.conf"'
              ' && mount --bind /etc/hosts "$0/etc/hosts" && exec chroot "$0" "$@"')
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                           str(root), *command], capture_output=True, text=True,
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                               "DEBIAN_FRONTEND": "noninteractive", "LANG": "C"})


def base_tree(depends):
    """Debian 12 minbase with systemd and the package's dependencies, made once."""
    CACHE.mkdir(parents=True, exist_ok=True)
    base, made = CACHE / "bookworm", CACHE / "bookworm.made"
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not made.exists():
            if not mirror_reachable():
                raise Skip(f"the Debian mirror {MIRROR} cannot be reached for the Debian 12 tree")
            shutil.rmtree(base, ignore_errors=True)
            run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                 "bookworm", str(base), MIRROR])
            made.touch()
        # Only new dependencies are fetched: the container itself has no network.
        satisfied = in_chroot(base, ["apt-get", "satisfy", "-y", "-q", "--no-install-recommends",
                                     depends])
        if satisfied.returncode != 0:
            if not mirror_reachable():
                raise Skip(f"the Debian mirror {MIRROR} cannot be reached for the dependencies")
            raise AssertionError(f"the package's dependencies cannot be installed on Debian 12:\n"
                                 f"{depends}\n{satisfied.stdout}{satisfied.stderr}")
    return base


def die_with_parent():
    # The container goes down with the test, whatever ends it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def wait_for(what, condition, tries=300, interval=0.1):
    for _ in range(tries):
        if condition():
            return
        time.sleep(interval)
    raise AssertionError(f"gave up waiting for {what}")


class Container:
    """A booted overlay of the base tree, with the package's folder mounted read-only."""

    def __init__(self, base, package_dir, scratch, log):
        for name in ("upper", "work", "root"):
            (scratch / name).mkdir()
        script = ('mount -t overlay overlay -o "lowerdir=$0,upperdir=$1/upper,workdir=$1/work"'
                  ' "$1/root" && exec systemd-nspawn -q -D "$1/root" --boot --register=no'
                  ' --keep-unit --private-network --bind-ro="$2:' + PACKAGE_MOUNT + '"')
        self.nspawn = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(base),
             str(scratch), str(package_dir)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent)
        self.init = None

    def boot(self):
        wait_for("the container's systemd", self.find_init)
        wait_for("systemd's control socket", lambda: self.inside(
            "test", "-S", "/run/systemd/private").returncode == 0)
        state = self.inside("systemctl", "is-system-running", "--wait", timeout=180).stdout.strip()
        if state not in ("running", "degraded"):
            raise AssertionError(f"the container booted to {state!r}")

    def find_init(self):
        if self.nspawn.poll() is not None:
            raise AssertionError(f"systemd-nspawn exited {self.nspawn.returncode}")
        children = pathlib.Path(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children")
        for child in children.read_text().split():
            with contextlib.suppress(OSError):
                if pathlib.Path(f"/proc/{child}/comm").read_text().strip() == "systemd":
                    self.init = int(child)
        return self.init is not None

    def inside(self, *command, timeout=120):
        return subprocess.run(
            ["nsenter", "-t", str(self.init), "-m", "-u", "-i", "-n", "-p", "--", *command],
            capture_output=True, text=True, timeout=timeout,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
                 "LANG": "C"})

    def must(self, *command, timeout=120):
        result = self.inside(*command, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(
                f"{command} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result.stdout

    def kill(self, pid):
        # bash's own kill: minbase has no procps.
        self.must("bash", "-c", 'kill -KILL "$0"', pid)

    def exists(self, path):
        # A link whose target went is still left behind.
        return self.inside("sh", "-c", '[ -e "$0" ] || [ -L "$0" ]', path).returncode == 0

    def service(self, *properties):
        shown = self.must("systemctl", "show", SERVICE, *(f"--property={p}" for p in properties))
        return dict(line.split("=", 1) for line in shown.splitlines())

    def restarted_since(self, main_pid):
        shown = self.service("ActiveState", "MainPID")
        return shown["ActiveState"] == "active" and shown["MainPID"] not in ("0", main_pid)

    def stop(self):
        # systemd-nspawn shuts a booted container down on SIGTERM.
        self.nspawn.terminate()
        try:
            self.nspawn.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def install(container, deb):
    """Installing enables and starts the service: its filter judges flows under the unit's
    hardening (the service is active only once the filter says so)."""
    container.must("apt-get", "install", "-y", "-q", "--no-install-recommends",
                   f"{PACKAGE_MOUNT}/{deb.name}")
    check(container.must("systemctl", "is-enabled", SERVICE).strip() == "enabled",
          "the service is not enabled after installing")
    wait_for("the service to be active",
             lambda: container.service("ActiveState")["ActiveState"] == "active")
    check(container.must("stat", "-c", "%a %U", "/var/lib/vantrykey").strip() == "700 root",
          "the state directory is not root's alone")


def remove(container):
    """Removing takes the service, its unit and its programs away."""
    container.must("apt-get", "remove", "-y", "-q", "vantrykey")
    shown = container.service("LoadState", "ActiveState")
    check(shown == {"LoadState": "not-found", "ActiveState": "inactive"},
          f"systemd still knows the removed service: {shown}")
    for path in ("/usr/lib/systemd/system/vantryfilter.service",
                 "/etc/systemd/system/multi-user.target.wants/vantryfilter.service",
                 "/usr/bin/VantryFilter"):
        check(not container.exists(path), f"{path} outlived the package")
    check(container.inside("pidof", "VantryFilter").returncode != 0,
          "a filter process outlived the package")


def exercise(container, deb):
    install(container, deb)
    state = container.must("env", "VANTRY_STORE_DIR=/var/lib/vantrykey", "vantryctl", "state")
    check(state.startswith("state=absent ") and 'store="/var/lib/vantrykey"' in state,
          f"vantryctl reads an unexpected store: {state}")

    # A killed filter is restarted.
    first = container.service("MainPID")["MainPID"]
    container.kill(first)
    wait_for("systemd to restart the filter", lambda: container.restarted_since(first))
    check(container.service("NRestarts")["NRestarts"] == "1", "the restart was not systemd's")

    remove(container)
    # Purging also takes the stored state and the autostart entry.
    container.must("apt-get", "purge", "-y", "-q", "vantrykey")
    for path in ("/var/lib/vantrykey", "/etc/xdg/autostart/com.korvane.vantrykey.desktop"):
        check(not container.exists(path), f"{path} outlived purging the package")
    check(container.inside("dpkg-query", "-W", "vantrykey").returncode != 0,
          "dpkg still lists the purged package")

    # Installed again, a crash loop ends with the service failed, not restarting for ever.
    install(container, deb)
    for _ in range(10):
        main = container.service("MainPID")["MainPID"]
        container.kill(main)
        wait_for("the next start or the end of the loop", lambda: (
            container.service("ActiveState")["ActiveState"] == "failed" or
            container.restarted_since(main)))
        if container.service("ActiveState")["ActiveState"] == "failed":
            break
    # Failed, not waiting to restart: the start limit refused the next start. All the starts fall
    # well within the limit's interval, so no start was forgiven.
    shown = container.service("ActiveState", "NRestarts", "StartLimitBurst")
    check(shown["ActiveState"] == "failed" and shown["NRestarts"] == shown["StartLimitBurst"],
          f"the crash loop did not end at the start limit: {shown}")
    # And the failed service goes with the package too.
    remove(container)


def main():
    try:
        require_host()
        with tempfile.TemporaryDirectory(dir=CACHE.parent) as scratch:
            scratch = pathlib.Path(scratch)
            deb = make_package(scratch / "package")
            depends = run(["dpkg-deb", "--field", str(deb), "Depends"]).strip()
            base = base_tree(depends)
            started = time.monotonic()
            with open(scratch / "console.log", "w") as log:
                container = Container(base, deb.parent, scratch, log)
                try:
                    container.boot()
                    exercise(container, deb)
                except AssertionError:
                    log.flush()
                    print((scratch / "console.log").read_text()[-4000:], file=sys.stderr)
                    raise
                finally:
                    container.stop()
            print(f"booted, installed, restarted and removed in {time.monotonic() - started:.1f} s")
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
