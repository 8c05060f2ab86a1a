#!/usr/bin/env python3
"""A device on a COM port for the serial tests of the Windows build under Wine.

    win_serial_peer.py WINE-COMMAND...

Opens a pseudo-terminal, links it into the Wine prefix as a free COM port (COM200 and above:
names that need the device namespace, away from the COM10 on of the end-to-end runs) and a second
port to /dev/null (a device that is no serial port), runs the command with their names in
ZEL_TEST_PORT and ZEL_TEST_NULL_PORT, and plays the device on the master side until the command
ends. Its exit status is the command's.

The peer tells the test of states it cannot see itself by files in a folder of its own, named to the
test in ZEL_TEST_PEER_DIR (a Windows path): the test names the file, the peer makes it.

The test steers the device with command lines on the line itself, each "#name args\\n":
  #send MS N     after MS milliseconds, send N bytes: k % 251 for k = 0..N-1
  #stream MS     send 64-byte chunks every half millisecond for MS milliseconds
  #echo N        send the next N bytes back as they arrive
  #sink N        swallow the next N bytes, then send "!"
  #stall MS [T]  read nothing for MS milliseconds (writes to the port back up), then throw away
                 whatever came meanwhile; then make file T, if given: the device reads again
  #hold MS N     read nothing for MS milliseconds, keeping what comes; then send the next N bytes
                 back, as #echo does
  #queued N T    make file T once N bytes from the device wait at the port, unread
  #termios       send the port's line settings as one line "key=value ...\\n"
  #hangup        close the pty: the device is gone
Bytes outside command lines are thrown away.
"""
import fcntl
import os
import pty
import select
import subprocess
import sys
import shutil
import tempfile
import termios
import time


