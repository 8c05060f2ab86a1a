"""Pieces shared by the end-to-end tests: the virtual device, running zel-io, and expected outputs.

Environment:
  ZEL_SIM         the zel-sim binary (required for Sim)
  ZEL_IO          the zel-io binary (required for run_zel / start_zel)
  ZEL_IO_PREFIX   a command put before ZEL_IO, split like a shell would ("wine64")
  ZEL_COM_DIR     a Wine prefix's dosdevices folder: each Sim then gets a free COMn linked to its pty
                  slave there, and Sim.device is "COMn" (without it, the device is the slave's path)
  ZEL_SOURCE_DIR  the source tree (set by CTest; tests may read sample files from it)

Everything here is bounded in time: a process that outlives its limit is killed and the test fails.
"""

import atexit
import functools
import math
import os
import select
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from fractions import Fraction

BLOCK_SAMPLES = 1000
BLOCK_BYTES = 2000
ANSWER_BYTES = 4000
FILL_VALUE = 2048
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
OPENING = b"!@&"
START = b"("
STOP = b")!"
MARK = 0x40
END = 0x29
TABLE_HEADER = b"TimeMS,Input,Output_1,Output_2\n"

_VALUE = {c: i for i, c in enumerate(ALPHABET)}


def _need_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"set {name} (CTest does) to run the end-to-end tests")
    return value


# Every process started here, so that none outlives the test run even when a test forgets one.
_started = []


@atexit.register
def _kill_leftovers():
    for proc in _started:
        _kill_group(proc)


