#!/usr/bin/env python3
"""The Debian package on a real systemd: a Debian 12 container boots, the package installs there
and starts its filter service, which judges every connection of the container: plain curl, with
no proxy setting, is refused a blocked site while locked and loads an allowed one from a site in
a network namespace of the test's own. systemd restarts the filter when it is killed; stopping
the service, a crash loop past its start limit and removing the package leave no rule behind.

Usage: package_in_container.py CPACK CPACK_CONFIG CACHE_DIR STORE_REQUEST TLS_SITE

The state is changed as the application changes it, through the service's socket (STORE_REQUEST,
run inside the container, sends one request): the filter enforces the state the service holds,
and a file written into its store is not read.

The Debian 12 tree (minbase with systemd, the package's dependencies and curl) is made once from
the mirror ($VANTRY_DEBIAN_MIRROR, else the first bookworm mirror of the machine's own apt
sources) and kept in CACHE_DIR; every
run boots an overlay of it, with no network but a veth to the site, and throws the overlay away.
Exits 77 (skipped) when not root, when debootstrap, systemd-nspawn, nsenter, ip or openssl is
missing, when no mirror is set up, or when the mirror cannot be reached for what the cache lacks.
"""
import contextlib
import ctypes
import fcntl
import glob
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

CPACK, CPACK_CONFIG, CACHE = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
STORE_REQUEST, TLS_SITE = sys.argv[4], sys.argv[5]
APT_SOURCES = pathlib.Path("/etc/apt")
SERVICE = "vantryfilter.service"
PACKAGE_MOUNT = "/mnt/vantrykey-package"
STORE = "/var/lib/vantrykey"
STORE_SOCKET = "/run/vantrykey/store.sock"
# What the test runs inside the container besides the package's own programs.
TEST_TOOLS = "curl"
ALLOWED, BLOCKED = "allowed.test", "blocked.test"
PAGE = "hello from the test site"
CONTAINER_ADDRESS, SITE_ADDRESS = "10.232.0.1", "10.232.0.2"
SKIPPED = 77


class Skip(Exception):
    pass


def require_host():
    if os.geteuid() != 0:
        raise Skip("not root: booting a container needs root")
    for tool, package in [("debootstrap", "debootstrap"), ("systemd-nspawn", "systemd-container"),
                          ("nsenter", "util-linux"), ("unshare", "util-linux"),
                          ("ip", "iproute2"), ("openssl", "openssl")]:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed (Debian package {package})")


def apt_source_entries():
    """(types, URIs, suites) of each entry of the machine's apt sources, in apt's own order."""
    one_line = [APT_SOURCES / "sources.list", *sorted((APT_SOURCES / "sources.list.d").glob("*.list"))]
    for path in one_line:
        with contextlib.suppress(OSError):
            for line in path.read_text().splitlines():
                # deb [option=value ...] URI suite component...
                fields = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
                if len(fields) >= 3:
                    yield [fields[0]], [fields[1]], [fields[2]]
    for path in sorted((APT_SOURCES / "sources.list.d").glob("*.sources")):
        with contextlib.suppress(OSError):
            for stanza in re.split(r"\n\s*\n", path.read_text()):
                fields = {}
                for line in stanza.splitlines():
                    if ":" in line and not line.lstrip().startswith("#"):
                        key, value = line.split(":", 1)
                        fields[key.strip().lower()] = value.split()
                if fields.get("enabled", ["yes"]) != ["no"]:
                    yield fields.get("types", []), fields.get("uris", []), fields.get("suites", [])


def debian_mirror():
    """The mirror that debootstrap fetches from: the setting, else this machine's own."""
    if os.environ.get("VANTRY_DEBIAN_MIRROR"):
        return os.environ["VANTRY_DEBIAN_MIRROR"]
    for types, uris, suites in apt_source_entries():
        if "deb" in types and "bookworm" in suites and uris:
            return uris[0].rstrip("/")
    raise Skip("no Debian 12 mirror: none in the machine's apt sources, nor $VANTRY_DEBIAN_MIRROR")


