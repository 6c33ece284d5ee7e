"""`python -m tarn run ...`: runs a program exactly as `python` would, and records it.

The program gets what `python SCRIPT`, `python -m MODULE` or `python -c COMMAND` would give it
(`sys.argv`, `sys.path[0]`, a fresh `__main__` module and its `__file__`); an uncaught exception
goes to the program's own `sys.excepthook`, and the exit status is the program's. The trace is
saved when the interpreter exits, after the program's threads and its own `atexit` handlers, and a
summary goes to standard error, never to standard output.
"""

from __future__ import annotations

import _signal  # the C half of `signal`, whose Python half makes enum classes: a millisecond at start
import atexit
import builtins
import os
import sys
import types


from tarn import _tarn, monitoring, profiler

PROG = "python -m tarn"

USAGE = f"usage: {PROG} run [--dir DIR] [--profiler] [--line-events] (SCRIPT | -m MODULE | -c COMMAND) [ARGS...]"

HELP = f"""usage: {PROG} COMMAND ...

Tarn records what a Python program's own code does: every call, return, yield and exception,
with arguments, locals and return values.

commands:
  run    run a program as python would and record it ({PROG} run --help)
"""

RUN_HELP = f"""{USAGE}

Runs a program exactly as python would (same sys.argv, sys.path[0], __main__ and __file__, same
output and exit status) while recording every call of its own code. The trace is saved when the
program has ended, after its threads and its atexit handlers, or when a SIGTERM would end it; a
summary (trace id, container file, frame records of the busiest threads, the number of traces
flushed out of it, the frame records and bytes of all of them) then goes to standard error.

program (the first of these ends the options; everything after it goes to the program):
  SCRIPT        a Python file, or a directory or zip file holding a __main__.py, as for
                python SCRIPT
  -m MODULE     run a library module as a script, as python -m MODULE does
  -c COMMAND    run the program passed in as a string, as python -c COMMAND does
  ARGS          the program's own arguments (its sys.argv[1:]), options included

options:
  -h, --help    show this help and exit
  --dir DIR     keep traces in DIR: the database DIR/db.sqlite3 and the trace containers in
                DIR/raw/ (default: .tarn in the working directory); made as needed, and
                checked to take files before the program starts
  --profiler    record through the interpreter's profile hook instead of sys.monitoring: on
                the main thread and on every thread the program starts; calls and returns
                only (a yield is a return, a resumption a call), without exceptions
  --line-events record assignments too (--profiler ignores it): every store to a local, global
                or closure variable of the program's own functions becomes a record (event
                "line") with the variable's name and new value, between the records of its call
"""


class _UsageError(Exception):
    pass


class _Options:
    def __init__(self):
        self.dir = ".tarn"
        self.profiler = False
        self.line_events = False
        self.kind = None  # "script", "-m" or "-c"
        self.target = None
        self.args: list[str] = []


def _parse_run(argv: list[str]) -> _Options:
    """Options up to the program, as python reads them: the program's own arguments are never ours."""
    options = _Options()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("-h", "--help"):
            sys.stdout.write(RUN_HELP)
            raise SystemExit(0)
        if arg == "--dir" or arg.startswith("--dir="):
            if "=" in arg:
                options.dir = arg.partition("=")[2]
            elif i + 1 < len(argv):
                i += 1
                options.dir = argv[i]
            else:
                raise _UsageError("argument --dir: expected one argument")
            if not options.dir:
                raise _UsageError("argument --dir: expected a directory")
            i += 1
            continue
        if arg == "--profiler":
            options.profiler = True
            i += 1
            continue
        if arg == "--line-events":
            options.line_events = True
            i += 1
            continue
        if arg[:2] in ("-m", "-c"):
            options.kind = arg[:2]
            if len(arg) > 2:
                options.target = arg[2:]
            elif i + 1 < len(argv):
                i += 1
                options.target = argv[i]
            else:
                raise _UsageError(f"argument {arg}: expected one argument")
            options.args = argv[i + 1 :]
            return options
        if arg == "--":
            i += 1
            if i == len(argv):
                break
            arg = argv[i]
        elif arg == "-":
            raise _UsageError("a program read from standard input cannot be recorded; give its file")
        elif arg.startswith("-"):
            raise _UsageError(f"unrecognized option: {arg}")
        options.kind, options.target, options.args = "script", arg, argv[i + 1 :]
        return options
    raise _UsageError("a SCRIPT, -m MODULE or -c COMMAND is required")


