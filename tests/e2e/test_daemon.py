"""The background relaunch with -d, seen from outside.

Each case runs in a temporary directory of its own with an empty
configuration, so that the relaunched instance keeps running until the test
ends it. The instance is read back through /proc: its arguments, its
standard descriptors, its environment, its group and session, its limits.
"""

import datetime
import os
import re
import resource
import shutil
import signal
import time

import pytest

from conftest import BIN, free_port
from daemon_helpers import (FAILURE_PREFIX, SUCCESS_LINE, First, Proc, end, our_children, poll,
                            reap, relaunched_by, set_subreaper)
from notify_helpers import Manager, without_notify_socket

SHUTDOWN_LINES = "\n收到终止信号，准备关闭代理服务器...\n所有代理已安全退出\n"
BIN_REAL = os.path.realpath(BIN)
CLOCK_REALTIME_COARSE = 5  # Linux's clock id; the time module has no name for it


@pytest.fixture
def relaunch(tmp_path):
    """relaunch(args, argv0=BIN, ...) starts a first process in tmp_path;
    the first processes and every instance they started are ended by their
    pids at teardown."""
    set_subreaper(True)
    started = []

    def start(args, argv0=BIN, executable=BIN, cwd=None, env=None, pass_fds=(),
              preexec_fn=None):
        first = First([argv0] + list(args), executable, cwd or tmp_path, env=env,
                      pass_fds=pass_fds, preexec_fn=preexec_fn)
        started.append(first)
        return first

    try:
        yield start
    finally:
        for first in started:
            first.stop()
        # Whatever was relaunched has been handed to us by now, also the
        # instances a faulty relaunch might have started in turn.
        for _ in range(10):
            left = our_children()
            if not left:
                break
            for pid in left:
                end(pid)
        set_subreaper(False)
        assert not our_children(), "processes left behind"


def ready(pid):
    """The instance has reached its signal wait: it catches SIGTERM."""
    poll(lambda: Proc(pid).catches(signal.SIGTERM), 10.0, f"pid {pid} catching SIGTERM")


def started_instance(first):
    """Once the first process has ended with status 0 and its line, the pid
    of the instance it started (which has already replaced its image: the
    start returns only after the new program is in place)."""
    assert first.wait() == 0, first.err()
    # The new instance shares the first process's standard output, and its
    # own first lines may come before the first process's last one.
    poll(lambda: SUCCESS_LINE in first.out().splitlines(keepends=True), 10.0,
         "the success line")
    return relaunched_by(first)


def end_and_check_output(first, pid):
    """Ends a running instance with SIGTERM; it shuts down normally and its
    lines reach the first process's pipes."""
    status = end(pid)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    first.wait_output_end()
    assert first.out() == SUCCESS_LINE + SHUTDOWN_LINES
    assert first.err() == ""


ARGUMENT_CASES = [
    # (id, arguments, files in the working directory, the new instance's arguments)
    ("alone", ["-d"], ["vantrel.conf"], []),
    ("before-config", ["-d", "-c", "other.conf"], ["other.conf"], ["-c", "other.conf"]),
    ("config-then-extra", ["-c", "other.conf", "-d", "extra"], ["other.conf"],
     ["-c", "other.conf", "extra"]),
    ("true-value", ["-d=true"], ["vantrel.conf"], []),
    ("double-dash", ["--d"], ["vantrel.conf"], []),
    ("double-dash-value", ["--d=1"], ["vantrel.conf"], []),
    ("repeated", ["-d", "-c=x.conf", "--d", "-d=T"], ["x.conf"], ["-c=x.conf"]),
    # A configuration file named like the switch is read, not dropped.
    ("config-named-like-switch", ["-c", "-d", "-d"], ["-d"], ["-c", "-d"]),
    ("config-named-like-long-switch", ["--d", "--c", "--d=1"], ["--d=1"], ["--c", "--d=1"]),
    # Past the end of the options the switch is still left out.
    ("after-options-end", ["-d", "--", "-d", "x", "--d=0"], ["vantrel.conf"], ["--", "x"]),
]