def claim_port(dosdevices, target, first):
    """Links the first free comN (N >= first) to target. The link is made atomically, as the
    end-to-end harness makes its own, so two runs never share a port; a lock held while the port is
    ours lets a later run take over a link left behind by a peer that was killed."""
    for n in range(first, 256):
        lock = os.open(os.path.join(dosdevices, f".com{n}.lock"), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        link = os.path.join(dosdevices, f"com{n}")
        stale = os.path.join(dosdevices, f".com{n}.peer")
        if os.path.lexists(link) and os.path.exists(stale):
            os.unlink(link)  # a killed peer's: its marker says so, and its lock is free
        try:
            os.symlink(target, link)
        except FileExistsError:
            os.close(lock)  # somebody else's port
            continue
        open(stale, "w").close()
        return n, link, lock
    raise SystemExit("win_serial_peer: no free COM port in the prefix")


class Device:
    def __init__(self, master, slave, state_dir):
        self.master = master
        self.state_dir = state_dir
        self.stall_token = None
        self.queued_waits = []  # (bytes, token)
        self.slave = slave  # kept open, so the line does not hang up between the test's opens
        self.pending = b""  # command text not yet complete
        self.mode = None  # ("echo", left) or ("sink", left)
        self.timers = []  # (due, action)
        self.stream_until = 0.0
        self.stall_until = 0.0
        self.hold_until = 0.0

    def write(self, data):
        view = memoryview(data)
        while view and self.master is not None:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                select.select([], [self.master], [], 0.05)
                continue
            view = view[n:]

    def command(self, line):
        words = line.split()
        if not words:
            return
        name, args = words[0], [int(a) for a in words[1:]]
        now = time.monotonic()
        if name == "#send":
            payload = bytes(k % 251 for k in range(args[1]))
            self.timers.append((now + args[0] / 1000, lambda: self.write(payload)))
        elif name == "#stream":
            self.stream_until = now + args[0] / 1000
        elif name in ("#echo", "#sink"):
            self.mode = (name[1:], args[0])
        elif name == "#stall":
            self.stall_until = now + args[0] / 1000
            self.stall_token = args[1] if len(args) > 1 else None
        elif name == "#hold":
            self.hold_until = now + args[0] / 1000
            self.mode = ("echo", args[1])
        elif name == "#queued":
            self.queued_waits.append((args[0], args[1]))
        elif name == "#termios":
            self.write(self.describe_line().encode() + b"\n")
        elif name == "#hangup":
            self.hangup()

    def describe_line(self):
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.slave)
        speeds = {getattr(termios, n): int(n[1:]) for n in dir(termios) if n[:1] == "B" and n[1:].isdigit()}
        flags = {
            "cs8": (cflag & termios.CSIZE) == termios.CS8,
            "parenb": cflag & termios.PARENB,
            "cstopb": cflag & termios.CSTOPB,
            "crtscts": cflag & termios.CRTSCTS,
            "ixon": iflag & termios.IXON,
            "ixoff": iflag & termios.IXOFF,
            "icrnl": iflag & termios.ICRNL,
            "istrip": iflag & termios.ISTRIP,
            "opost": oflag & termios.OPOST,
            "icanon": lflag & termios.ICANON,
            "echo": lflag & termios.ECHO,
            "isig": lflag & termios.ISIG,
        }
        words = [f"ospeed={speeds.get(ospeed, ospeed)}"] + [f"{k}={int(bool(v))}" for k, v in flags.items()]
        return " ".join(words)

    def tell(self, token):
        with open(os.path.join(self.state_dir, str(token)), "w"):
            pass

    def queued_at_port(self):
        return int.from_bytes(fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"), "little")

    def hangup(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def received(self, data):
        while data:
            if self.mode is not None:
                kind, left = self.mode
                part, data = data[:left], data[left:]
                left -= len(part)
                if kind == "echo":
                    self.write(part)
                self.mode = (kind, left) if left else None
                if not left and kind == "sink":
                    self.write(b"!")
                continue
            self.pending += data
            data = b""
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                start = line.rfind(b"#")
                if start >= 0:
                    self.command(line[start:].decode("ascii", "replace"))
                if self.mode is not None:
                    # The rest belongs to the echo or the sink.
                    data, self.pending = self.pending, b""
                    break

    def tick(self, now):
        due = [t for t in self.timers if t[0] <= now]
        self.timers = [t for t in self.timers if t[0] > now]
        for _, action in due:
            action()
        if now < self.stream_until:
            self.write(bytes(range(64)))
        if self.stall_until and now >= self.stall_until:
            self.stall_until = 0.0
            if self.master is not None:
                termios.tcflush(self.master, termios.TCIFLUSH)
            if self.stall_token is not None:
                self.tell(self.stall_token)
                self.stall_token = None
        if self.queued_waits and self.slave is not None:
            queued = self.queued_at_port()
            for wait in [w for w in self.queued_waits if queued >= w[0]]:
                self.queued_waits.remove(wait)
                self.tell(wait[1])

    def next_wait(self, now):
        waits = [0.2] + [t[0] - now for t in self.timers]
        if now < self.stream_until:
            waits.append(0.0005)
        if self.stall_until:
            waits.append(self.stall_until - now)
        if self.hold_until > now:
            waits.append(self.hold_until - now)
        if self.queued_waits:
            waits.append(0.001)
        return max(0.0, min(waits))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise SystemExit("win_serial_peer: WINEPREFIX is not set (run it through scripts/wine-run)")
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)

    master, slave = pty.openpty()
    # Raw both ways from the start, so nothing is echoed or translated before Wine sets the line up.
    for fd in (master, slave):
        attrs = termios.tcgetattr(fd)
        attrs[0] = attrs[1] = attrs[3] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    os.set_blocking(master, False)
    port, port_link, port_lock = claim_port(dosdevices, os.ttyname(slave), 200)
    null_port, null_link, null_lock = claim_port(dosdevices, "/dev/null", port + 1)

    state_dir = tempfile.mkdtemp(prefix="zel-peer-")
    env = dict(os.environ, ZEL_TEST_PORT=f"COM{port}", ZEL_TEST_NULL_PORT=f"COM{null_port}",
               ZEL_TEST_PEER_DIR="Z:" + state_dir.replace("/", "\\") + "\\")
    env.pop("ZEL_WINE_WRAPPER", None)
    child = subprocess.Popen(sys.argv[1:], env=env)
    device = Device(master, slave, state_dir)
    try:
        while child.poll() is None:
            now = time.monotonic()
            device.tick(now)
            reading = device.master is not None and not device.stall_until and now >= device.hold_until
            ready, _, _ = select.select([device.master] if reading else [], [], [], device.next_wait(now))
            if ready:
                try:
                    data = os.read(device.master, 65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""  # EIO: nobody has the port open just now
                if data:
                    device.received(data)
                else:
                    time.sleep(0.005)
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        for link in (port_link, null_link):
            os.unlink(link)
            os.unlink(os.path.join(os.path.dirname(link), "." + os.path.basename(link) + ".peer"))
        os.close(port_lock)
        os.close(null_lock)
        shutil.rmtree(state_dir, ignore_errors=True)
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