def _say(text: str) -> None:
    """A line of ours on standard error; a closed or broken stream never fails the run. A stream
    that refuses (one a signal handler interrupted mid-write, say) leaves the descriptor itself."""
    for stream in (sys.stderr, sys.__stderr__):
        try:
            if stream is not None:
                stream.write(text + "\n")
                stream.flush()
                return
        except Exception:
            continue
    try:
        os.write(2, (text + "\n").encode("utf-8", "backslashreplace"))
    except OSError:
        pass


def _is_ours(frame) -> bool:
    return frame.f_globals is globals()


def _program_traceback(exc: BaseException):
    """The traceback as python would show it: our own frames above the program are dropped."""
    tb = exc.__traceback__
    while tb is not None and _is_ours(tb.tb_frame):
        tb = tb.tb_next
    return tb


def _reached_program(exc: BaseException) -> bool:
    """Whether runpy started the module's code (an exception before that is a failed start)."""
    import runpy

    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code is runpy._run_code.__code__:
            return True
        tb = tb.tb_next
    return False


def _report(exc: BaseException) -> None:
    """Reports an uncaught exception as the interpreter does: through sys.excepthook."""
    tb = _program_traceback(exc)
    exc.__traceback__ = tb
    sys.last_exc, sys.last_type, sys.last_value, sys.last_traceback = exc, type(exc), exc, tb
    hook = getattr(sys, "excepthook", None)
    if hook is None:
        _say("sys.excepthook is missing")
        sys.__excepthook__(type(exc), exc, tb)
        return
    try:
        hook(type(exc), exc, tb)
    except SystemExit:
        raise
    except BaseException as hook_error:
        # Shown as the interpreter shows it: the hook's own frames, not chained to the original.
        hook_error.__context__ = None
        hook_error.__traceback__ = _program_traceback(hook_error)
        _say("Error in sys.excepthook:")
        sys.__excepthook__(type(hook_error), hook_error, hook_error.__traceback__)
        _say("\nOriginal exception was:")
        sys.__excepthook__(type(exc), exc, tb)


def _exit_interrupted(exc: KeyboardInterrupt):
    """Leaves with the program's KeyboardInterrupt, already reported: the interpreter then runs the
    atexit handlers and ends itself by SIGINT, exactly as it does for `python SCRIPT`."""
    previous = getattr(sys, "excepthook", None)

    def already_reported(kind, value, tb):
        sys.excepthook = previous
        if value is not exc:
            (previous or sys.__excepthook__)(kind, value, tb)

    sys.excepthook = already_reported
    raise exc.with_traceback(None)


def _compile(source, filename: str):
    """The program's code object, or None after printing its syntax error as python does."""
    try:
        return compile(source, filename, "exec", dont_inherit=True)
    except (SyntaxError, ValueError) as exc:
        _report(exc)
        return None


def _prepare(options: _Options, main: types.ModuleType):
    """Python's start for this program: (argv[0], sys.path[0], run, started) or an exit status.
    `started(exc)` tells whether the program's code began before `exc` stopped it."""
    import runpy

    def always(_exc):
        return True

    if options.kind == "-c":
        import importlib.machinery
        import textwrap

        code = _compile(textwrap.dedent(options.target), "<string>")
        if code is None:
            return 1
        main.__loader__ = importlib.machinery.BuiltinImporter
        return "-c", "", lambda: exec(code, main.__dict__), always
    if options.kind == "-m":
        module = options.target
        return "-m", os.getcwd(), lambda: runpy._run_module_as_main(module), _reached_program
    given = options.target
    path = given if os.path.isabs(given) else os.path.join(os.getcwd(), given)
    import pkgutil

    if pkgutil.get_importer(path) is not None:
        # A directory or zip file: python runs the __main__ module found in it.
        return given, path, lambda: runpy._run_module_as_main("__main__", alter_argv=False), _reached_program
    try:
        with open(path, "rb") as f:
            source = f.read()
    except OSError as exc:
        _say(f"{sys.orig_argv[0]}: can't open file {path!r}: [Errno {exc.errno}] {exc.strerror}")
        return 2
    code = _compile(source, path)
    if code is None:
        return 1
    import importlib.machinery

    main.__file__ = path
    main.__loader__ = importlib.machinery.SourceFileLoader("__main__", path)
    return given, os.path.dirname(os.path.realpath(path)), lambda: exec(code, main.__dict__), always


