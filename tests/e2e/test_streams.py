"""Standard streams that the parent left non-blocking: a pipe that is full or empty for a while is
waited for, in both directions, and its flags are left as the parent set them.

Each test pauses its side of the pipe until zel-io has met it (the pipe full, or empty, with zel-io's
main task asleep on it), then goes on; zel-io must finish as with a blocking pipe.
"""

import fcntl
import os
import select
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from harness import Sim, expected_table, run_zel, time_limit, wait_until, zel_command

PIPE_SIZE = 4096  # small, so a short run fills it many times over
KEY_HEX = bytes(range(32)).hex()


def sample_values(n):
    return [(11 + 53 * i) % 4096 for i in range(n)]


def non_blocking_pipe():
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    return r, w


def set_non_blocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def is_non_blocking(fd):
    return bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK)


def queued(fd):
    """Bytes waiting in the pipe of fd (either end)."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def full(w):
    """No room in the pipe for a writer: the state in which a non-blocking write says "not ready"."""
    return not select.select([], [w], [], 0)[1]


def asleep(proc):
    """zel-io's main task, the one that reads the input and writes the table, is asleep in a call."""
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except FileNotFoundError:
        return False


def read_to_end(fd, proc, timeout):
    """Everything from the pipe until zel-io has ended and the pipe is empty."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            out += os.read(fd, 1 << 16)
        elif proc.poll() is not None and queued(fd) == 0:
            return bytes(out)
    raise AssertionError(f"zel-io did not end within {timeout} s")


class NonBlockingStreamsTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zel-streams-")
        self.addCleanup(self._dir.cleanup)

    def path(self, name):
        return os.path.join(self._dir.name, name)

    def start(self, args, stdin, stdout, env=None):
        """zel-io with these streams; its standard error goes to a file, read by stderr()."""
        self._err = open(self.path("stderr"), "w+b")
        self.addCleanup(self._err.close)
        proc = subprocess.Popen(zel_command(args), stdin=stdin, stdout=stdout, stderr=self._err,
                                env=None if env is None else {**os.environ, **env}, start_new_session=True)
        harness._started.append(proc)  # killed at exit should a test leave it behind
        self.addCleanup(harness._kill_group, proc)
        return proc

    def stderr(self):
        self._err.seek(0)
        return self._err.read().decode(errors="replace")

    def drain_slowly(self, proc, r, w, timeout=30):
        """The reader that pauses: nothing is read until the pipe is full and zel-io waits on it."""
        wait_until(lambda: proc.poll() is not None or (full(w) and asleep(proc)), 20,
                   "zel-io waiting on a full standard output")
        self.assertIsNone(proc.poll(), self.stderr())
        return read_to_end(r, proc, timeout)

    @time_limit(60)
    def test_play_into_a_full_pipe(self):
        values = sample_values(3000)
        samples = self.path("samples.txt")
        with open(samples, "wb") as f:
            f.write(harness.sample_text(values))
        r, w = non_blocking_pipe()
        self.addCleanup(os.close, r)
        set_non_blocking(w)
        with Sim() as sim, open(samples, "rb") as src:
            proc = self.start([sim.device], stdin=src, stdout=w)
            out = self.drain_slowly(proc, r, w)
        self.assertEqual(proc.wait(timeout=10), 0, self.stderr())
        self.assertEqual(out, expected_table(values))
        self.assertTrue(is_non_blocking(w), "the parent's flag was taken off standard output")
        os.close(w)

    @time_limit(60)
    def test_play_from_a_pipe_whose_writer_pauses(self):
        values = sample_values(2500)
        text = harness.sample_text(values)
        half = len(text) // 2
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        set_non_blocking(r)
        with Sim() as sim:
            with open(self.path("table"), "w+b") as table:
                proc = self.start([sim.device], stdin=r, stdout=table)
                os.write(w, text[:half])  # the pipe holds it all: 64 KiB
                # The writer pauses until zel-io has read everything and waits for more.
                wait_until(lambda: proc.poll() is not None or (queued(r) == 0 and asleep(proc)), 20,
                           "zel-io waiting on an empty standard input")
                self.assertIsNone(proc.poll(), self.stderr())
                os.write(w, text[half:])
                os.close(w)
                self.assertEqual(proc.wait(timeout=30), 0, self.stderr())
                table.seek(0)
                self.assertEqual(table.read(), expected_table(values))
        self.assertTrue(is_non_blocking(r), "the parent's flag was taken off standard input")

    @time_limit(60)
    def test_encrypt_into_a_full_pipe(self):
        values = sample_values(3000)
        r, w = non_blocking_pipe()
        self.addCleanup(os.close, r)
        set_non_blocking(w)
        proc = self.start(["encrypt"], stdin=subprocess.PIPE, stdout=w, env={"ZEL_IO_KEY": KEY_HEX})
        proc.stdin.write(harness.sample_text(values))
        proc.stdin.close()
        encrypted = self.drain_slowly(proc, r, w)
        self.assertEqual(proc.wait(timeout=10), 0, self.stderr())
        self.assertIn("file encrypted", self.stderr())
        self.assertTrue(is_non_blocking(w), "the parent's flag was taken off standard output")
        os.close(w)
        # The whole file: it plays like its text.
        path = self.path("samples.zel")
        with open(path, "wb") as f:
            f.write(encrypted)
        with Sim() as sim:
            result = run_zel([sim.device], stdin=path, env={"ZEL_IO_KEY": KEY_HEX}, timeout=30)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table(values))


if __name__ == "__main__":
    unittest.main()