def _kill_group(proc):
    """Kills a process started in its own session, with whatever it started."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        proc.kill()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


# ---------------------------------------------------------------------------------------------------
# Device names


def _link_com_port(slave):
    """Under Wine: links a free dosdevices/comN to the slave; returns ("COMn", link path)."""
    com_dir = os.environ.get("ZEL_COM_DIR")
    if not com_dir:
        return slave, None
    for n in range(10, 256):
        link = os.path.join(com_dir, f"com{n}")
        try:
            os.symlink(slave, link)  # fails when taken, so parallel tests never share a port
        except FileExistsError:
            continue
        return f"COM{n}", link
    raise RuntimeError(f"no free COM port name in {com_dir}")


# ---------------------------------------------------------------------------------------------------
# The virtual device


class Sim:
    """A running zel-sim with a transcript, as a context manager.

    Sim("--rate", "48000") starts it; .path is the pty slave, .device the name to give zel-io.
    Leaving the block kills it if it still runs and removes its files.
    """

    def __init__(self, *options, transcript=True, start_timeout=5.0):
        self.options = [str(o) for o in options]
        self._want_transcript = transcript
        self._start_timeout = start_timeout
        self.proc = None
        self.path = None
        self.device = None
        self._link = None
        self._tmp = None
        self._status = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is not None:
            self._tell_what_the_line_saw()
        self.close()
        return False

    def _tell_what_the_line_saw(self):
        """For a test that failed inside this block: what went over the line, on standard error."""
        try:
            chunks = self.transcript()
            host = sum(len(d) for _, direction, d in chunks if direction == ">")
            device = sum(len(d) for _, direction, d in chunks if direction == "<")
            lines = [f"zel-sim {' '.join(self.options)}: running={self.running}, {len(chunks)} chunks, "
                     f"{host} bytes from the host, {device} from the device; the last ones:"]
            for usec, direction, data in chunks[-6:]:
                shown = data if len(data) <= 24 else data[:12] + b"..." + data[-12:]
                lines.append(f"  {usec} {direction} {len(data)} {shown!r}")
            if self.stderr:
                lines.append(f"  zel-sim's stderr: {self.stderr.strip()}")
            print("\n".join(lines), file=sys.stderr)
        except Exception as e:  # a report on a failure must not hide the failure itself
            print(f"zel-sim: no transcript to show ({e})", file=sys.stderr)

    def start(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zel-sim-")
        self.transcript_path = os.path.join(self._tmp.name, "transcript.txt")
        self._stderr_path = os.path.join(self._tmp.name, "stderr.txt")
        cmd = [_need_env("ZEL_SIM"), *self.options]
        if self._want_transcript:
            cmd += ["--transcript", self.transcript_path]
        with open(self._stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                         start_new_session=True)
        _started.append(self.proc)
        line = self._read_line(self._start_timeout)
        self.proc.stdout.close()
        if not line:
            self.close()
            raise AssertionError(f"zel-sim printed no slave path; stderr: {self.stderr_of_failed()}")
        self.path = line
        self.device, self._link = _link_com_port(self.path)
        return self

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\n", 1)[0].decode() if b"\n" in data else None

    def stderr_of_failed(self):
        try:
            self.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
        return self.stderr

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Exit status of zel-sim; kills it and fails when it has not ended within timeout seconds."""
        try:
            self._status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(self.proc)
            raise AssertionError(f"zel-sim did not end within {timeout} s; stderr: {self.stderr}")
        return self._status

    def kill(self):
        if self.proc is not None:
            _kill_group(self.proc)

    def close(self):
        self.kill()
        if self._link:
            try:
                os.unlink(self._link)
            except FileNotFoundError:
                pass
            self._link = None
        if self._tmp is not None:
            self._stderr_cache = self.stderr
            self._transcript_cache = self._read_transcript_file()
            self._tmp.cleanup()
            self._tmp = None

    @property
    def stderr(self):
        if self._tmp is None:
            return getattr(self, "_stderr_cache", "")
        with open(self._stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _read_transcript_file(self):
        try:
            with open(self.transcript_path) as f:
                return f.read()
        except (FileNotFoundError, AttributeError):
            return ""

    def transcript(self):
        """The chunks so far: a list of (microseconds, '>' or '<', bytes)."""
        text = self._read_transcript_file() if self._tmp is not None else getattr(self, "_transcript_cache", "")
        chunks = []
        # A running sim may be halfway through writing its last line: that line is not there yet.
        lines = text.split("\n")[:-1]
        for line in lines:
            parts = line.split(" ")
            if len(parts) != 4:
                raise AssertionError(f"bad transcript line: {line!r}")
            usec, direction, count, hexbytes = parts
            data = bytes.fromhex(hexbytes)
            if len(data) != int(count):
                raise AssertionError(f"transcript count does not match its bytes: {line!r}")
            chunks.append((int(usec), direction, data))
        return chunks

    def host_bytes(self):
        """Everything the host sent, in order."""
        return b"".join(d for _, direction, d in self.transcript() if direction == ">")

    def device_bytes(self, since_opening=False):
        """Everything the device sent; with since_opening, only what it sent after reading the
        opening sequence, which is what the host takes as its answer (earlier bytes are drained)."""
        out = []
        seen = b""
        counting = not since_opening
        for _, direction, data in self.transcript():
            if direction == ">":
                if not counting:
                    seen += data
                    counting = OPENING in seen
            elif counting:
                out.append(data)
        return b"".join(out)


# ---------------------------------------------------------------------------------------------------
# Running zel-io

_LOG_PREFIX_LEN = len("2025/11/23 14:22:48 ")


def wait_until(condition, timeout, what, every=0.01):
    """Polls condition() until it holds; fails when `what` has not happened within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(every)


def log_messages(stderr_text):
    """The messages of zel-io's log lines, date and time taken off; other lines (Wine's) are left out."""
    out = []
    for line in stderr_text.splitlines():
        line = line.rstrip("\r")
        head = line[:_LOG_PREFIX_LEN]
        if (len(head) == _LOG_PREFIX_LEN and head[4] == "/" and head[7] == "/" and head[10] == " "
                and head[13] == ":" and head[16] == ":" and head[19] == " "
                and (head[:4] + head[5:7] + head[8:10] + head[11:13] + head[14:16] + head[17:19]).isdigit()):
            out.append(line[_LOG_PREFIX_LEN:])
    return out


@dataclass
class ZelResult:
    status: int
    stdout: bytes
    stderr: bytes
    duration: float
    stderr_text: str = field(init=False)
    stderr_lines: list = field(init=False)
    log: list = field(init=False)  # messages of the log lines

    def __post_init__(self):
        self.stderr_text = self.stderr.decode(errors="replace")
        self.stderr_lines = self.stderr_text.splitlines()
        self.log = log_messages(self.stderr_text)

    @property
    def stdout_text(self):
        return self.stdout.decode(errors="replace")

    @property
    def stdout_lines(self):
        return self.stdout_text.split("\n")[:-1] if self.stdout else []


def zel_command(args):
    prefix = shlex.split(os.environ.get("ZEL_IO_PREFIX", ""))
    return [*prefix, _need_env("ZEL_IO"), *[str(a) for a in args]]


# Pass as stdin= to start_zel for a pipe that the test feeds with .feed() and ends with .close_stdin().
OPEN_STDIN = object()


def _stdin_source(stdin):
    """(what Popen gets, bytes to write or None, file to close or None)."""
    if stdin is None:
        return subprocess.DEVNULL, None, None
    if stdin is OPEN_STDIN:
        return subprocess.PIPE, None, None
    if isinstance(stdin, (bytes, bytearray)):
        return subprocess.PIPE, bytes(stdin), None
    f = open(stdin, "rb")
    return f, None, f


class ZelProcess:
    """A running zel-io, for tests that signal it or watch its log while it runs.

    stdout: None collects standard output into the result; anything else (a file, a descriptor) is
    handed to the process as it is, and the result's stdout is then empty.
    """

    def __init__(self, args, stdin=None, env=None, stdout=None):
        source, self._input, self._file = _stdin_source(stdin)
        full_env = None if env is None else {**os.environ, **env}
        self.started = time.monotonic()
        self.proc = subprocess.Popen(zel_command(args), stdin=source,
                                     stdout=subprocess.PIPE if stdout is None else stdout,
                                     stderr=subprocess.PIPE, env=full_env, start_new_session=True)
        _started.append(self.proc)
        if self._file:
            self._file.close()
        self._lock = threading.Condition()
        self._err_lines = []
        self._err = bytearray()
        self._out = bytearray()
        # The two pumps come first: kill() waits for them alone.
        self._threads = [threading.Thread(target=self._pump_err, daemon=True),
                         threading.Thread(target=self._pump_out, daemon=True)]
        if self._input is not None:
            self._threads.append(threading.Thread(target=self._feed_all, daemon=True))
        for t in self._threads:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def _feed_all(self):
        try:
            self.proc.stdin.write(self._input)
        except (BrokenPipeError, OSError):
            pass
        self.close_stdin()

    def feed(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def _pump_err(self):
        pending = b""
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            with self._lock:
                self._err += chunk
                pending += chunk
                *lines, pending = pending.split(b"\n")
                self._err_lines += [ln.decode(errors="replace").rstrip("\r") for ln in lines]
                self._lock.notify_all()
        with self._lock:
            if pending:
                self._err_lines.append(pending.decode(errors="replace"))
            self._lock.notify_all()

    def _pump_out(self):
        if self.proc.stdout is None:
            return
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            with self._lock:
                self._out += chunk

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def interrupt(self):
        self.send_signal(signal.SIGINT)

    def wait_until_stop_handling_armed(self, timeout=10.0):
        """Waits until zel-io's main thread blocks SIGINT, which it does when it arms stop handling,
        so an interrupt from now on is a stop and not the default death (Linux: /proc)."""
        deadline = time.monotonic() + timeout
        status = f"/proc/{self.proc.pid}/status"
        while True:
            try:
                with open(status) as f:
                    blocked = next(int(ln.split()[1], 16) for ln in f if ln.startswith("SigBlk:"))
            except (FileNotFoundError, StopIteration):
                blocked = 0
            if blocked & (1 << (signal.SIGINT - 1)):
                return
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"stop handling not armed within {timeout} s")
            time.sleep(0.005)

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    @property
    def stderr_lines(self):
        with self._lock:
            return list(self._err_lines)

    def wait_for_line(self, substring, timeout=10.0):
        """The first stderr line holding substring; fails when none has come within timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for line in self._err_lines:
                    if substring in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._threads[:1])):
                    raise AssertionError(f"no line with {substring!r} within {timeout} s; stderr so far:\n"
                                         + "\n".join(self._err_lines))
                self._lock.wait(min(left, 0.05))

    def wait(self, timeout=30.0):
        """The result once zel-io has ended; kills it and fails after timeout seconds."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(self.proc)
            for t in self._threads:
                t.join(timeout=2)
            self._close_pipes()
            raise AssertionError(f"zel-io did not end within {timeout} s; stderr:\n"
                                 + self._err.decode(errors="replace"))
        for t in self._threads:
            t.join(timeout=5)
        self._close_pipes()
        with self._lock:
            return ZelResult(status, bytes(self._out), bytes(self._err), time.monotonic() - self.started)

    def _close_pipes(self):
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass

    def kill(self):
        _kill_group(self.proc)
        for t in self._threads[:2]:  # the pumps end at the pipes' end; the stdin feeder may be stuck
            t.join(timeout=2)
        self._close_pipes()


def start_zel(args, stdin=None, env=None, stdout=None):
    """Starts zel-io with args (a list); stdin is bytes, a file path, None (empty) or OPEN_STDIN;
    stdout as for ZelProcess."""
    return ZelProcess(args, stdin=stdin, env=env, stdout=stdout)


def run_zel(args, stdin=None, timeout=30.0, env=None, stdout=None):
    """Runs zel-io to its end and returns a ZelResult; kills it and fails after timeout seconds."""
    with start_zel(args, stdin=stdin, env=env, stdout=stdout) as p:
        return p.wait(timeout=timeout)


class TimeLimitExceeded(AssertionError):
    pass


def time_limit(seconds):
    """Decorates a test method: it fails once it has run for `seconds`, wherever it waits then.
    The processes it started are killed on the way out by their context managers."""
    def decorate(test):
        @functools.wraps(test)
        def limited(*args, **kwargs):
            def expire(signum, frame):
                raise TimeLimitExceeded(f"{test.__name__} ran past its limit of {seconds} s")
            previous = signal.signal(signal.SIGALRM, expire)
            signal.setitimer(signal.ITIMER_REAL, seconds)
            try:
                return test(*args, **kwargs)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
        return limited
    return decorate


# ---------------------------------------------------------------------------------------------------
# Samples, measurements and the result table


def encode_value(v):
    return bytes((ALPHABET[v >> 6], ALPHABET[v & 63]))


def encode_samples(values):
    """The two-character encoding of each sample, high six bits first."""
    return b"".join(encode_value(v) for v in values)


def decode_value(a, b):
    """A measured value from its two characters, or -1 when they are no character pair."""
    if a not in _VALUE or b not in _VALUE:
        return -1
    return _VALUE[a] * 64 + _VALUE[b]


def decode_pairs(buf):
    """The measured pairs of a measurement buffer, one per 4 bytes."""
    return [(decode_value(buf[i], buf[i + 1]), decode_value(buf[i + 2], buf[i + 3]))
            for i in range(0, len(buf) - len(buf) % 4, 4)]


def filled(values):
    """The samples filled up with 2048 to whole blocks, as the program plays them."""
    values = list(values)
    return values + [FILL_VALUE] * (-len(values) % BLOCK_SAMPLES)


def block_count(values):
    return len(filled(values)) // BLOCK_SAMPLES


def sample_text(values, header=True, header_text="Value", line_end="\n"):
    """A sample text: a header line (unless header is False), then one number per line."""
    lines = ([header_text] if header else []) + [str(v) for v in values]
    return "".join(line + line_end for line in lines).encode()


def answer_pairs(values, answer="echo"):
    """What the device measures for each sample: echo gives the sample twice, mirror the sample and
    4095 minus it."""
    if answer == "echo":
        return [(v, v) for v in values]
    if answer == "mirror":
        return [(v, 4095 - v) for v in values]
    raise ValueError(answer)


_TIME_STEP = struct.unpack("<f", struct.pack("<I", 0x37AEC33E))[0]


def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _f32_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def time_value(i):
    """Row i's time as a 32-bit float: float32(i) * float32(1/48000), rounded once."""
    # The product of two 32-bit floats is exact in a double; packing rounds it once, ties to even.
    return _f32(_f32(float(i)) * _TIME_STEP)