def _missing_directories(path: str) -> list[str]:
    """`path` and those of its ancestors that do not exist yet, deepest first."""
    missing = []
    while path and not os.path.lexists(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing


class _Made:
    """The directories a run made for its traces (deepest first), and the process that made them."""

    def __init__(self, directories: list[str]):
        self.directories = directories
        self.pid = os.getpid()

    def take_back(self) -> None:
        """Removes them again as long as nothing was put in them; a forked child leaves them to
        the process that made them."""
        if os.getpid() != self.pid:
            return
        for path in self.directories:
            try:
                os.rmdir(path)
            except OSError:
                return


def _probe(directory: str) -> None:
    """Raises OSError unless a file can be made (and removed) in `directory`: a read-only file
    system or a directory that refuses us shows only when written, whatever its mode says."""
    path = os.path.join(directory, f".probe-{os.getpid()}-{os.urandom(6).hex()}")
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
    os.unlink(path)


class _TraceDirectoryError(Exception):
    pass


def _prepare_directory(shown: str, db_path: str) -> _Made:
    """Makes the trace directory and its raw/ as needed and checks, before the program starts,
    that both take files and that the database, if there is one, opens for writing: found only at
    the save, the program's whole run would be lost. Raises _TraceDirectoryError naming what
    refused; the directories made for it are taken back then."""
    directory = os.path.dirname(db_path)
    raw = os.path.join(directory, "raw")
    made = _Made(_missing_directories(directory))
    where = shown
    try:
        os.makedirs(directory, exist_ok=True)
        _probe(directory)
        where = os.path.join(shown, "raw")
        if not os.path.lexists(raw):
            os.mkdir(raw)
            made.directories.insert(0, raw)
        _probe(raw)
        where = os.path.join(shown, os.path.basename(db_path))
        cause = None
        if os.path.exists(db_path):
            os.close(os.open(db_path, os.O_RDWR | os.O_CLOEXEC))
            cause = _database_refusal(db_path)
    except OSError as exc:
        cause = exc.strerror
    if cause is not None:
        made.take_back()
        raise _TraceDirectoryError(f"cannot keep traces in {where}: {cause}")
    return made


def _database_refusal(db_path: str) -> str | None:
    """What SQLite says when it cannot read the database at `db_path` (a file that is no database,
    a damaged one), or None. Asked without waiting: a database another process is writing right
    now is busy, not unusable, and passes."""
    import sqlite3

    from tarn.leftovers import sqlite_uri

    uri = sqlite_uri(db_path, "rw")
    try:
        conn = sqlite3.connect(uri, uri=True, timeout=0, isolation_level=None)
    except sqlite3.Error as exc:
        return str(exc)
    try:
        conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except sqlite3.Error as exc:
        if (getattr(exc, "sqlite_errorcode", 0) & 0xFF) in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED):
            return None
        return str(exc)
    finally:
        conn.close()
    return None


class _Recording:
    """The recording of the run, through sys.monitoring or through the profile hook."""

    def __init__(self, db_path: str, use_profiler: bool, line_events: bool = False):
        if use_profiler:
            self._recorder = profiler.start(db_path, {"threading": True}, source="tarn run")
            self._stop = profiler.stop
        else:
            config = {"line_events": True} if line_events else {}
            self._recorder = monitoring.start(db_path, config, source="tarn run")
            self._stop = monitoring.stop

    def stop(self, save: bool = True) -> None:
        self._stop(self._recorder, save=save)

    @property
    def trace_id(self) -> str:
        recorder = self._recorder
        return recorder.trace_id if isinstance(recorder, _tarn.TarnMonitor) else recorder.rust_profiler.trace_id


