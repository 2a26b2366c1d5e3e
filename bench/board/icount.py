#!/usr/bin/env python3
"""Instructions per HTTP request of a board image under qemu, counted from
qemu's execution trace, and the image's RAM figures from its own reports.

    icount.py --elf IMAGE --port N --kind firmware|peer [--profile PATH]
              [--requests N] [--warmup N] [--idle-connections K] -- COMMAND...

COMMAND starts qemu (scripts/board run ...); the environment variable
BOARD_QEMU_ARGS it receives asks qemu for its trace into a FIFO:
-d in_asm,exec,nochain,cpu. Without chaining, every translated block that
runs is logged, with the registers at its start; in_asm gives each block's
instructions when it is translated, so the instructions executed are the sum
of the sizes of the blocks run. qemu takes interrupts only between blocks,
and a block stopped before its first instruction is logged as such and not
counted.

What is counted for a request: every instruction in the processor's thread
mode (SVC on versatilepb; thread mode on the Cortex-M3, whose register dump
ends "priv-thread" where a handler's ends "handler") from the request's
connect until the image has been quiet for 100 ticks, except
  - the idle thread's (firmware: every block whose stack pointer lies in the
    idle thread's stack, found from the frames of its loop; the peer, which
    has no threads: all but what its loop calls to take frames in, nic::Drain
    and nic::ArmReceive, and what these call),
  - interrupt handlers (IRQ mode, or handler mode: the 1 ms tick, the
    Ethernet interrupt, and on the Cortex-M3 the switch's PendSV),
  - lwIP's timers: everything below a call of sys_check_timeouts (found by
    the stack pointer at its entry), since how many of them fall into a
    request depends on the host's speed, not on the request.
The same request repeated gives the same count; the table shows the median
of the measured requests and their spread.

Prints one JSON object on standard output.
"""
import argparse
import bisect
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TRACE = re.compile(r"^Trace \d+: (0x[0-9a-f]+) \[[0-9a-f]+/([0-9a-f]+)/")
STOPPED = re.compile(r"^Stopped execution of TB chain before (0x[0-9a-f]+)")

# The firmware's idle thread: the stack of these frames is the idle stack.
IDLE_THREAD_FUNCS = ("(anonymous namespace)::IdleMain(void*)",)
# The peer has no threads: what its loop calls to take received frames in is
# the request's work, the rest of the loop is its idle time.
# By name without the parameters, so a changed signature still matches.
PEER_WORK_ROOTS = ("nic::Drain", "nic::ArmReceive")
TIMER_ROOTS = ("sys_check_timeouts",)
# The processor modes of thread code: the ARM926's SVC, M-profile thread mode.
THREAD_MODES = ("svc32", "priv-thread", "unpriv-thread")
# The 1 ms tick's handler on each board.
TICK_HANDLERS = ("(anonymous namespace)::TickHandler()", "board_systick")
# A thread switch: versatilepb calls torva_switch, which returns on the next
# thread's stack at the stack pointer that thread entered it with; on the
# Cortex-M3 the switch is the PendSV handler, and the next thread resumes at
# the stack pointer it was interrupted at, somewhat below or above where its
# last block began.
SWITCH_FUNCTION = "torva_switch"
SWITCH_HANDLER = "torva_pendsv"
SWITCH_HANDLER_SLACK = 64


class Symbols:
    def __init__(self, elf):
        out = subprocess.run(["arm-none-eabi-nm", "-S", "-C", "--defined-only", "-n", elf],
                             check=True, capture_output=True, text=True).stdout
        entries = []
        for line in out.splitlines():
            fields = line.split(" ", 3)
            if len(fields) == 4 and fields[2].lower() in "tw":
                entries.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
            elif len(fields) == 3 and fields[1].lower() in "tw":
                entries.append((int(fields[0], 16), 0, fields[2]))
        entries = [e for e in entries if not e[2].startswith("$")]
        entries.sort()
        self.starts = [e[0] for e in entries]
        self.entries = entries
        self.by_name = {}
        for start, size, name in entries:
            self.by_name.setdefault(name, (start, size))

    def name(self, pc):
        i = bisect.bisect_right(self.starts, pc) - 1
        if i < 0:
            return "?"
        start, size, name = self.entries[i]
        if size and pc >= start + size:
            return f"? after {name}"
        return name