def format_f32(v):
    """The shortest form that reads back as the same 32-bit float: fixed notation for decimal
    exponents -4 to 5, else d.ddde+XX. Of two shortest candidates equally near, the even one."""
    if v == 0:
        return "0"
    if v < 0:
        return "-" + format_f32(-v)
    bits = _f32_bits(v)
    exact = Fraction(v)
    low = (Fraction(_f32_from_bits(bits - 1)) + exact) / 2
    high = (exact + Fraction(_f32_from_bits(bits + 1))) / 2
    even = bits % 2 == 0

    def reads_back(c):
        return low < c < high or (even and (c == low or c == high))

    e = math.floor(math.log10(v))
    while Fraction(10) ** e > exact:
        e -= 1
    while Fraction(10) ** (e + 1) <= exact:
        e += 1
    for p in range(1, 18):
        scale = Fraction(10) ** (e - p + 1)
        lo = math.floor(exact / scale)
        # Of two candidates equally near (the value ends in a 5 just past them), the even one.
        candidates = sorted({lo, lo + 1}, key=lambda k: (abs(k * scale - exact), k % 2))
        for k in candidates:
            if reads_back(k * scale):
                digits, exp = str(k), e
                if len(digits) > p:  # 9.99... rounded up to 10.0
                    exp += 1
                return _place_digits(digits.rstrip("0") or "0", exp)
    raise AssertionError(f"no short form for {v!r}")