def _finish(recording: _Recording, db_path: str, made: _Made) -> None:
    """Saves the trace and says where it went. A trace that was not saved takes back the
    directories made for it, if they stayed empty."""
    try:
        recording.stop()
    except Exception as exc:
        _say(f"tarn: the trace was not saved: {type(exc).__name__}: {exc}")
        made.take_back()
        return
    # Read only now: a forked child saves under a trace id of its own.
    trace_id = recording.trace_id
    try:
        saved = _summary(db_path, trace_id)
    except Exception as exc:
        _say(f"tarn: trace {trace_id}: no summary: {type(exc).__name__}: {exc}")
        return
    if not saved:
        made.take_back()


def _on_main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def _end_by(signum: int) -> None:
    """Ends the process by the default action of `signum` (SIGINT or SIGTERM), as the signal would
    have: the parent sees the signal as the cause. Off the main thread the disposition is left as
    it is (only the main thread may set it): the default one, or a handler put there meanwhile,
    which then takes the signal."""
    if _on_main_thread():
        _signal.signal(signum, _signal.SIG_DFL)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {signum})
    os.kill(os.getpid(), signum)


def _flush_for_exit() -> None:
    """What the interpreter's exit would still have done for the program's output and logs."""
    logging = sys.modules.get("logging")
    for flush in (getattr(logging, "shutdown", None), getattr(sys.stdout, "flush", None),
                  getattr(sys.stderr, "flush", None)):
        try:
            if flush is not None:
                flush()
        except Exception:
            pass


# Signals whose arrival would end the process or the program, by name: while the trace is saved
# they wait.
_HELD = {_signal.SIGINT: "SIGINT", _signal.SIGTERM: "SIGTERM"}


