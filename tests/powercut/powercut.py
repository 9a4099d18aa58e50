#!/usr/bin/env python3
"""Crash-state explorer of the delivery path: what a power cut may leave on disk, and whether the connector's
start-up recovery turns every such state into a correct delivery.

1. record: the real connector runs against the exchange simulator under `strace -f`; its file-system operations on
   tqc.ini, quarnCdr.tmp, quarnCdr.journal, quarnCdr.txt and their folders become an ordered trace.
2. generate: for every point of the trace, the disk states a power cut may leave under the model in
   docs/powercut.md (durable after fsync; un-synced data as a prefix cut at page size; a name only after its folder's
   fsync).
3. replay: each state is laid out at the very path of the recording, the real connector starts on it against a
   simulator holding the same calls, and the invariant is checked once it has delivered.

Driven by scripts/powercut.sh, which builds and calls `explore`. The recording runs in a network namespace of its
own (`unshare -n`), every replay in a network and mount namespace of its own (`unshare -n -m`), so replays run side by
side on the same paths and addresses.
"""

import argparse
import configparser
import hashlib
import itertools
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

ADDRESS = "127.0.0.190"
PAGE = 4096
LOG_NAME = "tqc_log.txt"
# Names in the working folder that say nothing about the calls: the log, and the local socket a second start of
# the same folder talks to (made in a folder of its own and renamed into place).
UNTRACKED_NAMES = {LOG_NAME, "tqc.sock"}
# Per crash point: every combination when there are at most this many, else the extremes and as many drawn ones.
EXHAUSTIVE_LIMIT = int(os.environ.get("TQC_POWERCUT_COMBINATIONS", "256"))


def not_files(folder, names):
    """For copytree: sockets and pipes (the running connector's tqc.sock) cannot be copied and say nothing."""
    return [n for n in names
            if not (os.path.isdir(os.path.join(folder, n)) or os.path.isfile(os.path.join(folder, n)))]