def _place_digits(digits, e):
    if -4 <= e < 6:
        if e >= 0:
            whole = digits[:e + 1].ljust(e + 1, "0")
            frac = digits[e + 1:]
        else:
            whole, frac = "0", "0" * (-e - 1) + digits
        return whole + ("." + frac if frac else "")
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{mantissa}e{'-' if e < 0 else '+'}{abs(e):02d}"


_F32 = struct.Struct("<f")
_U32 = struct.Struct("<I")


def format_f32_fast(v):
    """format_f32 for a positive float, some forty times faster, for tables of a million rows.

    It takes the nearest decimal of p digits ("%.*e" rounds the exact value) and asks whether it
    reads back, walking to the fewest such p: away from powers of two the float's rounding interval
    is symmetric, so the nearest p-digit decimal reads back whenever any does, and more digits never
    read back worse; a value halfway between two candidates rounds to the even one, as "%e" does.
    Where that reasoning or the double-then-float read-back could fail (a power of two, a decimal
    landing on a midpoint between floats) it hands over to format_f32."""
    pack, unpack = _F32.pack, _F32.unpack
    bits = _U32.unpack(pack(v))[0]
    if v <= 0 or bits & 0x7FFFFF == 0 or bits >= 0x7F7FFFFF:
        return format_f32(v)
    low_mid = (unpack(_U32.pack(bits - 1))[0] + v) / 2
    high_mid = (v + unpack(_U32.pack(bits + 1))[0]) / 2
    # Most floats need 8 digits, some 7 or 9: start at 8 and walk to the fewest.
    best = None
    p = 8
    step = 0
    while 1 <= p <= 9:
        text = "%.*e" % (p - 1, v)
        d = float(text)
        if d == low_mid or d == high_mid:
            return format_f32(v)
        ok = unpack(pack(d))[0] == v
        if ok:
            best = text
        if step == 0:
            step = -1 if ok else 1
        elif ok != (step < 0):
            break
        p += step
    if best is None:
        return format_f32(v)
    mantissa, exp = best.split("e")
    digits = mantissa.replace(".", "")
    return _place_digits(digits.rstrip("0") or "0", int(exp))