def mirror_reachable():
    try:
        with urllib.request.urlopen(f"{debian_mirror()}/dists/bookworm/Release", timeout=15):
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
                raise Skip(f"the Debian mirror {debian_mirror()} cannot be reached for the Debian 12 tree")
            shutil.rmtree(base, ignore_errors=True)
            run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                 "bookworm", str(base), debian_mirror()])
            made.touch()
        # Only new dependencies are fetched: the container itself has no network.
        satisfied = in_chroot(base, ["apt-get", "satisfy", "-y", "-q", "--no-install-recommends",
                                     depends])
        if satisfied.returncode != 0:
            if not mirror_reachable():
                raise Skip(f"the Debian mirror {debian_mirror()} cannot be reached for the dependencies")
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
        self.lock = "unlocked"  # the state stored, none at first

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

    def journal(self):
        """The filter service's lines in the journal, oldest first."""
        return self.must("journalctl", "--unit", SERVICE, "--output=cat", "--no-pager")

    def rules(self):
        """The container's rules of the filter (its table, or its iptables chains), or ""."""
        ruleset = self.must("nft", "list", "ruleset")
        return ruleset if "vantrykey" in ruleset.lower() else ""

    def syn_retransmissions(self):
        """How often the container sent a SYN again for want of an answer."""
        lines = [line.split() for line in self.must("cat", "/proc/net/netstat").splitlines()
                 if line.startswith("TcpExt:")]
        return int(dict(zip(lines[0], lines[1]))["TCPSynRetrans"])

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
    """Removing takes the service, its units, its programs and its rules away."""
    container.must("apt-get", "remove", "-y", "-q", "vantrykey")
    shown = container.service("LoadState", "ActiveState")
    check(shown == {"LoadState": "not-found", "ActiveState": "inactive"},
          f"systemd still knows the removed service: {shown}")
    for path in ("/usr/lib/systemd/system/vantryfilter.service",
                 "/usr/lib/systemd/system/vantryfilter-stopped.service",
                 "/etc/systemd/system/multi-user.target.wants/vantryfilter.service",
                 "/usr/bin/VantryFilter"):
        check(not container.exists(path), f"{path} outlived the package")
    check(container.inside("pidof", "VantryFilter").returncode != 0,
          "a filter process outlived the package")
    check(container.rules() == "", f"rules outlived the package:\n{container.rules()}")