class Counter:
    """Reads the trace and keeps the counts; the driver reads them."""

    def __init__(self, symbols, kind):
        self.symbols = symbols
        self.kind = kind
        self.lock = threading.Lock()
        self.counted = 0     # instructions of the requests' kind (see above)
        self.idle = 0
        self.irq = 0
        self.timers = 0
        self.ticks = 0
        self.per_function = {}
        self.calls = {}  # blocks that start at a function's entry: its calls
        self.entry_pcs = set(symbols.starts)
        self.idle_top = None
        self.timer_entry = None  # SP at sys_check_timeouts' entry
        self.sizes = {}
        self.names = {}
        self.done = False
        # Inclusive counts: a shadow call stack per thread, [(entry SP, name)],
        # kept across thread switches by the stack pointer at torva_switch.
        self.inclusive = {}
        self.shadow = []
        self.parked = {}
        self.switching = False
        switch = symbols.by_name.get(SWITCH_FUNCTION)
        self.switch_pc = switch[0] if switch else None
        handler = symbols.by_name.get(SWITCH_HANDLER)
        self.switch_handler_pc = handler[0] if handler else None
        self.thread_sp = None  # the last thread-mode block's
        self.slack = 0  # how far a resumed thread's stack pointer may lie from its parked one
        self.idle_starts = {symbols.by_name[n][0] for n in
                            (IDLE_THREAD_FUNCS if kind == "firmware" else ())
                            if n in symbols.by_name}
        self.work_starts = set()
        if kind == "peer":
            for root in PEER_WORK_ROOTS:
                found = [start for name, (start, *_rest) in symbols.by_name.items()
                         if name.split("(", 1)[0] == root]
                if not found:
                    # Without its roots the peer would count next to nothing.
                    sys.exit(f"icount: the peer has no function {root}")
                self.work_starts.update(found)
        self.work_entry = None
        self.timer_starts = {symbols.by_name[n][0] for n in TIMER_ROOTS if n in symbols.by_name}
        ticks = [symbols.by_name[n][0] for n in TICK_HANDLERS if n in symbols.by_name]
        self.tick_pc = ticks[0] if ticks else None

    def run(self, stream):
        pending_size = None
        pending_block = False
        trace = None  # (ptr, pc) awaiting the registers
        sp = None
        last = None   # what the last block was counted as, for a stop
        for line in stream:
            c = line[:1]
            if c == "I" and line.startswith("IN:"):
                pending_block = True
                pending_size = 0
                continue
            if pending_block:
                if c == "0":
                    pending_size += 1
                    continue
                if line.strip() == "":
                    continue
                pending_block = False
            if c == "T":
                m = TRACE.match(line)
                if not m:
                    continue
                ptr = m.group(1)
                pc = int(m.group(2), 16)
                if pending_size is not None:
                    self.sizes[ptr] = pending_size
                    pending_size = None
                trace = (ptr, pc)
                continue
            if c == "R" and trace is not None and line.startswith("R12="):
                # R12=........ R13=........ R14=........ R15=........
                sp = int(line[17:25], 16)
                continue
            if c in "PX" and trace is not None and line.startswith(("PSR=", "XPSR=")):
                mode = line.rstrip().rsplit(" ", 1)[-1]
                ptr, pc = trace
                trace = None
                last = self.account(ptr, pc, sp, mode)
                continue
            if c == "S":
                m = STOPPED.match(line)
                if m and last is not None and last[0] == m.group(1):
                    self.undo(last)
                    last = None
        with self.lock:
            self.done = True

    def account(self, ptr, pc, sp, mode):
        size = self.sizes.get(ptr, 0)
        with self.lock:
            if pc == self.tick_pc:
                self.ticks += 1
            if mode not in THREAD_MODES:
                if pc == self.switch_handler_pc and not self.switching:
                    # The running thread's stack is parked where it was last seen.
                    self.switching = True
                    self.slack = SWITCH_HANDLER_SLACK
                    self.parked[self.thread_sp] = self.shadow
                self.irq += size
                return (ptr, "irq", size, None)
            self.thread_sp = sp
            name = self.names.get(pc)
            if name is None:
                name = self.names[pc] = self.symbols.name(pc)
            frames = self.track(pc, sp, name)
            if pc in self.idle_starts and sp is not None:
                top = sp + 64  # the loop's frame lies just below the stack's top
                if self.idle_top is None or top > self.idle_top:
                    self.idle_top = top
            if self.idle_top is not None and self.idle_top - 640 < sp <= self.idle_top:
                self.idle += size
                return (ptr, "idle", size, None)
            # lwIP's timers run to completion without a thread switch: below
            # the entry's stack pointer until the stack is back above it.
            if pc in self.timer_starts and self.timer_entry is None:
                self.timer_entry = sp
            if self.timer_entry is not None:
                if self.timer_entry - 4096 < sp < self.timer_entry or pc in self.timer_starts:
                    self.timers += size
                    return (ptr, "timers", size, None)
                self.timer_entry = None
            if self.kind == "peer":
                if pc in self.work_starts and self.work_entry is None:
                    self.work_entry = sp
                inside = self.work_entry is not None and (
                    self.work_entry - 4096 < sp < self.work_entry or pc in self.work_starts)
                if not inside:
                    self.work_entry = None
                    self.idle += size
                    return (ptr, "idle", size, None)
            self.counted += size
            self.per_function[name] = self.per_function.get(name, 0) + size
            if pc in self.entry_pcs:
                self.calls[name] = self.calls.get(name, 0) + 1
            for frame in frames:
                self.inclusive[frame] = self.inclusive.get(frame, 0) + size
            return (ptr, "counted", size, name, frames, pc in self.entry_pcs)

    def track(self, pc, sp, name):
        """The functions on the running thread's call stack, this one included."""
        if self.switching:
            # The first block after a switch runs on the next thread's stack.
            self.switching = False
            near = [k for k in self.parked if k is not None and abs(k - sp) <= self.slack]
            key = min(near, key=lambda k: abs(k - sp)) if near else sp
            self.shadow = self.parked.pop(key, [])
        stack = self.shadow
        # A return: frames entered at a higher stack pointer are left.
        while stack and (stack[-1][0] < sp or (stack[-1][0] == sp and stack[-1][1] != name)):
            stack.pop()
        if not stack or stack[-1][1] != name:
            stack.append((sp, name))
        if pc == self.switch_pc:
            self.switching = True
            self.slack = 0
            self.parked[sp] = stack[:-1]
        return {frame[1] for frame in stack} | {name}

    def undo(self, last):
        where, size = last[1], last[2]
        with self.lock:
            if where == "counted":
                name, frames = last[3], last[4]
                self.counted -= size
                if last[5]:
                    self.calls[name] -= 1
                if name in self.per_function:
                    self.per_function[name] -= size
                for frame in frames:
                    self.inclusive[frame] -= size
            else:
                setattr(self, where, getattr(self, where) - size)

    def snapshot(self):
        with self.lock:
            return self.counted, self.ticks, self.done

    def functions(self):
        with self.lock:
            return dict(self.per_function), dict(self.inclusive), dict(self.calls)