def time_ms(i):
    """The TimeMS column of row i."""
    v = time_value(i)
    return "0" if v == 0 else format_f32_fast(v)


def table(values, pairs):
    """The result table for played samples and their measured pairs (-1 for no value)."""
    if len(values) != len(pairs):
        raise ValueError("one pair per sample")
    rows = [f"{time_ms(i)},{v},{a},{b}\n" for i, (v, (a, b)) in enumerate(zip(values, pairs))]
    return TABLE_HEADER + "".join(rows).encode()


def expected_table(values, answer="echo"):
    """The table of a complete run with the fault-free device: the samples filled up to whole blocks."""
    played = filled(values)
    return table(played, answer_pairs(played, answer))


@dataclass
class Received:
    buffer: bytes      # the measurement buffer, 4 bytes per sample
    out_idx: int       # the final write position
    lost_sum: int      # missing bytes over all marks (surplus counts negative)
    loss_lines: list   # "Block %d: %d bytes missing" messages, in order
    marks: int         # marks handled (each asked for one more block)
    ended: bool        # an end byte was seen


def receive(device_bytes, target_len):
    """How the host takes the device's bytes into its measurement buffer: marks realign to the next
    4000-byte place, the end byte is skipped, and reception stops when the buffer is full or a data
    byte finds no room. For predicting the table of a run with line faults."""
    buf = bytearray(target_len)
    out_idx = inter = read_chunk = lost_sum = marks = 0
    lines = []
    ended = False
    for b in device_bytes:
        if b == MARK:
            marks += 1
            if inter != ANSWER_BYTES:
                lost = ANSWER_BYTES - inter
                lines.append(f"Block {read_chunk}: {lost} bytes missing")
                out_idx += lost
                lost_sum += lost
            inter = 0
            read_chunk += 1
        elif b == END:
            ended = True
        else:
            if out_idx >= target_len:
                break
            buf[out_idx] = b
            out_idx += 1
            inter += 1
            if out_idx >= target_len:
                break
    return Received(bytes(buf), out_idx, lost_sum, lines, marks, ended)
