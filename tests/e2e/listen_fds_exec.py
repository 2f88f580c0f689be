"""Starts a program the way a service manager hands it sockets: the
descriptors named in LISTEN_TEST_FDS (comma-separated, as the parent holds
them) become 3, 4, ... in that order, LISTEN_FDS counts them, LISTEN_PID is
this process, which then becomes the program (exec keeps the pid), and
LISTEN_FDNAMES names them. LISTEN_TEST_PID, when set, is written instead of
the real pid, and LISTEN_TEST_COUNT instead of the count, for the cases of
variables that are not meant for the program or make no sense.

    python3 listen_fds_exec.py PROGRAM ARG...
"""

import fcntl
import os
import sys


def main():
    fds = [int(fd) for fd in os.environ.pop("LISTEN_TEST_FDS", "").split(",") if fd]
    # Out of the way first, so that moving one onto 3.. never overwrites
    # another still to be moved.
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 1000) for fd in fds]
    for fd in fds:
        os.close(fd)
    for i, fd in enumerate(high):
        os.dup2(fd, 3 + i, inheritable=True)
        os.close(fd)
    os.environ["LISTEN_PID"] = os.environ.pop("LISTEN_TEST_PID", str(os.getpid()))
    os.environ["LISTEN_FDS"] = os.environ.pop("LISTEN_TEST_COUNT", str(len(fds)))
    os.environ["LISTEN_FDNAMES"] = ":".join(f"s{i}" for i in range(len(fds)))
    os.execv(sys.argv[1], sys.argv[1:])


main()