class Site:
    """A TLS site for both test names in a network namespace of the test's own, on a veth pair
    with the container's network."""

    def __init__(self, container, folder):
        self.namespace = f"vkpkg{os.getpid()}"
        self.certificate = folder / "site.pem"
        key = folder.parent / "site.key"
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=test site",
             "-keyout", str(key), "-out", str(self.certificate),
             "-addext", f"subjectAltName=DNS:{ALLOWED},DNS:{BLOCKED}"])
        run(["ip", "netns", "add", self.namespace])
        self.server = None
        try:
            run(["ip", "link", "add", "site0", "netns", self.namespace, "type", "veth", "peer",
                 "name", "site0", "netns", str(container.init)])
            for enter, address in ((["ip", "-n", self.namespace], SITE_ADDRESS),
                                   (["nsenter", "-t", str(container.init), "-n", "ip"],
                                    CONTAINER_ADDRESS)):
                run([*enter, "addr", "add", f"{address}/24", "dev", "site0"])
                run([*enter, "link", "set", "site0", "up"])
            run(["ip", "-n", self.namespace, "link", "set", "lo", "up"])
            self.server = subprocess.Popen(
                ["nsenter", f"--net=/run/netns/{self.namespace}", sys.executable, TLS_SITE,
                 str(self.certificate), str(key)],
                stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
            check(self.server.stdout.readline().strip() == "listening", "the site did not start")
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.server:
            self.server.kill()
            self.server.wait()
            self.server.stdout.close()
        # Takes the veth pair with it.
        run(["ip", "netns", "delete", self.namespace])


def fetch_command(host):
    """Plain curl inside the container, with no proxy setting, for https://HOST/ at the site."""
    return ["curl", "--silent", "--show-error", "--max-time", "20",
            "--cacert", f"{PACKAGE_MOUNT}/site.pem",
            "--resolve", f"{host}:443:{SITE_ADDRESS}", f"https://{host}/"]


def fetch(container, host):
    return container.inside(*fetch_command(host))


def assert_loads(container, host):
    result = fetch(container, host)
    check(result.returncode == 0 and PAGE in result.stdout,
          f"{host} did not load: {result.stderr}\n{container.journal()[-3000:]}")


def assert_refused(container, host):
    # Reset at once, not timed out.
    result = fetch(container, host)
    check(result.returncode != 0 and "reset by peer" in result.stderr,
          f"{host} was not refused: {result.returncode} {result.stdout}{result.stderr}\n"
          f"{container.journal()[-3000:]}")


def ask_service(container, request):
    """One request to the store service, from inside the container; its answer."""
    answer = json.loads(container.must(f"{PACKAGE_MOUNT}/{os.path.basename(STORE_REQUEST)}",
                                       STORE_SOCKET, json.dumps(request)))
    check(answer.get("result") in ("saved", "unchanged"),
          f"the service did not take {request}: {answer}")


def store_state(container, lock, agents=True):
    """Changes the state as the application would, through the service: the filter set up, the
    blocked site on the list (for every program, unless `agents` is false), locked or not; and
    waits for the filter to enforce it and, where the lock changes, to reload its rules."""
    expected = [f"state from=stored locked={'true' if lock == 'locked' else 'false'} "
                f"agents={'true' if agents else 'false'}"]
    if lock != container.lock:
        expected.append(
            f"netfilter rules reloaded: fail={'closed' if lock == 'locked' else 'open'}")
    seen = [container.journal().count(line) for line in expected]
    ask_service(container, {"request": "setUp", "description": "Vantrykey", "enabled": True,
                            "filterSockets": True, "filterPackets": False,
                            "bundle": "com.korvane.vantrykey.filter"})
    ask_service(container, {"request": "edit", "edit": {"case": "add", "domain": BLOCKED}})
    ask_service(container, {"request": "edit",
                            "edit": {"case": "setBlocksAgents", "blocksAgents": agents}})
    if lock == "locked":
        # The challenge named here is the client's; the service draws its own.
        ask_service(container, {"request": "edit", "edit": {
            "case": "lock", "at": 700000000.0,
            "challenge": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})
    wait_for(f"the filter to enforce the {lock} state", lambda: all(
        container.journal().count(line) > count for line, count in zip(expected, seen)))
    container.lock = lock


def exercise(container, deb, folder):
    install(container, deb)
    check("netfilter rules loaded: table=inet/vantrykey" in container.journal(),
          f"the service does not judge the machine's connections:\n{container.journal()}")
    # Any user reads the state the service keeps, through its socket.
    state = container.must("vantryctl", "state")
    check(state.startswith("state=absent ") and f'store="{STORE_SOCKET}"' in state,
          f"vantryctl reads an unexpected store: {state}")

    site = Site(container, folder)
    try:
        exercise_with_site(container, deb, folder)
    finally:
        site.close()


def exercise_with_site(container, deb, folder):
    assert_loads(container, BLOCKED)
    # With the agents option off, a command-line program is let through, once the filter, under
    # the unit's hardening, has found the process behind the connection.
    store_state(container, "locked", agents=False)
    assert_loads(container, BLOCKED)
    check(re.search(rf"decision flow=\S+ name={re.escape(BLOCKED)} from=\S+ carrier=\S+ verdict=allow "
                    r"locked=true agents=false pid=[0-9]+ ", container.journal()),
          f"the filter did not find curl's process:\n{container.journal()[-3000:]}")
    store_state(container, "locked")
    assert_refused(container, BLOCKED)
    assert_loads(container, ALLOWED)

    # A killed filter is restarted, and its successor judges again. Its rules stay meanwhile,
    # holding connections back while locked: "filter not running" comes only once it has ended
    # for good.
    not_running = container.journal().count("filter not running")
    retransmitted = container.syn_retransmissions()
    first = container.service("MainPID")["MainPID"]
    container.kill(first)
    waiting = subprocess.Popen(
        ["nsenter", "-t", str(container.init), "-m", "-u", "-i", "-n", "-p", "--",
         *fetch_command(ALLOWED)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    wait_for("systemd to restart the filter", lambda: container.restarted_since(first))
    check(container.service("NRestarts")["NRestarts"] == "1", "the restart was not systemd's")
    # The connection opened meanwhile waited for the new filter: its SYN was dropped and sent
    # again, not let through.
    output, errors = waiting.communicate(timeout=60)
    check(waiting.returncode == 0 and PAGE in output,
          f"{ALLOWED} did not load across the restart: {errors}")
    check(container.syn_retransmissions() > retransmitted,
          "a connection passed while the filter was away")
    assert_refused(container, BLOCKED)
    # Restarted by hand (as an upgrade does), it judges again too.
    container.must("systemctl", "restart", SERVICE)
    assert_refused(container, BLOCKED)
    check(container.journal().count("filter not running") == not_running,
          f"the filter's rules were removed on a restart:\n{container.journal()[-3000:]}")

    # Stopped, it leaves no rule, also when stopped between a crash and its restart (the rules
    # of a killed filter stay until then).
    container.must("systemctl", "stop", SERVICE)
    check(container.rules() == "", f"rules outlived the stop:\n{container.rules()}")
    assert_loads(container, BLOCKED)
    container.must("systemctl", "start", SERVICE)
    main = container.service("MainPID")["MainPID"]
    container.kill(main)
    wait_for("the restart to be due or done", lambda: container.service("SubState")["SubState"]
             == "auto-restart" or container.restarted_since(main))
    container.must("systemctl", "stop", SERVICE)
    wait_for("the rules to be removed", lambda: container.rules() == "")
    assert_loads(container, BLOCKED)

    # A crash loop ends with the service failed, not restarting for ever, and its rules removed.
    container.must("systemctl", "reset-failed", SERVICE)
    container.must("systemctl", "start", SERVICE)
    assert_refused(container, BLOCKED)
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
    wait_for("the rules to be removed", lambda: container.rules() == "")
    # Said where an administrator looks.
    wait_for("the status to say the filter is not running", lambda: "filter not running" in
             container.inside("systemctl", "status", "--lines=20", SERVICE).stdout)
    assert_loads(container, BLOCKED)

    # Running and locked, it goes with the package, its rules too.
    container.must("systemctl", "reset-failed", SERVICE)
    container.must("systemctl", "start", SERVICE)
    assert_refused(container, BLOCKED)
    remove(container)
    assert_loads(container, BLOCKED)
    # Purging also takes the stored state and the autostart entry.
    container.must("apt-get", "purge", "-y", "-q", "vantrykey")
    for path in (STORE, "/etc/xdg/autostart/com.korvane.vantrykey.desktop"):
        check(not container.exists(path), f"{path} outlived purging the package")
    check(container.inside("dpkg-query", "-W", "vantrykey").returncode != 0,
          "dpkg still lists the purged package")


def main():
    try:
        require_host()
        with tempfile.TemporaryDirectory(dir=CACHE.parent) as scratch:
            scratch = pathlib.Path(scratch)
            deb = make_package(scratch / "package")
            shutil.copy(STORE_REQUEST, deb.parent)
            depends = run(["dpkg-deb", "--field", str(deb), "Depends"]).strip()
            base = base_tree(f"{depends}, {TEST_TOOLS}")
            started = time.monotonic()
            with open(scratch / "console.log", "w") as log:
                container = Container(base, deb.parent, scratch, log)
                try:
                    container.boot()
                    exercise(container, deb, deb.parent)
                except AssertionError:
                    log.flush()
                    print((scratch / "console.log").read_text()[-4000:], file=sys.stderr)
                    raise
                finally:
                    container.stop()
            print(f"booted, installed, refused, restarted and removed in "
                  f"{time.monotonic() - started:.1f} s")
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