class _Ending:
    """How a recorded run ends: one save, made after the program's own atexit handlers, or as soon
    as a SIGTERM that would have ended the process at once comes (the process then ends by it). A
    SIGINT or SIGTERM that comes while the main thread saves is noted and takes effect once the
    save is done, so no interrupt cuts a save short.

    SIGTERM is watched without a Python-level handler: the program sees its default disposition
    (`signal.getsignal`, the previous handler `signal.signal` answers), and reprs on the main
    thread stay as calm as they are without the watch. The interpreter's fault handler, registered
    for SIGTERM, writes into a pipe and so wakes a thread of ours, which saves and then ends the
    process. A handler the program installs replaces the watch, as it would replace the default
    action."""

    def __init__(self, recording: _Recording, db_path: str, made: _Made):
        import _thread

        self._recording = recording
        self._db_path = db_path
        self._made = made
        self._pid = os.getpid()
        self._saving = _thread.allocate_lock()  # one save, on whichever thread comes first
        self._began = False
        self._came: int | None = None  # the first held signal that came during the save
        self._pipe: tuple[int, int] | None = None  # the watch's (read, write) descriptors
        self._watcher = None  # the handle of the watch's thread
        self._sigterm_was_blocked = False  # on the thread that forks, by the program

    def watch_sigterm(self) -> None:
        """Stands in for SIGTERM's default action while the program runs, when the program was
        given that action."""
        import faulthandler

        if not _on_main_thread() or _signal.getsignal(_signal.SIGTERM) != _signal.SIG_DFL:
            return
        self._pipe = os.pipe()
        os.set_blocking(self._pipe[1], False)  # a burst of signals never blocks the thread it lands on
        self._start_watch()
        # Every thread's stack, so that something is written whichever thread the signal lands on.
        faulthandler.register(_signal.SIGTERM, file=self._pipe[1], all_threads=True, chain=False)
        os.register_at_fork(before=self._before_fork, after_in_parent=self._after_fork_in_parent,
                            after_in_child=self._after_fork_in_child)

    def _start_watch(self) -> None:
        import _thread

        if self._pipe is not None and self._watcher is None:
            # Not one of the program's threads: threading does not list it.
            self._watcher = _thread.start_joinable_thread(self._watch, daemon=True)

    def _watch(self) -> None:
        _tarn.set_current_thread_tarn_worker(True)
        try:
            data = os.read(self._pipe[0], 4096)
        except OSError:
            data = b""
        if not data:
            self._let_go()  # the program closed the pipe: SIGTERM gets its default action back
            return
        if not data.strip(b"\0"):
            return  # ended for a fork
        # A SIGTERM: the fault handler wrote the stacks.
        self._save_once()
        self._let_go()
        _end_by(_signal.SIGTERM)

    def _before_fork(self) -> None:
        """The process forks with the program's threads alone (the interpreter's warning about a
        fork in a process with threads counts them): the watch's thread ends, and a SIGTERM
        meanwhile waits in the pipe. SIGTERM waits on the forking thread until the child has let
        go of the watch: before that, the child's would wake the parent's watch."""
        if self._pipe is None:
            return
        blocked = _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGTERM})
        self._sigterm_was_blocked = _signal.SIGTERM in blocked
        self._end_watch()

    def _after_fork_in_parent(self) -> None:
        if self._pipe is not None:
            self._start_watch()
            self._release_sigterm()

    def _after_fork_in_child(self) -> None:
        if self._pipe is not None:
            self._let_go()
            self._release_sigterm()

    def _release_sigterm(self) -> None:
        if not self._sigterm_was_blocked:
            _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGTERM})

    def _end_watch(self) -> None:
        """Ends the watch's thread (never called on it): it is woken by a zero byte, unless a
        SIGTERM came first, and then it saves and ends the process."""
        if self._watcher is None:
            return
        if not self._watcher.is_done():  # done: the program closed the pipe, which may be reused
            try:
                os.write(self._pipe[1], b"\0")
            except OSError:
                pass  # full of what signals wrote: the thread is saving, and then ends the process
        self._watcher.join()
        self._watcher = None

    def _let_go(self) -> None:
        """Gives SIGTERM its default action back, unless a handler has taken the watch's place:
        when the program never started or closed the watch's pipe, after a save the watch made, and
        in a forked child (which a SIGTERM ends at once, as under python; it saves only when it
        ends normally)."""
        import faulthandler

        if self._pipe is None:
            return
        if _signal.getsignal(_signal.SIGTERM) == _signal.SIG_DFL:
            faulthandler.unregister(_signal.SIGTERM)
        if os.getpid() != self._pid:
            for fd in self._pipe:
                os.close(fd)
            self._pipe = None
            self._watcher = None

    def withdraw(self) -> None:
        """Ends the watch when the program never started."""
        self._end_watch()
        self._let_go()

    def at_exit(self) -> None:
        """Registered before the program runs, so that it runs after every handler the program
        registers."""
        held = self._hold()
        try:
            self._save_once()
            # Its thread ends with the program's: a thread left running at exit keeps what it holds.
            self._end_watch()
        finally:
            for signum, handler in held.items():
                _signal.signal(signum, handler)
        signum = self._came
        if signum is None:
            return
        handler = held[signum]
        if handler in (_signal.SIG_DFL, _signal.default_int_handler):
            _flush_for_exit()
            _end_by(signum)
            return
        # The program's own handler: it runs now, as it would have for a signal at this point.
        try:
            _signal.raise_signal(signum)
        except BaseException as exc:  # the program has ended: what it raises ends nothing more
            exc.__traceback__ = _program_traceback(exc)
            _say(f"Exception ignored in signal handler {handler!r}:")
            sys.__excepthook__(type(exc), exc, exc.__traceback__)

    def _hold(self) -> dict:
        """Puts `_note` in place of the handlers of the held signals (those not ignored), on the
        main thread, where signals are handled; answers the handlers it replaced."""
        held = {}
        if _on_main_thread():
            for signum in _HELD:
                handler = _signal.getsignal(signum)
                if handler != _signal.SIG_IGN and handler is not None:  # None: set outside Python
                    held[signum] = handler
                    _signal.signal(signum, self._note)
        return held

    def _note(self, signum, frame) -> None:
        if self._came is None:
            self._came = signum
            _say(f"tarn: {_HELD[signum]} came while the trace was being saved: it takes effect once the save is"
                 " done")

    def _save_once(self) -> None:
        # A save under way on the watch's thread is waited for (the lock lets the interpreter go
        # meanwhile); it then ends the process.
        with self._saving:
            if self._began:
                return
            self._began = True
            _finish(self._recording, self._db_path, self._made)