@pytest.mark.parametrize("args,files,expected", [c[1:] for c in ARGUMENT_CASES],
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_new_instance_gets_arguments_without_switch(relaunch, tmp_path, args, files, expected):
    for name in files:
        (tmp_path / name).write_text("", encoding="utf-8")
    first = relaunch(args)
    pid = started_instance(first)
    child = Proc(pid)

    assert child.exe() == BIN_REAL
    assert child.cwd() == str(tmp_path)
    assert child.cmdline() == [BIN] + expected
    # Standard input is the null device, not the first process's pipe;
    # output and error are the first process's own pipes.
    assert child.fd(0) == "/dev/null"
    assert child.fd(1) == first.stdout_pipe
    assert child.fd(2) == first.stderr_pipe
    # Same session and process group as the first process, which led both.
    _, _, pgrp, session = child.stat()
    assert (pgrp, session) == (first.pid, first.pid)

    # An ordinary run: it read its configuration and reached its signal
    # wait instead of relaunching once more.
    ready(pid)
    assert our_children() == [pid]
    end_and_check_output(first, pid)


def test_new_instance_inherits_environment_and_limits_but_no_descriptor(relaunch, tmp_path):
    (tmp_path / "empty.conf").write_text("", encoding="utf-8")
    env = dict(os.environ, VANTREL_RELAUNCH_PROBE="a value with blanks")
    # Handed to the first process without close-on-exec; it must stop there.
    stray_read, stray_write = os.pipe()
    os.set_inheritable(stray_write, True)
    stray = f"pipe:[{os.fstat(stray_write).st_ino}]"
    # A limit that neither the program nor a sanitizer runtime touches.
    _, queue_hard = resource.getrlimit(resource.RLIMIT_MSGQUEUE)
    queue_soft = 4096 if queue_hard == resource.RLIM_INFINITY else min(queue_hard, 4096)

    def limit_queue():
        resource.setrlimit(resource.RLIMIT_MSGQUEUE, (queue_soft, queue_hard))

    try:
        first = relaunch(["-d", "-c", "empty.conf"], env=env, pass_fds=(stray_write,),
                         preexec_fn=limit_queue)
    finally:
        os.close(stray_write)
    try:
        pid = started_instance(first)
        child = Proc(pid)
        assert child.environ() == sorted(f"{k}={v}".encode() for k, v in env.items())
        assert child.limit("Max msgqueue size")[0] == str(queue_soft)
        ready(pid)
        targets = child.fd_targets()
        assert stray not in targets.values(), targets
        assert first.stdin_pipe not in targets.values(), targets
        end_and_check_output(first, pid)
    finally:
        os.close(stray_read)


def test_new_instance_is_not_given_the_notification_socket(relaunch, tmp_path):
    """A service manager waits on the process it started, which ends before
    any forwarder exists; the new instance is none of the manager's
    processes. Neither of them tells the socket anything, and the new
    instance does not inherit its name."""
    manager = Manager("path")
    try:
        port = free_port()
        (tmp_path / "one.conf").write_text(
            f"global {{\n    LT = 127.0.0.1:{port} -> 127.0.0.1:9;\n}}\n", encoding="utf-8")
        env = manager.env(dict(os.environ, VANTREL_RELAUNCH_PROBE="kept"))
        first = relaunch(["-d", "-c", "one.conf"], env=env)
        pid = started_instance(first)
        assert Proc(pid).environ() == sorted(
            f"{k}={v}".encode() for k, v in without_notify_socket(env).items())
        start_line = f"代理服务启动: 127.0.0.1:{port} -> 127.0.0.1:9\n"
        poll(lambda: start_line in first.out(), 10.0, "the start line")
        ready(pid)
        status = end(pid)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        first.wait_output_end()
        assert sorted(first.out().splitlines(keepends=True)) == sorted(
            (SUCCESS_LINE + start_line + "\n收到终止信号，准备关闭代理服务器...\n"
             f"监听器 127.0.0.1:{port} 已关闭\n所有代理已安全退出\n").splitlines(keepends=True))
        # Both processes have ended: anything either of them sent is queued.
        assert manager.queued() == []
    finally:
        manager.close()


def test_switch_off_stays_in_foreground(relaunch, tmp_path):
    (tmp_path / "empty.conf").write_text("", encoding="utf-8")
    first = relaunch(["-d=false", "-c", "empty.conf"])
    # Daemon always ends the process; a first process that reaches its own
    # signal wait has not relaunched.
    ready(first.pid)
    assert our_children(exclude=(first.pid,)) == []
    first.proc.send_signal(signal.SIGTERM)
    assert first.wait() == 0
    first.wait_output_end()
    assert first.out() == SHUTDOWN_LINES
    assert first.err() == ""


def test_bad_configuration_reported_by_new_instance(relaunch, tmp_path):
    first = relaunch(["-d", "-c", "missing.conf"])
    pid = started_instance(first)
    status = reap(pid, 10.0)
    assert status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1, status
    first.wait_output_end()
    assert first.out() == SUCCESS_LINE
    assert first.err() == "读取配置错误: open missing.conf: no such file or directory\n"


def write_file(path, mode, text="#!/bin/sh\nexit 0\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    path.chmod(mode)


@pytest.fixture
def path_tree(tmp_path):
    """run/ is the working directory. Every directory but abs/ and empty/
    holds a decoy "vantrel" that must never be started."""
    run = tmp_path / "run"
    run.mkdir()
    (run / "empty.conf").write_text("", encoding="utf-8")
    (tmp_path / "abs").mkdir()
    shutil.copy2(BIN, tmp_path / "abs" / "vantrel")
    (tmp_path / "dirent" / "vantrel").mkdir(parents=True)
    write_file(tmp_path / "plain" / "vantrel", 0o644)
    (tmp_path / "empty").mkdir()
    write_file(run / "vantrel", 0o755)
    write_file(run / "rel" / "vantrel", 0o755)
    return tmp_path


def run_path(tmp_path, template):
    return template.replace("@", str(tmp_path))


def test_bare_name_found_in_absolute_path_directory(relaunch, path_tree):
    run = path_tree / "run"
    env = dict(os.environ, PATH=run_path(path_tree, "@/dirent:@/plain:@/empty:@/abs"))
    first = relaunch(["-d", "-c", "empty.conf"], argv0="vantrel", cwd=run, env=env)
    pid = started_instance(first)
    child = Proc(pid)
    assert child.exe() == str(path_tree / "abs" / "vantrel")
    assert child.cmdline() == ["vantrel", "-c", "empty.conf"]
    ready(pid)
    end_and_check_output(first, pid)


def dated_failure(description):
    return re.compile(FAILURE_PREFIX + re.escape(description) + "\n")


FAILURE_CASES = [
    # (id, argument 0, PATH, the failure's description)
    ("not-in-path", "vantrel", "@/empty:@/dirent:@/plain:@/nowhere",
     'exec: "vantrel": executable file not found in $PATH'),
    ("empty-path", "vantrel", "", 'exec: "vantrel": executable file not found in $PATH'),
    ("relative-entry", "vantrel", "@/empty:rel:@/abs",
     'exec: "vantrel": cannot run executable found relative to current directory'),
    ("empty-entry", "vantrel", "@/empty::@/abs",
     'exec: "vantrel": cannot run executable found relative to current directory'),
    ("missing-file", "./nothing", "@/abs", "fork/exec ./nothing: no such file or directory"),
    ("not-executable", "../plain/vantrel", "@/abs",
     "fork/exec ../plain/vantrel: permission denied"),
    ("directory", "@/dirent/vantrel", "@/abs", "fork/exec @/dirent/vantrel: permission denied"),
    ("no-program-name", "", "@/abs", "exec: no program name given"),
]


@pytest.mark.parametrize("argv0,path,description", [c[1:] for c in FAILURE_CASES],
                         ids=[c[0] for c in FAILURE_CASES])
def test_failed_start(relaunch, path_tree, argv0, path, description):
    run = path_tree / "run"
    env = dict(os.environ, PATH=run_path(path_tree, path))
    first = relaunch(["-d", "-c", "empty.conf"], argv0=run_path(path_tree, argv0), cwd=run,
                     env=env)
    assert first.wait() == 1
    first.wait_output_end()
    assert first.out() == ""
    assert dated_failure(run_path(path_tree, description)).fullmatch(first.err()), first.err()
    assert our_children() == []


def test_failure_line_carries_local_time(relaunch, path_tree):
    # A zone eight hours east of UTC, given as a rule so that it needs no
    # zone files.
    zone = datetime.timezone(datetime.timedelta(hours=8))
    env = dict(os.environ, TZ="UTC-8", PATH=str(path_tree / "empty"))
    # The line's time comes from time(2), which reads the clock the kernel
    # advances at each tick and can be a tick behind CLOCK_REALTIME; read
    # at the turn of a second, the precise clock is already in the next
    # one. The lower bound is read from the same coarse clock.
    before = datetime.datetime.fromtimestamp(
        int(time.clock_gettime(CLOCK_REALTIME_COARSE)), zone).replace(tzinfo=None)
    first = relaunch(["-d"], argv0="vantrel", cwd=path_tree / "run", env=env)
    assert first.wait() == 1
    first.wait_output_end()
    after = datetime.datetime.now(zone).replace(tzinfo=None)
    stamp = datetime.datetime.strptime(first.err()[:19], "%Y/%m/%d %H:%M:%S")
    assert before <= stamp <= after, (before, first.err(), after)
