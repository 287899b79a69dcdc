"""Ties a test stand-in to the process that started it, on import.

A test binary killed outright (a crash, SIGKILL, a time limit of the test runner) runs no
destructor, so the stand-ins it started would go on running. Imported first by every stand-in,
this asks the system for SIGKILL when the parent ends (PR_SET_PDEATHSIG) and then checks that
the parent is still the one that started it: one that ended before the request was made
leaves the stand-in adopted, and it ends at once.
"""

import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1


def end_with_parent() -> None:
    parent = os.getppid()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


end_with_parent()
