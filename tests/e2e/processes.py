"""The processes the end-to-end tests start, and the bounds on every wait: nothing outlives its limit."""

import atexit
import functools
import os
import select
import signal
import subprocess
import time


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


def wait_until(condition, timeout, what, every=0.01):
    """Polls condition() until it holds; fails when `what` has not happened within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(every)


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


def read_pipe_to_end(fd, timeout):
    """Everything the pipe of fd brings until its writers are gone; fails past `timeout` seconds."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return bytes(out)
        out += chunk
    raise AssertionError(f"the pipe did not reach its end within {timeout} s")
