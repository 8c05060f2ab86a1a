"""Runs that meet the end of the memory, under a limited address space (prlimit --as): the log says
what ran out, the run ends with status 1, and the device still gets its stop sequence."""

import os
import pty
import select
import shutil
import subprocess
import threading
import tty
import unittest

import harness
from harness import OPENING, STOP, Sim, time_limit

MIB = 1024 * 1024
# The sanitizers reserve far more address space than any limit here leaves; under Wine the limit would
# be the Wine server's business, and under qemu-user it holds the emulator too, whose own allocations
# at the limit hang it now and then (2 of 9 runs with 400 MiB): the allocation path has a unit test
# that runs there.
LIMITABLE = (shutil.which("prlimit") is not None and not harness.WINDOWS and not os.environ.get("ZEL_IO_PREFIX")
             and not os.environ.get("ASAN_OPTIONS") and not os.environ.get("TSAN_OPTIONS"))


def run_limited(sim, limit, samples, stdout):
    """Plays `samples` samples of 2048 with the address space limited to `limit` bytes; stdout is a
    descriptor, read by drain() when given. Returns (status, log messages, bytes drained)."""
    cmd = ["prlimit", f"--as={limit}", *harness.zel_command([sim.device])]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE)
    data = b"Value\n" + b"2048\n" * samples

    def feed():
        try:
            p.stdin.write(data)
            p.stdin.close()
        except BrokenPipeError:  # the reading stopped at the end of the memory
            pass

    log = []
    threads = [threading.Thread(target=feed, daemon=True),
               threading.Thread(target=lambda: log.append(p.stderr.read()), daemon=True)]
    for t in threads:
        t.start()
    return p, threads, log


def finish(p, threads, log):
    status = p.wait(timeout=60)
    for t in threads:
        t.join(timeout=10)
    p.stderr.close()
    return status, harness.log_messages(log[0].decode(errors="replace"))


@unittest.skipUnless(LIMITABLE, "needs prlimit and a native build without sanitizers")
class OutOfMemoryTest(unittest.TestCase):
    @time_limit(120)
    def test_samples_beyond_the_memory_end_the_run_with_the_stop_sequence(self):
        # 64 MiB of address space holds about 20 M samples besides the program itself.
        with Sim() as sim:
            p, threads, log = run_limited(sim, 64 * MIB, 40_000_000, subprocess.DEVNULL)
            status, messages = finish(p, threads, log)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        self.assertEqual(status, 1, messages)
        refused = [m for m in messages if m.startswith("Not enough memory for ")]
        self.assertEqual(len(refused), 1, messages)
        read = int(refused[0].split()[4])
        self.assertTrue(0 < read < 40_000_000 and read % harness.BLOCK_SAMPLES == 0, refused[0])
        self.assertEqual(refused[0], f"Not enough memory for {read} samples")
        self.assertEqual(messages[-1], "Cleaning up...")
        # Nothing was played: the opening, then the stop sequence.
        self.assertEqual(sim.host_bytes(), OPENING + STOP)

    @time_limit(120)
    def test_measurements_beyond_the_memory_end_the_exchange_with_a_report(self):
        # A terminal gets the table after the exchange, so every measurement block is held until then:
        # 10 M samples take 20 MiB, their measurements 40 MiB more, and 90 MiB do not hold both.
        samples = 10_000_000
        master, slave = pty.openpty()
        tty.setraw(slave)
        shown = 0
        newlines = 0
        try:
            with Sim() as sim:
                p, threads, log = run_limited(sim, 90 * MIB, samples, slave)
                os.close(slave)
                slave = None
                while True:
                    if not select.select([master], [], [], 0.5)[0]:
                        if p.poll() is not None:
                            break
                        continue
                    try:
                        chunk = os.read(master, 1 << 16)
                    except OSError:  # EIO once zel-io has closed the terminal
                        break
                    if not chunk:
                        break
                    shown += len(chunk)
                    newlines += chunk.count(b"\n")
                status, messages = finish(p, threads, log)
                self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(status, 1, messages)
        self.assertIn("Not enough memory for the measurements", messages)
        stop = [m for m in messages if m.startswith("Premature stop at ")]
        self.assertEqual(len(stop), 1, messages)
        self.assertIn(f"Measure count: {samples}", messages)
        self.assertEqual(messages[-1], "Cleaning up...")
        # The whole table, the rows never measured shown with -1.
        self.assertEqual(newlines, samples + 1)
        sent = sim.host_bytes()
        self.assertTrue(sent.startswith(OPENING + harness.encode_samples([2048] * 1000)), sent[:40])
        self.assertTrue(sent.endswith(STOP), sent[-40:])


if __name__ == "__main__":
    unittest.main()