def request(port, path, timeout=30.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def wait_quiet(counter, since, quiet_ticks=100, limit=120.0):
    """Until the count moved past `since` and then stayed for quiet_ticks ticks."""
    deadline = time.monotonic() + limit
    value, ticks, done = counter.snapshot()
    mark = (value, ticks)
    while time.monotonic() < deadline:
        time.sleep(0.02)
        value, ticks, done = counter.snapshot()
        if done:
            raise RuntimeError("qemu's trace ended")
        if value != mark[0]:
            mark = (value, ticks)
        elif value != since and ticks - mark[1] >= quiet_ticks:
            return value
    raise RuntimeError("the image did not become quiet")


def wait_served(port, qemu, limit=120.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if qemu.poll() is not None:
            raise RuntimeError(f"qemu ended with status {qemu.returncode} before serving")
        try:
            if request(port, "/index.html", timeout=5).startswith(b"HTTP/1.0 200"):
                return
        except OSError:
            pass
        time.sleep(0.5)
    raise RuntimeError("the image never served /index.html")


FIRMWARE_FREE = re.compile(rb"\[\d+\] Connected, (\d+) bytes free")
PEER_REPORT = re.compile(rb"peer: heap used (\d+) max \d+ of \d+; pools used (\d+) bytes:([^;]*)")


def last_match(path, pattern):
    with open(path, "rb") as f:
        found = pattern.findall(f.read())
    return found[-1] if found else None


def hold_connections(args):
    """The image's memory with 0..K connections held open without a request.

    The firmware logs its free heap as each connection is accepted, before
    its stream is opened, so the difference between two such lines is what
    one open connection holds; the peer reports lwIP's heap and pools."""
    figures = []
    held = []
    try:
        for k in range(args.idle_connections + 1):
            if k > 0:
                held.append(socket.create_connection(("127.0.0.1", args.port), timeout=10))
            time.sleep(1.5)
            if args.kind == "firmware":
                m = last_match(args.stdout, FIRMWARE_FREE)
                figures.append({"free": int(m)} if m is not None else None)
            else:
                m = last_match(args.stderr, PEER_REPORT)
                figures.append({"heap": int(m[0]), "pools": int(m[1]),
                                "pool_list": m[2].decode().strip()} if m else None)
    finally:
        for s in held:
            s.close()
    time.sleep(1.0)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--kind", choices=("firmware", "peer"), required=True)
    parser.add_argument("--paths", default="/index.html,/enlogo.gif")
    parser.add_argument("--profile", default="")
    parser.add_argument("--requests", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--stderr", required=True, help="file for the command's standard error")
    parser.add_argument("--stdout", required=True, help="file for the command's standard output")
    parser.add_argument("--settle", type=int, default=14)
    parser.add_argument("--debug", action="store_true", help="every request's profile")
    parser.add_argument("--idle-connections", type=int, default=3)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    symbols = Symbols(args.elf)
    counter = Counter(symbols, args.kind)
    folder = tempfile.mkdtemp(prefix="torva-icount.")
    fifo = os.path.join(folder, "trace")
    os.mkfifo(fifo)
    env = dict(os.environ)
    env["BOARD_QEMU_ARGS"] = (env.get("BOARD_QEMU_ARGS", "") +
                              f" -d in_asm,exec,nochain,cpu -D {fifo}").strip()
    with open(args.stdout, "wb") as out, open(args.stderr, "wb") as err:
        qemu = subprocess.Popen(args.command, env=env, stdout=out, stderr=err,
                                start_new_session=True)
    reader = threading.Thread(target=lambda: counter.run(open(fifo, errors="replace")),
                              daemon=True)
    reader.start()
    result = {"requests": {}, "profile": {}}
    try:
        wait_served(args.port, qemu)
        result["held"] = hold_connections(args)
        # TIME-WAIT connections fill lwIP's pool, and from then on each new
        # connection recycles the oldest: the steady state that is measured.
        for _ in range(args.settle):
            request(args.port, "/index.html")
        for path in args.paths.split(","):
            counts = []
            profiles = []
            for i in range(args.warmup + args.requests):
                before = wait_quiet(counter, None, quiet_ticks=100)
                functions, inclusive, calls = counter.functions()
                reply = request(args.port, path)
                if not reply.startswith(b"HTTP/1.0 200") and not reply.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(f"{path}: {reply[:60]!r}")
                after = wait_quiet(counter, before)
                if i >= args.warmup:
                    counts.append(after - before)
                    now, now_inclusive, now_calls = counter.functions()
                    profiles.append({
                        "calls": {k: v - calls.get(k, 0) for k, v in now_calls.items()
                                  if v != calls.get(k, 0)},
                        "self": {k: v - functions.get(k, 0) for k, v in now.items()
                                 if v != functions.get(k, 0)},
                        "inclusive": {k: v - inclusive.get(k, 0) for k, v in now_inclusive.items()
                                      if v != inclusive.get(k, 0)}})
            result["requests"][path] = {"median": statistics.median(counts),
                                        "min": min(counts), "max": max(counts),
                                        "counts": counts, "bytes": len(reply)}
            if path == args.profile:
                # The request whose count is the median's.
                at = sorted(range(len(counts)), key=lambda k: counts[k])[len(counts) // 2]
                result["profile"] = {"path": path, "total": counts[at],
                                     "functions": profiles[at]["self"],
                                     "calls": profiles[at]["calls"],
                                     "inclusive": profiles[at]["inclusive"]}
            if args.debug:
                result["requests"][path]["profiles"] = profiles
    finally:
        os.killpg(qemu.pid, 15)
        try:
            qemu.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(qemu.pid, 9)
            qemu.wait()
        with counter.lock:
            result["idle"] = counter.idle
            result["irq"] = counter.irq
            result["timers"] = counter.timers
            result["ticks"] = counter.ticks
    shutil.rmtree(folder, ignore_errors=True)
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