def log(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------------------------------------------------------
# The exchange simulator
# ---------------------------------------------------------------------------------------------------------------


def sim_request(method, path, body=None, timeout=10):
    conn = http.client.HTTPConnection(ADDRESS, 80, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def start_simulator(build, workdir, extra):
    out = open(os.path.join(workdir, "simulator.out"), "wb")
    proc = subprocess.Popen(
        [os.path.join(build, "tools", "tqc-exchange-sim"), "--address", ADDRESS, "--port", "80", "--lifetime",
         "900", "--stop-with-parent", "--quiet"] + extra, stdout=out, stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            if sim_request("GET", "/sim/calls", timeout=1)[0] == 200:
                return proc
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("the simulator did not start")


def cdr_request_count():
    status, body = sim_request("GET", "/sim/requests")
    if status != 200:
        return 0
    return sum(1 for r in json.loads(body) if r.get("path", "").startswith("/rest/cdr/"))


# ---------------------------------------------------------------------------------------------------------------
# The connector
# ---------------------------------------------------------------------------------------------------------------


def write_ini(root, call_limit, from_date):
    with open(os.path.join(root, "tqc.ini"), "w") as ini:
        ini.write("[TQC]\nTvers=41\ntaddress=%s\nusername=admin\nttenantDomain=default\nquarnTxtPath=%s\n"
                  "callLimit=%d\nfromDate=%s\nfromTime=00:00:00\nlastCallId=0\nreorderCallId=0\n"
                  % (ADDRESS, os.path.join(root, "out"), call_limit, from_date))


def connector_command(build):
    # Polls every second, starts at once, the simulator's default credentials.
    return [os.path.join(build, "app", "TQuarnConnector"), "-a", ADDRESS, "-u", "admin", "-p", "secret", "-i", "1",
            "-s"]


def connector_env(root, home):
    env = dict(os.environ)
    env.update({"TMPDIR": os.path.join(root, "tmp"), "QT_QPA_PLATFORM": "offscreen", "HOME": home})
    for proxy in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(proxy, None)
    return env


def kill(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
    proc.wait()


def kill_traced(proc):
    """SIGKILL to the connector under strace (strace itself then ends): a kill of strace would let it run on."""
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            children = [int(pid) for pid in f.read().split()]
    except OSError:
        children = []
    for pid in children:
        os.kill(pid, signal.SIGKILL)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        kill(proc)


def delivered_lines(root):
    try:
        with open(os.path.join(root, "out", "quarnCdr.txt"), "rb") as f:
            return f.read()
    except OSError:
        return b""


def wait_for(condition, seconds, proc=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        if proc is not None and proc.poll() is not None:
            return condition()
        time.sleep(0.05)
    return condition()


# ---------------------------------------------------------------------------------------------------------------
# Recording: strace output to an ordered list of operations on the tracked files
# ---------------------------------------------------------------------------------------------------------------

STRACE_CALLS = ("open,openat,creat,read,pread64,write,pwrite64,writev,pwritev,lseek,ftruncate,truncate,fsync,"
                "fdatasync,sync_file_range,rename,renameat,renameat2,unlink,unlinkat,link,linkat,mkdir,mkdirat,"
                "rmdir,close,dup,dup2,dup3,fcntl,copy_file_range,sendfile,fallocate")

HEX = re.compile(r"\\x([0-9a-f]{2})")
LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$", re.S)
FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<([^>]*)>)?")


def unhex(text):
    return bytes(int(h, 16) for h in HEX.findall(text))


def split_args(text):
    """Top-level arguments of a strace call; strings and <paths> are all \\xNN under -xx, so no quoting games."""
    args, depth, start, in_str = [], 0, 0, False
    for i, c in enumerate(text):
        if in_str:
            if c == '"':
                in_str = False
        elif c == '"':
            in_str = True
        elif c in "{[<":
            depth += 1
        elif c in "}]>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args


def string_arg(arg):
    m = re.match(r'^"((?:\\x[0-9a-f]{2})*)"', arg)
    if not m:
        raise ValueError("not a string: " + arg[:80])
    return unhex(m.group(1))


def fd_arg(arg):
    m = FD.match(arg)
    if not m:
        raise ValueError("not a descriptor: " + arg[:80])
    fd = None if m.group(1) == "AT_FDCWD" else int(m.group(1))
    return fd, (unhex(m.group(2)).decode("utf-8", "replace") if m.group(2) else None)


def syscalls(path):
    """(pid, name, args, ret, ret_annotation) of every completed call of a strace -f -y -xx log."""
    pending = {}
    with open(path, "r", encoding="latin-1") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, text = m.group(1), m.group(2)
            if text.endswith("<unfinished ...>"):
                pending[pid] = text[: -len("<unfinished ...>")].rstrip()
                continue
            resumed = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", text)
            if resumed:
                text = pending.pop(pid, resumed.group(1) + "(") + resumed.group(2)
            c = CALL.match(text)
            if not c:
                continue
            ret = c.group(3)
            yield pid, c.group(1), split_args(c.group(2)), (None if ret == "?" else int(ret)), c.group(4)


class Recorder:
    """Turns the calls into operations; paths are relative to the case folder ("tqc.ini", "tmp/quarnCdr.tmp")."""

    def __init__(self, root, dirs, initial):
        self.root = root
        self.dirs = dirs  # tracked folders, relative ("", "tmp", "out")
        self.names = {d: {} for d in dirs}  # folder -> name -> inode, as the running program sees it
        self.size = {}
        self.next_ino = 0
        self.fds = {}  # fd -> {"ino"| "dir", "append", "pos"}
        self.ops = []
        self.initial = {}  # inode -> bytes, durable before the first operation
        self.ino_name = {}  # inode -> the last name it had, for reports
        for rel, data in sorted(initial.items()):
            d, name = os.path.split(rel)
            ino = self.new_inode()
            self.names[d][name] = ino
            self.ino_name[ino] = name
            self.size[ino] = len(data)
            self.initial[ino] = data

    def new_inode(self):
        self.next_ino += 1
        return self.next_ino

    def rel(self, path):
        """Tracked folder and name of an absolute path, or None."""
        path = os.path.normpath(path)
        if path == self.root:
            return None
        if not path.startswith(self.root + "/"):
            return None
        d, name = os.path.split(os.path.relpath(path, self.root))
        if d not in self.dirs or (d == "" and name in UNTRACKED_NAMES):
            return None
        return d, name

    def dir_of(self, path):
        path = os.path.normpath(path)
        if path == self.root:
            return ""
        if path.startswith(self.root + "/") and os.path.relpath(path, self.root) in self.dirs:
            return os.path.relpath(path, self.root)
        return None

    def resolve(self, dirfd_arg, path_bytes):
        path = path_bytes.decode("utf-8", "replace")
        if os.path.isabs(path):
            return os.path.normpath(path)
        _, base = fd_arg(dirfd_arg) if dirfd_arg is not None else (None, None)
        if base is None:
            base = self.cwd
        return os.path.normpath(os.path.join(base, path))

    def emit(self, *op):
        self.ops.append(op)

    def run(self, trace_path, cwd):
        self.cwd = cwd
        self.fds = {}
        for pid, name, args, ret, ann in syscalls(trace_path):
            if ret is None or ret < 0:
                continue
            handler = getattr(self, "on_" + name, None)
            if handler:
                handler(args, ret, ann)
            elif name in ("writev", "pwritev", "copy_file_range", "sendfile", "fallocate", "sync_file_range"):
                fd, _ = fd_arg(args[0])
                if fd in self.fds:
                    raise RuntimeError("%s on a tracked file: the recorder does not model it" % name)

    # -- opening and closing
    def open_common(self, path, flags, ret):
        if "O_TMPFILE" in flags:
            if self.dir_of(path) is not None:
                ino = self.new_inode()
                self.size[ino] = 0
                self.fds[ret] = {"ino": ino, "append": False, "pos": 0}
            return
        d = self.dir_of(path)
        if d is not None:
            self.fds[ret] = {"dir": d}
            return
        where = self.rel(path)
        if where is None or "O_DIRECTORY" in flags:
            self.fds.pop(ret, None)  # not ours, or a folder of its own (Qt's runtime folder under TMPDIR)
            return
        d, name = where
        ino = self.names[d].get(name)
        if ino is None:
            if "O_CREAT" not in flags:
                raise RuntimeError("opened %s, which the trace never made" % path)
            ino = self.new_inode()
            self.size[ino] = 0
            self.names[d][name] = ino
            self.ino_name[ino] = name
            self.emit("create", d, name, ino)
        elif "O_TRUNC" in flags and self.size[ino] > 0:
            self.size[ino] = 0
            self.emit("trunc", ino, 0)
        self.fds[ret] = {"ino": ino, "append": "O_APPEND" in flags, "pos": 0}

    def on_openat(self, args, ret, ann):
        self.open_common(self.resolve(args[0], string_arg(args[1])), args[2], ret)

    def on_open(self, args, ret, ann):
        self.open_common(self.resolve(None, string_arg(args[0])), args[1], ret)

    def on_creat(self, args, ret, ann):
        self.open_common(self.resolve(None, string_arg(args[0])), "O_CREAT|O_TRUNC|O_WRONLY", ret)

    def on_close(self, args, ret, ann):
        self.fds.pop(fd_arg(args[0])[0], None)

    def on_dup(self, args, ret, ann):
        fd = fd_arg(args[0])[0]
        if fd in self.fds:
            self.fds[ret] = self.fds[fd]

    on_dup2 = on_dup
    on_dup3 = on_dup

    def on_fcntl(self, args, ret, ann):
        if args[1].startswith("F_DUPFD"):
            self.on_dup(args, ret, ann)

    # -- data
    def on_write(self, args, ret, ann, offset=None):
        fd = fd_arg(args[0])[0]
        f = self.fds.get(fd)
        if not f or "ino" not in f:
            return
        data = string_arg(args[1])[:ret]
        if len(data) != ret:
            raise RuntimeError("strace cut a write short; raise -s")
        ino = f["ino"]
        if offset is None:
            off = self.size[ino] if f["append"] else f["pos"]
            f["pos"] = off + ret
        else:
            off = offset
        self.size[ino] = max(self.size[ino], off + ret)
        self.emit("write", ino, off, data)

    def on_pwrite64(self, args, ret, ann):
        self.on_write(args, ret, ann, offset=int(args[3]))

    def on_read(self, args, ret, ann):
        f = self.fds.get(fd_arg(args[0])[0])
        if f and "ino" in f:
            f["pos"] += ret

    def on_lseek(self, args, ret, ann):
        f = self.fds.get(fd_arg(args[0])[0])
        if f and "ino" in f:
            f["pos"] = ret

    def on_ftruncate(self, args, ret, ann):
        f = self.fds.get(fd_arg(args[0])[0])
        if f and "ino" in f:
            self.size[f["ino"]] = int(args[1])
            self.emit("trunc", f["ino"], int(args[1]))

    def on_truncate(self, args, ret, ann):
        where = self.rel(self.resolve(None, string_arg(args[0])))
        if where and where[1] in self.names[where[0]]:
            ino = self.names[where[0]][where[1]]
            self.size[ino] = int(args[1])
            self.emit("trunc", ino, int(args[1]))

    def on_fsync(self, args, ret, ann):
        f = self.fds.get(fd_arg(args[0])[0])
        if not f:
            return
        if "ino" in f:
            self.emit("fsync", f["ino"])
        else:
            self.emit("dsync", f["dir"])

    on_fdatasync = on_fsync

    # -- names
    def on_rename(self, args, ret, ann):
        self.rename(self.resolve(None, string_arg(args[0])), self.resolve(None, string_arg(args[1])))

    def on_renameat(self, args, ret, ann):
        self.rename(self.resolve(args[0], string_arg(args[1])), self.resolve(args[2], string_arg(args[3])))

    on_renameat2 = on_renameat

    def rename(self, old, new):
        a, b = self.rel(old), self.rel(new)
        if a is None and b is None:
            return
        if a is None or b is None or a[0] != b[0]:
            raise RuntimeError("rename across folders (%s -> %s): not modelled" % (old, new))
        ino = self.names[a[0]].pop(a[1])
        self.names[b[0]][b[1]] = ino
        self.ino_name[ino] = b[1]
        self.emit("rename", a[0], a[1], b[1])

    def on_unlink(self, args, ret, ann):
        self.unlink(self.resolve(None, string_arg(args[0])))

    def on_unlinkat(self, args, ret, ann):
        if "AT_REMOVEDIR" not in args[2]:
            self.unlink(self.resolve(args[0], string_arg(args[1])))

    def unlink(self, path):
        where = self.rel(path)
        if where is None:
            return
        self.names[where[0]].pop(where[1])
        self.emit("unlink", where[0], where[1])

    def on_linkat(self, args, ret, ann):
        old = string_arg(args[1]).decode()
        new = self.rel(self.resolve(args[2], string_arg(args[3])))
        if new is None:
            return
        m = re.match(r"^/proc/self/fd/(\d+)$", old)
        if m:
            f = self.fds.get(int(m.group(1)))
            if not f or "ino" not in f:
                raise RuntimeError("link of an untracked descriptor to %s" % (new,))
            ino = f["ino"]
        else:
            src = self.rel(self.resolve(args[0], string_arg(args[1])))
            ino = self.names[src[0]][src[1]]
        self.names[new[0]][new[1]] = ino
        self.ino_name[ino] = new[1]
        self.emit("link", new[0], new[1], ino)


# ---------------------------------------------------------------------------------------------------------------
# The crash model
# ---------------------------------------------------------------------------------------------------------------


class Model:
    """Durable and pending state after each prefix of the trace.

    - fsync/fdatasync of a file: all its writes and truncations so far are durable (its names are not).
    - Un-synced writes and truncations of one file persist as a prefix of them, in order; the last one of the prefix
      may be cut at a page boundary of the file.
    - A create, link, rename or unlink is durable only after an fsync of its folder; un-synced ones persist as a
      prefix of that folder's operations, in order. Folders and files are independent of each other.
    """

    def __init__(self, rec, drop_fsync_of=None):
        self.rec = rec
        self.drop = drop_fsync_of  # names whose file fsyncs are left out (the broken protocol of the self-check)

    def points(self):
        """Yields (index, durable, pending) after each operation, index 0 = before the first."""
        durable_data = dict(self.rec.initial)
        durable_names = {d: {} for d in self.rec.dirs}
        for d in self.rec.dirs:
            for name, ino in self.rec.names_initial[d].items():
                durable_names[d][name] = ino
        pend_data = {}
        pend_dir = {d: [] for d in self.rec.dirs}
        current_names = {d: dict(durable_names[d]) for d in self.rec.dirs}
        yield 0, durable_data, durable_names, pend_data, pend_dir
        for i, op in enumerate(self.rec.ops, 1):
            kind = op[0]
            if kind in ("write", "trunc"):
                pend_data.setdefault(op[1], []).append(op)
            elif kind == "fsync":
                ino = op[1]
                if not (self.drop and self.names_of(current_names, ino) & self.drop):
                    durable_data[ino] = apply_data(durable_data.get(ino, b""), pend_data.pop(ino, []))
            elif kind == "kill":
                pass
            elif kind == "dsync":
                d = op[1]
                durable_names[d] = apply_names(durable_names[d], pend_dir[d])
                pend_dir[d] = []
            else:
                pend_dir[op[1]].append(op)
                current_names[op[1]] = apply_names(current_names[op[1]], [op])
            yield i, durable_data, durable_names, pend_data, pend_dir

    @staticmethod
    def names_of(names, ino):
        return {name for d in names for name, i in names[d].items() if i == ino}


def apply_data(data, ops, cut=None):
    data = bytearray(data)
    for k, op in enumerate(ops):
        if op[0] == "trunc":
            del data[op[2]:]
            data.extend(b"\0" * (op[2] - len(data)))
        else:
            _, _, off, payload = op
            if cut is not None and k == len(ops) - 1:
                payload = payload[:cut]
            if len(data) < off:
                data.extend(b"\0" * (off - len(data)))
            data[off:off + len(payload)] = payload
    return bytes(data)


def apply_names(names, ops):
    names = dict(names)
    for op in ops:
        kind, d = op[0], op[1]
        if kind in ("create", "link"):
            names[op[2]] = op[3]
        elif kind == "rename":
            if op[2] in names:
                names[op[3]] = names.pop(op[2])
        elif kind == "unlink":
            names.pop(op[2], None)
    return names


def data_choices(ops):
    """(count, cut) pairs: the first `count` operations, the last of them cut to `cut` bytes (None: whole)."""
    choices = [(0, None)]
    for k, op in enumerate(ops, 1):
        if op[0] == "write":
            _, _, off, payload = op
            first = (off // PAGE + 1) * PAGE
            for boundary in range(first, off + len(payload), PAGE):
                choices.append((k, boundary - off))
        choices.append((k, None))
    return choices


class State:
    def __init__(self, point, files, how):
        self.point = point
        self.files = files  # relative path -> bytes
        self.how = how  # description for reports
        self.key = hashlib.sha256(
            b"".join(p.encode() + b"\0" + hashlib.sha256(v).digest() for p, v in sorted(files.items()))).hexdigest()


def layout(rec, durable_data, durable_names, pend_data, pend_dir, data_pick, dir_pick):
    files = {}
    for d in rec.dirs:
        names = apply_names(durable_names[d], pend_dir[d][: dir_pick.get(d, 0)])
        for name, ino in names.items():
            count, cut = data_pick.get(ino, (0, None))
            files[os.path.join(d, name)] = apply_data(durable_data.get(ino, b""), pend_data.get(ino, [])[:count], cut)
    return files


def describe(rec, index, pend_data, pend_dir, data_pick, dir_pick):
    parts = ["after op %d %s" % (index, op_text(rec, rec.ops[index - 1])) if index else "before the first op"]
    for d in rec.dirs:
        if pend_dir[d]:
            parts.append("%s/: %d of %d name ops" % (d or ".", dir_pick.get(d, 0), len(pend_dir[d])))
    for ino, ops in sorted(pend_data.items()):
        count, cut = data_pick.get(ino, (0, None))
        parts.append("inode %d: %d of %d data ops%s" % (ino, count, len(ops), "" if cut is None else " (cut %d)" % cut))
    return "; ".join(parts)


def op_text(rec, op):
    """One operation as text: "write quarnCdr.txt 11295+1889", "rename . tqc.ini.phzdJU tqc.ini"."""
    kind = op[0]
    if kind in ("write", "trunc", "fsync"):
        name = rec.ino_name.get(op[1], "#%d" % op[1])
        extra = " %d+%d" % (op[2], len(op[3])) if kind == "write" else (" %d" % op[2] if kind == "trunc" else "")
        return "%s %s%s" % (kind, name, extra)
    if kind == "kill":
        return "kill"
    return " ".join([kind, op[1] or "."] + [str(x) for x in op[2:4]])


def generate(rec, model, rng):
    """Distinct crash states of the whole trace: per point every combination the model allows, or where there are
    more than EXHAUSTIVE_LIMIT, the extremes and EXHAUSTIVE_LIMIT drawn ones. Also says whether that was all."""
    states = {}
    complete = True
    for index, durable_data, durable_names, pend_data, pend_dir in model.points():
        inos = sorted(pend_data)
        dirs = [d for d in rec.dirs if pend_dir[d]]
        choices = {ino: data_choices(pend_data[ino]) for ino in inos}
        axes = [choices[i] for i in inos] + [range(len(pend_dir[d]) + 1) for d in dirs]
        total = 1
        for axis in axes:
            total *= len(axis)
        picks = []
        if total <= EXHAUSTIVE_LIMIT:
            for combo in itertools.product(*axes):
                picks.append((dict(zip(inos, combo[: len(inos)])), dict(zip(dirs, combo[len(inos):]))))
        else:
            complete = False
            for data_all in (False, True):
                for dir_all in (False, True):
                    picks.append(({i: (choices[i][-1] if data_all else choices[i][0]) for i in inos},
                                  {d: (len(pend_dir[d]) if dir_all else 0) for d in dirs}))
            for _ in range(EXHAUSTIVE_LIMIT):
                picks.append(({i: rng.choice(choices[i]) for i in inos},
                              {d: rng.randint(0, len(pend_dir[d])) for d in dirs}))
        for data_pick, dir_pick in picks:
            files = layout(rec, durable_data, durable_names, pend_data, pend_dir, data_pick, dir_pick)
            state = State(index, files, None)
            if state.key not in states:
                state.how = describe(rec, index, pend_data, pend_dir, data_pick, dir_pick)
                states[state.key] = state
    return states, complete


# ---------------------------------------------------------------------------------------------------------------
# The invariant
# ---------------------------------------------------------------------------------------------------------------


def call_id(line):
    parts = line.split()
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def check(root, calls, polled):
    """What is wrong with the case folder after a replay; empty when nothing."""
    faults = []
    store = [line for line in calls.split(b"\n") if line]
    known = {call_id(line): line for line in store}
    text = delivered_lines(root)
    if text and not text.endswith(b"\n"):
        faults.append("quarnCdr.txt ends inside a line")
    seen, last = set(), 0
    foreign, twice, disorder = [], [], []
    for line in text.split(b"\n")[:-1] if text else []:
        cid = call_id(line)
        if known.get(cid) != line:
            foreign.append(line[:60])
        elif cid in seen:
            twice.append(cid)
        elif cid < last:
            disorder.append(cid)
        seen.add(cid)
        last = max(last, cid or 0)
    missing = [cid for cid in known if cid not in seen]
    if foreign:
        faults.append("%d partial or foreign lines (first %r)" % (len(foreign), foreign[0]))
    for what, ids in (("twice", twice), ("out of order", disorder), ("missing", missing)):
        if ids:
            faults.append("%d calls %s (first %d)" % (len(ids), what, min(ids)))
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        ini.read(os.path.join(root, "tqc.ini"), encoding="utf-8")
        position = int(ini["TQC"]["lastCallId"])
        if position > last:
            faults.append("tqc.ini position %d beyond the last delivered call %d" % (position, last))
    except (KeyError, ValueError, configparser.Error) as e:
        faults.append("tqc.ini unreadable or without a position (%s)" % e.__class__.__name__)
    if not polled:
        faults.append("the connector did not settle into polling")
    return faults


# ---------------------------------------------------------------------------------------------------------------
# Inside a namespace of its own: the recording and one replay
# ---------------------------------------------------------------------------------------------------------------


def enter_namespace():
    """Loopback up and a throwaway unlocked keyring in the D-Bus session dbus-run-session made for us."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"throwaway",
                         capture_output=True).stdout.decode()
    for line in out.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            os.environ[key] = value


def cmd_record(a):
    """Runs the workload under strace in a.root; leaves the traces, the calls and the first files in a.work."""
    enter_namespace()
    root, build = a.root, a.build
    os.makedirs(os.path.join(root, "tmp"))
    home = os.path.join(a.work, "home")
    os.makedirs(home, exist_ok=True)
    today = time.strftime("%Y-%m-%d")
    sim = start_simulator(build, a.work, ["--calls", "60", "--seed", "7", "--start", today + "T00:05:00"])
    # A call limit below the waiting calls: full batches make the connector ask again into the same temporary file.
    # Each full batch costs a replay five seconds (the exchange is asked again after 5 s), so there is one: the first
    # answer, handed over together with the rest that the next one brings.
    write_ini(root, 50, today)
    with open(os.path.join(root, "tqc.ini"), "rb") as f:
        initial = {"tqc.ini": f.read().hex()}
    env = connector_env(root, home)
    traces = []

    def traced(extra=()):
        path = os.path.join(a.work, "trace%d.txt" % (len(traces) + 1))
        traces.append(path)
        return subprocess.Popen(["strace", "-f", "-qq", "-y", "-xx", "-s", "16777216", "-o", path, "-e",
                                 "trace=" + STRACE_CALLS] + list(extra) + connector_command(build), cwd=root,
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill_at_delivery_write(proc, trace, seconds):
        """SIGKILL as soon as the trace shows a write to quarnCdr.txt: before its fsync, which strace holds back."""
        needle = "".join("\\x%02x" % b for b in os.path.join(root, "out", "quarnCdr.txt").encode())
        pattern = re.compile(r"^\d+\s+write\(\d+<" + re.escape(needle) + ">")
        offset, end = 0, time.monotonic() + seconds
        while time.monotonic() < end and proc.poll() is None:
            with open(trace, "r", encoding="latin-1") as f:
                f.seek(offset)
                chunk = f.read()
            lines = chunk.split("\n")
            offset += len(chunk) - len(lines[-1])
            if any(pattern.match(line) for line in lines[:-1]):
                kill_traced(proc)
                return True
            time.sleep(0.01)
        kill_traced(proc)
        return False

    def all_delivered(seconds):
        n = len([x for x in sim_request("GET", "/sim/calls")[1].split(b"\n") if x])
        return wait_for(lambda: delivered_lines(root).count(b"\n") >= n, seconds)

    def log_has(text):
        try:
            with open(os.path.join(root, LOG_NAME), "rb") as f:
                return text in f.read()
        except OSError:
            return False

    # First run: no delivery folder yet, so the first hand-over fails and is retried once the folder is there. Every
    # fsync waits a little, so that the run can be killed between a hand-over's write and its fsync at the end.
    proc = traced(["-e", "inject=fsync:delay_enter=150000"])
    ok = wait_for(lambda: log_has(b"ERROR in copying"), 60, proc)
    os.makedirs(os.path.join(root, "out"))
    ok = ok and all_delivered(60)
    sim_request("POST", "/sim/generate?count=20")  # one answer, one hand-over
    ok = ok and all_delivered(30)
    # Killed in the middle of a hand-over: the second run starts with its recovery, on writes not yet synced.
    sim_request("POST", "/sim/generate?count=30")
    if not kill_at_delivery_write(proc, traces[-1], 30):
        log("powercut: the first run was not caught in its hand-over")
        ok = False
    proc = traced()
    ok = ok and all_delivered(60)
    sim_request("POST", "/sim/generate?count=15")
    ok = ok and all_delivered(30)
    kill_traced(proc)
    with open(os.path.join(a.work, "calls.txt"), "wb") as f:
        f.write(sim_request("GET", "/sim/calls")[1])
    sim.terminate()
    sim.wait()
    with open(os.path.join(a.work, "recording.json"), "w") as f:
        json.dump({"root": root, "initial": initial, "traces": traces}, f)
    if not ok:
        log("powercut: the recorded run did not deliver every call; see", a.work)
        return 2
    return 0


def map_identities(root):
    """A disk keeps its files' inode numbers over a power cut; the files of a replayed state are copies with new
    ones. The journal's record of the delivery file's identity (its inode) is mapped to the copy, the same file."""
    for rel in ("quarnCdr.journal", "tmp/quarnCdr.journal"):
        path = os.path.join(root, rel)
        try:
            with open(path, "rb") as f:
                text = f.read()
            times = os.stat(path)
        except OSError:
            continue
        lines = text.split(b"\n")
        target = [urllib.parse.unquote_to_bytes(line.split(b" ")[3]) for line in lines
                  if line.startswith(b"handover ") and len(line.split(b" ")) == 4]
        if not target or not os.path.exists(target[0]):
            continue
        ino = str(os.stat(target[0]).st_ino).encode()
        mapped = b"\n".join(b"handoverId " + ino if line.startswith(b"handoverId ") else line for line in lines)
        if mapped != text:
            with open(path, "wb") as f:
                f.write(mapped)
            os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))


def cmd_replay(a):
    """Starts the connector on the state in a.state (mounted at a.root) and prints the invariant's faults as JSON."""
    enter_namespace()
    subprocess.run(["mount", "--bind", a.state, a.root], check=True)
    map_identities(a.root)
    with open(a.calls, "rb") as f:
        calls = f.read()
    sim = start_simulator(a.build, a.scratch, ["--calls", "0"])
    sim_request("POST", "/sim/calls", calls)
    home = os.path.join(a.scratch, "home")
    os.makedirs(home, exist_ok=True)
    proc = subprocess.Popen(connector_command(a.build), cwd=a.root, env=connector_env(a.root, home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stable = {"files": None, "requests": 0}

    def files():
        found = []
        for rel in ("tqc.ini", "tmp/quarnCdr.tmp", "tmp/quarnCdr.journal", "out/quarnCdr.txt"):
            try:
                found.append(os.stat(os.path.join(a.root, rel)).st_mtime_ns)
            except OSError:
                found.append(None)
        return found + [delivered_lines(a.root)]

    def settled():
        # Nothing moved on disk while the connector asked the exchange twice: it has delivered all it will.
        now, requests = files(), cdr_request_count()
        if now != stable["files"]:
            stable.update(files=now, requests=requests)
            return False
        return requests >= stable["requests"] + 2

    polled = wait_for(settled, a.timeout, proc) and proc.poll() is None
    kill(proc)
    faults = check(a.root, calls, polled)
    sim.terminate()
    sim.wait()
    print(json.dumps({"faults": faults}))
    return 0


# ---------------------------------------------------------------------------------------------------------------
# The explorer
# ---------------------------------------------------------------------------------------------------------------


def load_recording(work):
    with open(os.path.join(work, "recording.json")) as f:
        info = json.load(f)
    initial = {rel: bytes.fromhex(data) for rel, data in info["initial"].items()}
    rec = Recorder(info["root"], ["", "tmp", "out"], initial)
    rec.names_initial = {d: dict(names) for d, names in rec.names.items()}
    for n, trace in enumerate(info["traces"]):
        if n:
            rec.emit("kill")  # the process died here; what it wrote stays in the cache
        rec.run(trace, info["root"])
    rec.names_at_end = rec.names
    return rec, info["root"]


class Explorer:
    def __init__(self, a, root):
        self.a = a
        self.keep = "violations"  # where violating states are kept, under the work folder
        self.root = root
        self.lock = threading.Lock()
        self.slots = list(range(a.jobs))
        # From the first position on, a replay needs a few full batches, five seconds each.
        self.replay_timeout = 40

    def replay(self, state):
        with self.lock:
            slot = self.slots.pop()
        try:
            scratch = os.path.join(self.a.work, "slot%d" % slot)
            case = os.path.join(scratch, "case")
            shutil.rmtree(scratch, ignore_errors=True)
            for sub in ("tmp", "out"):
                os.makedirs(os.path.join(case, sub))
            # Written a while ago, as a power cut and a restart leave them (QLockFile takes an old lock for stale).
            past = time.time() - 600
            for rel, data in state.files.items():
                with open(os.path.join(case, rel), "wb") as f:
                    f.write(data)
                os.utime(os.path.join(case, rel), (past, past))
            began = time.monotonic()
            cmd = ["unshare", "-n", "-m", "--", "dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                   "replay", "--build", self.a.build, "--root", self.root, "--state", case, "--scratch", scratch,
                   "--calls", os.path.join(self.a.work, "calls.txt"), "--timeout", str(self.replay_timeout)]
            out = subprocess.run(cmd, capture_output=True, timeout=self.replay_timeout + 40)
            if os.environ.get("TQC_POWERCUT_VERBOSE"):
                log("   replayed [%s] in %.1f s: %s" % (state.key[:12], time.monotonic() - began, state.how))
            try:
                faults = json.loads(out.stdout.decode().strip().splitlines()[-1])["faults"]
            except (IndexError, ValueError, KeyError):
                faults = ["the replay itself failed: %s" % out.stderr.decode(errors="replace")[-300:]]
            if faults:
                keep = os.path.join(self.a.work, self.keep, state.key[:12])
                shutil.rmtree(keep, ignore_errors=True)
                shutil.copytree(case, keep, symlinks=True, ignore=not_files)
                # The state as it was before the replay, for a look by hand.
                for rel, data in state.files.items():
                    os.makedirs(os.path.dirname(os.path.join(keep, "state", rel)), exist_ok=True)
                    with open(os.path.join(keep, "state", rel), "wb") as f:
                        f.write(data)
            return faults
        finally:
            with self.lock:
                self.slots.append(slot)

    def run(self, states, limit, deadline, stop_at_first=False):
        """Replays states in order until `limit`, the deadline or (stop_at_first) the first violation."""
        explored, violating = 0, []
        todo = iter(states[:limit])
        with ThreadPoolExecutor(self.a.jobs) as pool:
            running = set()
            while True:
                while len(running) < self.a.jobs and time.monotonic() < deadline and not (stop_at_first and violating):
                    state = next(todo, None)
                    if state is None:
                        break
                    running.add(pool.submit(lambda s=state: (s, self.replay(s))))
                if not running:
                    break
                for future in list(running):
                    if future.done():
                        running.discard(future)
                        state, faults = future.result()
                        explored += 1
                        if faults:
                            violating.append(state)
                            log("%s [%s] %s: %s" % ("   caught" if self.keep != "violations" else "powercut: VIOLATION",
                                                    state.key[:12], state.how, "; ".join(faults)))
                time.sleep(0.05)
        return explored, violating


def ordered(states, seed):
    keys = sorted(states)
    random.Random(seed).shuffle(keys)
    return [states[k] for k in keys]


def cmd_explore(a):
    started = time.monotonic()
    os.makedirs(a.work, exist_ok=True)
    root = os.path.join(a.work, "case")
    here = os.path.abspath(__file__)
    log("== recording the connector's file operations (strace) in", root)
    rc = subprocess.run(["unshare", "-n", "--", "dbus-run-session", "--", sys.executable, here, "record", "--build",
                         a.build, "--work", a.work, "--root", root]).returncode
    if rc != 0:
        log("powercut: the recording failed")
        return 2
    rec, root = load_recording(a.work)
    counts = {}
    for op in rec.ops:
        counts[op[0]] = counts.get(op[0], 0) + 1
    log("== %d operations recorded: %s" % (len(rec.ops), ", ".join("%d %s" % (v, k) for k, v in sorted(counts.items()))))
    real, complete = generate(rec, Model(rec), random.Random(a.seed))
    explorer = Explorer(a, root)

    # The explorer must first catch a protocol known to be broken: the same run with quarnCdr.txt never synced.
    broken, _ = generate(rec, Model(rec, drop_fsync_of={"quarnCdr.txt"}), random.Random(a.seed))
    only_broken = ordered({k: s for k, s in broken.items() if k not in real}, a.seed)
    log("== self-check: %d states only a hand-over without its fsync can leave" % len(only_broken))
    explorer.keep = "self-check"
    tried, caught = explorer.run(only_broken, 40, float("inf"), stop_at_first=True)
    explorer.keep = "violations"
    if not caught:
        log("powercut: the explorer did not catch the hand-over without its fsync (%d states tried)" % tried)
        return 2
    log("== self-check passed: caught after %d states" % tried)

    pinned = regression_states(rec, Model(rec))
    rest = [s for s in ordered(real, a.seed) if s.key not in {p.key for p in pinned}]
    queue = pinned + rest
    limit = a.states if a.states is not None else len(queue)
    deadline = float("inf") if a.states is not None else started + a.budget
    log("== %d distinct crash states%s (%d regression cases first); exploring %s" %
        (len(real), "" if complete else ", drawn where a point has too many", len(pinned),
         a.states if a.states is not None else "what fits in %d s" % a.budget))
    explored, violating = explorer.run(queue, limit, deadline)
    if violating:
        log("   violating states are kept in %s/violations" % a.work)
    log("powercut: %d states explored, %d violate the invariant" % (explored, len(violating)))
    return 1 if violating else 0


# States that showed a fault, kept as regression cases and replayed first on every run. Each names its crash point
# (the first operation matching `after` once one matching `since` was seen) and which un-synced operations survive:
# per folder all of its name operations or none, and for files all their writes or only what was synced.
REGRESSIONS = [
    {"name": "the delivery file's name never reached the disk while quarnCdr.tmp's removal did",
     "since": r"^write quarnCdr\.txt ", "after": r"^unlink tmp quarnCdr\.tmp$",
     "names": {"": "all", "tmp": "all", "out": "none"}, "data": "all"},
    {"name": "the hand-over reached quarnCdr.txt, the journal that announced it did not",
     "since": r"^unlink tmp quarnCdr\.tmp$", "after": r"^fsync quarnCdr\.txt$",
     "names": {"": "none", "tmp": "none", "out": "all"}, "data": "all"},
    {"name": "the journal moved on past a tqc.ini whose replacement never reached the disk",
     "since": r"^rename \. tqc\.ini\.\w+ tqc\.ini$",
     "after": r"^(unlink tmp quarnCdr\.journal|rename tmp quarnCdr\.journal\.\w+ quarnCdr\.journal)$",
     "names": {"": "none", "tmp": "all", "out": "all"}, "data": "all"},
    {"name": "a start after a kill built on the killed hand-over's write, which never reached the disk",
     "since": r"^kill$", "after": r"^(unlink tmp quarnCdr\.tmp|rename tmp quarnCdr\.journal\.\w+ quarnCdr\.journal)$",
     "names": {"": "all", "tmp": "all", "out": "all"}, "data": "synced"},
    {"name": "the journal beside tqc.ini described a new quarnCdr.tmp whose creation (and the old one's removal) "
             "never reached the disk",
     "since": r"^unlink tmp quarnCdr\.tmp$", "after": r"^rename \. quarnCdr\.journal\.\w+ quarnCdr\.journal$",
     "names": {"": "all", "tmp": "none", "out": "all"}, "data": "all"},
    {"name": "the journal named a delivery file whose creation never reached the disk (taken for one the reader took)",
     "since": r"^create out quarnCdr\.txt", "after": r"^rename \. quarnCdr\.journal\.\w+ quarnCdr\.journal$",
     "names": {"": "all", "tmp": "all", "out": "none"}, "data": "all"},
    {"name": "the journal's removal reached the disk, the removal of the delivered quarnCdr.tmp did not",
     "since": r"^unlink tmp quarnCdr\.tmp$", "after": r"^unlink \. quarnCdr\.journal$",
     "names": {"": "all", "tmp": "none", "out": "all"}, "data": "all"},
]


def regression_states(rec, model):
    cases = []
    for case in REGRESSIONS:
        armed = False
        for index, durable_data, durable_names, pend_data, pend_dir in model.points():
            if index == 0:
                continue
            text = op_text(rec, rec.ops[index - 1])
            if not armed:
                armed = re.search(case["since"], text) is not None
                continue
            if re.search(case["after"], text):
                data_pick = {ino: (data_choices(ops)[-1] if case["data"] == "all" else (0, None))
                             for ino, ops in pend_data.items()}
                dir_pick = {d: (len(pend_dir[d]) if case["names"][d] == "all" else 0) for d in rec.dirs}
                files = layout(rec, durable_data, durable_names, pend_data, pend_dir, data_pick, dir_pick)
                state = State(index, files, "regression case: %s (%s)" % (
                    case["name"], describe(rec, index, pend_data, pend_dir, data_pick, dir_pick)))
                cases.append(state)
                break
        else:
            # The delivery path changed so that this point no longer occurs: nothing of it is left to go wrong.
            log("   regression case not in this recording (its crash point no longer occurs): " + case["name"])
    return cases


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("explore")
    e.add_argument("--build", required=True)
    e.add_argument("--work", required=True)
    e.add_argument("--states", type=int)
    # Five minutes in all, less the longest replay still running at the end.
    e.add_argument("--budget", type=int, default=270, help="seconds in all when --states is not given")
    e.add_argument("--jobs", type=int, default=2)
    e.add_argument("--seed", type=int, default=13)
    r = sub.add_parser("record")
    r.add_argument("--build", required=True)
    r.add_argument("--work", required=True)
    r.add_argument("--root", required=True)
    y = sub.add_parser("replay")
    for name in ("--build", "--root", "--state", "--scratch", "--calls"):
        y.add_argument(name, required=True)
    y.add_argument("--timeout", type=float, default=20)
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    return {"explore": cmd_explore, "record": cmd_record, "replay": cmd_replay}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
