"""Pieces shared by the end-to-end tests: the virtual device, running zel-io, and expected outputs.

They live in modules of their own, and every name is here too, so that `from harness import ...` works:
  processes     the processes a test starts, bounded waits (wait_until, time_limit)
  sim_side      the virtual device: Sim, its transcript, the device name under Wine
  program_side  zel-io: run_zel, start_zel, ZelProcess, ZelResult, log_messages
  oracle        the protocol's bytes, the sample codec, the expected table, receive()

Environment:
  ZEL_SIM         the zel-sim binary (required for Sim)
  ZEL_IO          the zel-io binary (required for run_zel / start_zel)
  ZEL_IO_PREFIX   a command put before ZEL_IO, split like a shell would ("wine64", "qemu-aarch64")
  ZEL_COM_DIR     a Wine prefix's dosdevices folder: each Sim then gets a free COMn linked to its pty
                  slave there, and Sim.device is "COMn" (without it, the device is the slave's path)
  ZEL_SOURCE_DIR  the source tree (set by CTest; tests may read sample files from it)

Everything here is bounded in time: a process that outlives its limit is killed and the test fails.
"""

from oracle import (  # noqa: F401
    _F32, _TIME_STEP, _U32, _VALUE, ALPHABET, ANSWER_BYTES, BLOCK_BYTES, BLOCK_SAMPLES, END, FILL_VALUE, MARK,
    OPENING, START, STOP, TABLE_HEADER, Received, _f32, _f32_bits, _f32_from_bits, _place_digits, answer_pairs,
    block_count, decode_pairs, decode_value, encode_samples, encode_value, expected_table, filled, format_f32,
    format_f32_fast, receive, sample_text, table, time_ms, time_value)
from processes import (  # noqa: F401
    TimeLimitExceeded, _kill_group, _kill_leftovers, _need_env, _started, read_pipe_to_end, time_limit, wait_until)
from program_side import (  # noqa: F401
    _LOG_PREFIX_LEN, OPEN_STDIN, WINDOWS, SamplesCase, ZelProcess, ZelResult, _stdin_source, log_messages, run_zel, start_zel,
    zel_command)
from sim_side import _link_com_port, Sim, use_wine_prefix  # noqa: F401
