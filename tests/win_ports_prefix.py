#!/usr/bin/env python3
"""A Wine prefix of its own with two COM ports that Wine lists, for the port-list tests under Wine.

    win_ports_prefix.py WINE-COMMAND...

Wine lists (QueryDosDevice) only the COM ports its mount manager set up when its services started:
those of HKLM\\Software\\Wine\\Ports and the /dev/ttyS* it finds. A dosdevices/comN link made later, as
the other Windows tests make theirs, opens but is not listed. So this boots a fresh prefix, registers
COM9 and COM10 there (each a pseudo-terminal held open for the run), restarts Wine's server and
services so that the mount manager sets them up, runs the command in that prefix with the two names in
ZEL_TEST_LISTED_PORTS, and removes the prefix again. Its exit status is the command's.

Run by scripts/wine-run when ZEL_WINE_WRAPPER names it (cmake/WindowsTests.cmake sets that for
ports_win_test; tests/e2e/test_windows.py for its --list run).
"""
import glob
import os
import pty
import shutil
import subprocess
import sys
import tempfile

PORTS = ("COM9", "COM10")  # one below and one above 9: natural order, and the \\.\ names
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ENV_SCRIPT = os.path.join(SOURCE, "scripts", "wine-env.sh")
QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine_boot(env):
    # wine-env.sh's boot: server and services with /dev/null as their streams, so they hold no pipe of
    # the caller's; "" keeps the server until wineserver -k.
    subprocess.run(["sh", "-c", '. "$1" && wine_boot ""', "sh", ENV_SCRIPT], env=env, timeout=300, check=True,
                   **QUIET)


def stop_server(env):
    subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
    subprocess.run(["wineserver", "-w"], env=env, timeout=60, **QUIET)


def remove_prefix(prefix, env):
    stop_server(env)
    # The server's socket folder for this prefix, left in the system's temporary folder.
    st = os.stat(prefix)
    server_dir = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for d in glob.glob(f"/tmp/wine-*/{server_dir}") + glob.glob(f"/tmp/.wine-{os.getuid()}/{server_dir}"):
        shutil.rmtree(d, ignore_errors=True)
        try:
            os.rmdir(os.path.dirname(d))
        except OSError:
            pass  # another prefix's server still has its folder there
    shutil.rmtree(prefix, ignore_errors=True)
    try:
        os.unlink(prefix + ".lock")
    except FileNotFoundError:
        pass


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    wine64 = sys.argv[1]
    prefix = tempfile.mkdtemp(prefix="zel-io-wine-ports.")
    env = dict(os.environ, WINEPREFIX=prefix)
    env.pop("ZEL_WINE_WRAPPER", None)
    terminals = [pty.openpty() for _ in PORTS]
    try:
        wine_boot(env)
        for name, (_, slave) in zip(PORTS, terminals):
            subprocess.run([wine64, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", name, "/d", os.ttyname(slave),
                            "/f"], env=env, timeout=120, check=True, **QUIET)
        stop_server(env)
        wine_boot(env)
        child_env = dict(env, ZEL_TEST_LISTED_PORTS=" ".join(PORTS))
        status = subprocess.run(sys.argv[1:], env=child_env).returncode
    finally:
        remove_prefix(prefix, env)
        for master, slave in terminals:
            os.close(master)
            os.close(slave)
    sys.exit(status)


if __name__ == "__main__":
    main()