def _summarize(path):
    import mmap

    from tarn import container

    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return container.summarize(data)


# The threads the summary names one by one; the rest are counted together.
_BUSIEST = 5


def _summary(db_path: str, trace_id: str) -> bool:
    """Says where the trace went; False when it was not saved."""
    from tarn import db

    files = db.trace_files(db_path, trace_id)
    if not files:
        _say(f"tarn: trace {trace_id} was not saved")
        return False
    # Runs flushed out of the recording are traces of their own, naming this one as their root.
    flushed = db.flushed_trace_files(db_path, trace_id)
    every = [*files, *(p for paths in flushed.values() for p in paths)]
    records: dict[tuple, int] = {}  # (thread id, name) -> frame records, in the order first seen
    for path in every:
        for thread in _summarize(path)["threads"]:
            key = (thread["thread_id"], thread["name"])
            records[key] = records.get(key, 0) + thread["frames"]
    busiest = sorted(records.items(), key=lambda item: -item[1])
    _say(f"tarn: trace id: {trace_id}")
    _say(f"tarn: container: {files[-1]}")
    for (thread_id, name), frames in busiest[:_BUSIEST]:
        _say(f"tarn: thread {name} ({thread_id}): {frames} frame records")
    if others := busiest[_BUSIEST:]:
        _say(f"tarn: {len(others)} other threads: {sum(frames for _, frames in others)} frame records")
    _say(f"tarn: flushed traces: {len(flushed)}")
    _say(f"tarn: in all: {sum(records.values())} frame records, {sum(p.stat().st_size for p in every)} bytes")
    return True


def run(options: _Options, added_paths: int = 0) -> int:
    """Runs and records the program; returns or raises as the program ends. `added_paths` counts
    entries a launcher put at the front of sys.path, which the program must not see."""
    db_path = os.path.join(os.path.abspath(options.dir), "db.sqlite3")
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins
    prepared = _prepare(options, main)
    if isinstance(prepared, int):
        return prepared
    argv0, path0, run_program, started = prepared
    try:
        made = _prepare_directory(options.dir, db_path)
    except _TraceDirectoryError as exc:
        _say(f"{PROG} run: error: {exc}")
        return 2

    sys.argv = [argv0, *options.args]
    # python -m tarn put the working directory first (unless -P); the program's own entry replaces it.
    del sys.path[: added_paths + (0 if sys.flags.safe_path else 1)]
    if not sys.flags.safe_path:
        sys.path.insert(0, path0)
    sys.modules["__main__"] = main
    try:
        recording = _Recording(db_path, options.profiler, options.line_events)
    except Exception as exc:
        made.take_back()
        _say(f"{PROG} run: error: cannot record: {type(exc).__name__}: {exc}")
        return 2
    ending = _Ending(recording, db_path, made)
    atexit.register(ending.at_exit)
    ending.watch_sigterm()
    try:
        run_program()
    except BaseException as exc:
        if not started(exc):  # nothing of the program ran: no trace, and no trace directory
            atexit.unregister(ending.at_exit)
            ending.withdraw()
            recording.stop(save=False)
            made.take_back()
        if isinstance(exc, SystemExit):
            raise  # the interpreter ends with its code, as for the program itself
        _report(exc)
        if isinstance(exc, KeyboardInterrupt):
            _exit_interrupted(exc)
        return 1
    return 0


def main(argv: list[str] | None = None, added_paths: int = 0) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        (sys.stdout if argv else sys.stderr).write(HELP)
        return 0 if argv else 2
    if argv[0] != "run":
        _say(f"{USAGE}\n{PROG}: error: unknown command {argv[0]!r} (the command is run)")
        return 2
    try:
        options = _parse_run(argv[1:])
    except _UsageError as exc:
        _say(f"{USAGE}\n{PROG} run: error: {exc}")
        return 2
    return run(options, added_paths)


if __name__ == "__main__":
    sys.exit(main())
