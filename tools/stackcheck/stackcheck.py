#!/usr/bin/env python3
"""Worst-case stack use of each thread of the board image.

Reads the compiler's call graphs (-fcallgraph-info=su: one .ci file per unit,
with each function's frame) and the linked image (its symbols, its data and
arm-none-eabi-objdump's disassembly). Functions without a .ci node (newlib-nano,
libgcc, start.S) are measured from the disassembly: every push (push,
stmdb sp!, vpush, str/strd with a pre-decrement of sp, in ARM, Thumb and
Thumb-2 forms) and every "sub sp, #n" of the function is summed (an upper
bound when a function has more than one prologue path), and its callees are
its bl targets and its branches to other functions (tail calls, conditional
ones and cbz/cbnz included).

Indirect calls resolve through INDIRECT below (the registries, the device
operation tables, lwIP's callbacks); an indirect call on a thread's path with
no entry there is an error, as is recursion. Include pages nest without it:
an include hands an include page it opens back to the page handler, which
runs the nested pages as a loop over a chain of their states in the heap
(http/ssi.cpp), so the handler is on a path once at every nesting depth and
the include calls only the active pages' handler (GUARDED: the check finds
its compare with the include pages' handler in the image).

  stackcheck.py --elf torva-board.elf --build BUILD_DIR [--margin 32]
                [--board auto|versatilepb|lm3s6965]
                [--table FILE] [--show-path] [--through REGEX]
                [--without REGEX] [--resolutions] [--verify]
                [--markdown [--measured FILE]]

Prints one row per thread (size, computed worst case, margin, room left, the
deepest path) and exits 1 when a thread's worst case exceeds its stack
less the guard words and the margin. A thread's use counts from the top of
its block, as the board's run-time report does (the kernel keeps its own part
of a thread beside the record, not on the stack).

The board (--board; by default the image's build attributes tell: an
M-profile processor is the lm3s6965's) decides what exceptions take
(BOARD_MODELS). On versatilepb the IRQ entry (start.S) switches to IRQ mode,
whose banked stack takes its registers, and the other exceptions have their
own stacks, so nothing is pushed on a thread's stack; the IRQ mode's stack
is a row of its own. On the lm3s6965 an interrupt stacks its 32-byte frame
(36 with the alignment) on the running thread's own stack before the
handler runs on the main stack: every thread's worst case holds it, the
switch's r4-r11 (32 bytes, which PendSV stores below the frame it was
entered with) count below arch::ContextSwitch's frame, and the main stack is
a row of its own (its handlers' deepest chain, plus the frame of an
interrupt that preempts PendSV). So the margin (32 bytes by default) is not
for interrupts on either board. Every frame on a path is the compiler's own figure or is
measured from the image (checked against the compiler's where both exist),
a frame that moves sp by a register is reported, and an indirect call that
does not resolve is an error. The margin is for what is still unseen: an
indirect tail call (bx) in library code, which would add one more frame;
32 bytes hold a push of r4-r7 and lr with a local or two.

--through REGEX: the deepest chain below a function. --without REGEX: the
figures with those functions' calls left out. --resolutions: each
indirect call site's targets. --verify: the disassembly's measure against
the compiler's frame, for every function that has both. --markdown: the
table as README.md has it (the path below ThreadStart, without the
anonymous namespaces' prefix), with a column of the deepest use measured
when --measured names board_e2e_stack's table (build/board-site/
stack-e2e.txt: lines "thread size computed measured").
"""

import argparse
import os
import re
import struct
import subprocess
import sys

# Each thread: its entry function (demangled name, as a regular expression)
# and nominal stack, as the start-up and the net part create them.
THREADS = [
    ("idle", r"\(anonymous namespace\)::IdleMain\(void\*\)", 512),
    ("main", r"\(anonymous namespace\)::BoardMain\(void\*\)", 1024),
    ("httpd0", r"Service\(void\*\)", 1024),
    ("udisc", r"DiscoveryResponder\(void\*\)", 512),
    ("rxi1", r"net::\(anonymous namespace\)::Receiver\(void\*\)", 1024),
    ("dhcpc", r"\(anonymous namespace\)::Client\(void\*\)", 1024),
    ("tcpsm", r"\(anonymous namespace\)::StateMachine\(void\*\)", 1024),
]
# What each board's exceptions take, and where:
#   handler_stack: the stack the interrupt handlers run on (its name, their
#     entry functions, board.ld's symbol of its size, and the bytes pushed
#     there before the first handler's frame);
#   interrupt_frame: what an interrupt pushes on the running thread's own
#     stack, at any instruction of it;
#   switch_save: functions at whose point a thread is switched out, and what
#     the switch saves below their frame on that thread's stack;
#   irq_handlers: what the interrupt dispatcher calls (IrqAttach's handlers).
BOARD_MODELS = {
    # The ARM926: an interrupt switches to IRQ mode, whose banked stack
    # takes irq_entry's (start.S) r0-r3, r12 and lr before the dispatcher
    # runs; nothing goes on the thread's stack. torva_switch's own frame is
    # FRAME_OVERRIDE's.
    "versatilepb": dict(
        handler_stack=("IRQ mode", [r"^board_irq_dispatch$"], "IRQ_STACK", 24),
        interrupt_frame=0, switch_save={},
        irq_handlers=[r"(^|::)TickHandler\(\)$", r"^nic::InterruptHandler\(\)$"]),
    # The Cortex-M3: an exception stacks r0-r3, r12, lr, pc and xPSR (32
    # bytes, 4 more to align it to 8) on the stack the interrupted code runs
    # on, a thread's process stack, and then runs the handler on the main
    # stack. An interrupt that preempts PendSV (the lowest priority, itself
    # entered from a thread) stacks its frame on the main stack; the tick and
    # the devices share one priority and do not nest. The switch: PendSV
    # (start.S) stores r4-r11 below the frame the hardware stacked when
    # arch::ContextSwitch pended it, on the same thread's stack.
    "lm3s6965": dict(
        handler_stack=("main stack", [r"^board_irq_dispatch$", r"^board_systick$"],
                       "HANDLER_STACK", 36),
        interrupt_frame=36, switch_save={r"^arch::ContextSwitch\(": 32},
        irq_handlers=[r"^nic::InterruptHandler\(\)$"]),
}
# Every thread starts in the kernel's ThreadStart, which calls the entry.
THREAD_START = r"\(anonymous namespace\)::ThreadStart\(\)"

# The guard words at the bottom of a stack block (kGuardWords) are no room
# for frames.
GUARD_BYTES = 16

# Tables of (name, function) rows in the image: "@table:OBJECT:ROW:OFFSET"
# below is every function pointer at OFFSET of each ROW-byte row of OBJECT.
# Device operation tables: the DeviceRecord objects in the image.
DEVICES = ["devUrom", "devDebug0", "devEth0", "tcp_device"]
DEVICE_SLOTS = {"init": 32, "ioctl": 36, "read": 40, "write": 44, "open": 48,
                "close": 52, "size": 56}

# Indirect call sites: caller (demangled, regular expression) -> targets.
# A target "@device:SLOT" is that operation of every device table; others
# are regular expressions on demangled names.
INDIRECT = [
    # The kernel: thread entries are the roots; timers' callbacks; idle hooks.
    (r"\(anonymous namespace\)::ThreadStart\(\)", ["@entry"]),
    # Timers: a thread's time-out (its record's lambda); the board's socket
    # linger and receive thread wake (their records' lambdas).
    (r"kernel::ProcessTimers\(\)", [r"CreateThread\(.*::\{lambda\(void\*\)#1\}::_FUN\(void\*\)$",
                                    r"::(linger|wake)_timer::\{lambda\(void\*\)#1\}::_FUN\("]),
    (r"services::RunIdleHooks\(\)", [r"\(anonymous namespace\)::ReportStacks\(\)",
                                r"ReceiveInterrupted\(\)",
                                r"\(anonymous namespace\)::FlushStandardOutput\(\)"]),
    (r"kernel::Resume\(ThreadRecord\*, kernel::WaitResult\)", ["@none"]),
    # The device registry's calls of device operations.
    (r"^_open\(char const\*, int\)$", ["@device:open"]),
    (r"^_read\(FileRecord\*, void\*, int\)$", ["@device:read"]),
    (r"^_write\(FileRecord\*, void const\*, int\)$", ["@device:write"]),
    (r"^_close\(FileRecord\*\)$", ["@device:close"]),
    (r"^_filelength\(FileRecord\*\)$", ["@device:size"]),
    (r"^_ioctl\(FileRecord\*, int, void\*\)$", ["@device:ioctl"]),
    (r"^_seek\(FileRecord\*, long, int\)$", ["@device:ioctl"]),
    (r"^SysRegisterDevice\(", ["@device:init"]),
    # The HTTP server's registries: CGI handlers (app's table of five),
    # content handlers (mimeTypes: active pages, includes), the page
    # variables (built-ins, then the application's callback).
    # From an include only the rows named "cgi-bin/..." can match (the
    # include's path keeps that prefix): none in the firmware's table.
    (r"^SysCgiProcessRequest\(", ["top:@table:kCgis:8:4", "include:@cgi-bin:kCgis:8:4:0"]),
    (r"^HttpServeFile\(", [r"^SysHttpProcessAsp\(", r"^SysHttpProcessSHTML\("]),
    # An include's handler call: an include page is handed back to the page
    # run's loop instead (IncludeVirtual tests for its handler, GUARDED
    # below), so only the active pages' handler is called from there.
    (r"(^|::)IncludeVirtual\(", [r"^SysHttpProcessAsp\("]),
    (r"^SysHttpProcessAsp\(|WriteMarkerValue\(", ["@table:kBuiltIns:8:4", r"^ASPCallback\("]),
    # The request log's hooks (tcpRequestLog): the board registers none.
    (r"^SysHttpProcessRequest\(|^SysHttpSendHeaderTop\(", ["@none"]),
    # Discovery: the one callback.
    (r"^DiscoveryResponder\(", [r"^SysDiscoveryHandler\("]),
    # The board: start-up and interrupt dispatch are not on thread stacks.
    (r"^board_start$", ["@none"]),
    # Interrupt handlers, attached with IrqAttach: the board's (BOARD_MODELS:
    # versatilepb's tick and SMC91C111, the lm3s6965's Ethernet MAC).
    (r"^board_irq_dispatch$", ["@irq"]),
    # lwIP: the interface's input/output functions and the callbacks the
    # net part registers.
    (r"^nic::Drain\(netif\*, int\)$", [r"^ethernet_input$"]),
    (r"^ethernet_output$", [r"EthernetInit\(netif\*\)::\{lambda\(netif\*, pbuf\*\)#1\}::_FUN"]),
    (r"^ip4_output_if_src$", [r"^etharp_output$"]),
    # tcp_input: accept, recv, sent and err; the others: err, or recv for
    # refused data (poll and the others are never set).
    # A held connection has HeldReceived and HeldFailed until a socket takes it.
    (r"^tcp_input$", [r"(^|::)(Held)?(Received|Sent|Failed|Accepted)\(void\*, tcp_pcb\*"]),
    (r"^tcp_input_delayed_close$|^tcp_slowtmr$|^tcp_abandon$",
     [r"(^|::)(Held)?Failed\(void\*, signed char\)"]),
    (r"^tcp_process_refused_data$", [r"(^|::)(Held)?Received\(void\*, tcp_pcb\*"]),
    # The interface set-up's calls of the port's primitives (NetifPort).
    (r"^services::\(anonymous namespace\)::SetMac\(", [r"^net::\(anonymous namespace\)::SetMac\("]),
    (r"^services::NetifSetUp\(", [r"^net::\(anonymous namespace\)::(SetAddress|MacInUse)\("]),
    (r"^services::NetifDhcpConfig\(",
     [r"^net::\(anonymous namespace\)::(SetMac|MacInUse)\(", r"^net::RunDhcp\("]),
    # The TCP socket rules' calls of the port's primitives (TcpTransport),
    # with those of the functions the compiler may inline into each.
    (r"^services::TcpArrived\(",
     [r"(^|::)Attach\(TcpSocketRecord\*", r"(^|::)ResetArrival\(", r"(^|::)Cut\(TcpSocketRecord\*",
      r"(^|::)Unread\(TcpSocketRecord\*", r"(^|::)ExpireAt\(unsigned long long\)"]),
    (r"^services::TcpWait\(|^services::\(anonymous namespace\)::HandOver\(",
     [r"(^|::)Attach\(TcpSocketRecord\*"]),
    (r"^services::TcpExpireHeld\(|^services::\(anonymous namespace\)::Serve\(",
     [r"(^|::)ResetArrival\(", r"(^|::)Cut\(TcpSocketRecord\*", r"(^|::)Unread\(TcpSocketRecord\*",
      r"(^|::)ExpireAt\(unsigned long long\)"]),
    (r"^services::\(anonymous namespace\)::Reclaim\(",
     [r"(^|::)Cut\(TcpSocketRecord\*", r"(^|::)Unread\(TcpSocketRecord\*",
      r"(^|::)ExpireAt\(unsigned long long\)"]),
    (r"^services::\(anonymous namespace\)::CutOldestIdle\(",
     [r"(^|::)Cut\(TcpSocketRecord\*", r"(^|::)Unread\(TcpSocketRecord\*"]),
    (r"^services::\(anonymous namespace\)::(OldestIdle|Busy)\(|^services::TcpClosesAtOnce\(",
     [r"(^|::)Unread\(TcpSocketRecord\*"]),
    # udp_input: the sockets' receive function, and dhcp.cpp's in front of
    # lwIP's DHCP client on port 68.
    (r"^udp_input$", [r"(^|::)Arrived\(void\*, udp_pcb\*", r"(^|::)Received\(void\*, udp_pcb\*"]),
    (r"^net::\(anonymous namespace\)::Received\(void\*, udp_pcb\*", [r"^dhcp_recv$"]),
    # Timeouts: the cyclic timers of lwip_cyclic_timers[] (TCP, ARP, DHCP)
    # and the DHCP lease's clock (dhcp.cpp).
    (r"^sys_check_timeouts$", [r"^lwip_cyclic_timer$", r"^tcpip_tcp_timer$",
                               r"(^|::)LeaseTimer\(void\*\)$"]),
    (r"^lwip_cyclic_timer$", [r"^tcp_tmr$", r"^etharp_tmr$", r"^dhcp_coarse_tmr$",
                              r"^dhcp_fine_tmr$"]),
    (r"^netif_add$", [r"(^|::)EthernetInit\(netif\*\)"]),
    (r"^netif_set_up$|^netif_set_down$|^netif_do_set_ipaddr(\.isra\.\d+)?$",
     [r"(^|::)StatusChanged\(netif\*\)"]),
    # newlib-nano's stdio: a FILE's read/write/seek/close functions and the
    # printf core's output function.
    (r"^__sflush_r$", [r"^__swrite$", r"^__sseek$"]),
    (r"^__srefill_r$", [r"^__sread$"]),
    (r"^_fclose_r$|^_freopen_r$", [r"^__sclose$", r"^__swrite$", r"^__sseek$"]),
    (r"^__sfvwrite_r$", [r"^__swrite$"]),
    (r"^_fflush_r$", [r"^__swrite$", r"^__sseek$"]),
    # The printf core's output function: a FILE's (fprintf) or a string's
    # (snprintf), known from which core the path went through.
    (r"^_printf_i$|^_printf_common$|^_vfiprintf_r$|^_svfiprintf_r$",
     [r"file:^__sfputs_r$", r"string:^__ssputs_r$"]),
    (r"^_fwalk_reent$|^_fwalk$", [r"^_fflush_r$", r"^__sflush_r$", r"^lflush$", r"^_fclose_r$"]),
]

# The disassembly's operations: a width suffix, and the branches that may be
# tail calls (any condition; cbz and cbnz have their register first).
WIDTH = re.compile(r"\.[nw]$")
BRANCH = re.compile(r"^(b(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?|cbn?z)$")

# Functions the disassembly cannot measure (they change sp themselves).
FRAME_OVERRIDE = {"torva_switch": 36}  # stmfd {r4-r11, lr} on the stack it leaves

# Calls that cannot happen as the firmware calls the caller: (caller, callee,
# why). strstr takes its long-needle path only for needles of 32 bytes or
# more; its one caller (the page variables) looks for the built-in names.
EXCLUDED_CALLS = [
    (r"^strstr$", r"^two_way_long_needle$", "needles under 32 bytes"),
]
# Targets an indirect call site leaves out of its INDIRECT row because the
# caller compares the pointer with them first: (caller, target, why). The
# caller's code must hold the target's address (the compare's literal), or
# the row's claim is an error.
GUARDED = [
    (r"(^|::)IncludeVirtual\(", r"^SysHttpProcessSHTML\(",
     "an include page goes back to the page run's loop, not to its handler"),
]
# Static cycles that run at most once: newlib's first-use set-up (__sinit
# finds its streams through __sfp, which calls __sinit only before it is
# done) and the flush of line-buffered streams (lflush flushes one stream,
# which walks no further).
BOUNDED_CYCLES = [r"^__sinit", r"^lflush$"]
# A panic report ends the board (semihosting exit): what it pushes may run
# over the block below, which nothing uses afterwards. Not counted.
PANIC = [r"^kernel::Fatal\(", r"^arch::Panic\(", r"^torva_lwip_assert$"]
# Functions left out by --without (what-if figures).
CUT = []
# Modes a path enters: which printf core it runs in, and whether it is
# inside an include (a target "top:..." applies only outside one).
CONTEXTS = [(r"^_vfiprintf_r$", "file"), (r"^_svfiprintf_r$", "string"),
            (r"(^|::)IncludeVirtual\(", "include")]
PRINTF_MODES = {"file", "string"}


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        assert d[:4] == b"\x7fELF" and d[4] == 1 and d[5] == 1, "an ELF32 little-endian image"
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
                "<IIIIIIIIII", d, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=typ, addr=addr, off=off, size=size,
                                      link=link, flags=flags))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._str(names, s["name"])
        self.symbols = []  # (name, value, size, type, bind, file)
        for s in self.sections:
            if s["type"] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[s["link"]]
            current_file = None
            for at in range(s["off"], s["off"] + s["size"], 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", d, at)
                typ, bind = info & 15, info >> 4
                text = self._str(strtab, name)
                if typ == 4:  # STT_FILE
                    current_file = text
                    continue
                self.symbols.append((text, value, size, typ, bind, current_file if bind == 0 else None))

    def _str(self, section, offset):
        start = section["off"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def word(self, address):
        for s in self.sections:
            if s["type"] != 8 and s["addr"] <= address < s["addr"] + s["size"] and s["flags"] & 2:
                return struct.unpack_from("<I", self.data, s["off"] + address - s["addr"])[0]
        raise KeyError(hex(address))


def demangle(names):
    out = subprocess.run(["arm-none-eabi-c++filt"], input="\n".join(names), capture_output=True,
                         text=True, check=True).stdout.split("\n")
    return dict(zip(names, out))


def detect_board(elf_path, objdump):
    """The board an image is for, from its build attributes: an M-profile
    processor is the lm3s6965's, an A-profile or older one versatilepb's."""
    readelf = re.sub(r"objdump$", "readelf", objdump)
    out = subprocess.run([readelf, "-A", elf_path], capture_output=True, text=True,
                         check=True).stdout
    return "lm3s6965" if re.search(r"Tag_CPU_arch_profile:\s*Microcontroller", out) else "versatilepb"


class Graph:
    def __init__(self, elf_path, build_dir, objdump, board):
        self.board = board
        self.model = BOARD_MODELS[board]
        self.elf = Elf(elf_path)
        self.funcs = {}  # address -> record
        self.by_key = {}  # (file basename or None, symbol name) -> address
        for name, value, size, typ, bind, file in self.elf.symbols:
            if typ != 2:  # STT_FUNC
                continue
            addr = value & ~1
            if addr in self.funcs:
                self.funcs[addr]["aliases"].append(name)
            if addr not in self.funcs or bind != 0:
                self.funcs[addr] = dict(name=name, addr=addr, size=size, frame=None, source=None,
                                        callees=set(), indirect=0, ci_indirect=[], dynamic=False,
                                        extra=0,
                                        file=file,
                                        aliases=self.funcs[addr]["aliases"] if addr in self.funcs else [name])
            self.by_key[(file if bind == 0 else None, name)] = addr
        plain = demangle([n.split(".")[0] for f in self.funcs.values() for n in f["aliases"]])

        def pretty(name):
            base = name.split(".")[0]
            return plain[base] + name[len(base):]

        for f in self.funcs.values():
            f["pretty"] = pretty(f["name"])
            f["all"] = [pretty(n) for n in f["aliases"]]
        self.starts = sorted(self.funcs)
        self._read_callgraphs(build_dir)
        self._read_disassembly(objdump, elf_path)
        # What the switch saves below a frame is not the function's own: kept
        # apart, so the frame stays comparable with the disassembly's.
        self.switch_points = []
        for pattern, size in self.model["switch_save"].items():
            for addr in self.find(pattern):
                self.funcs[addr]["extra"] = size
                self.switch_points.append(addr)

    def absolute(self, name):
        """The value of a linker script's symbol (board.ld's sizes)."""
        for n, value, _, _, _, _ in self.elf.symbols:
            if n == name:
                return value
        return None

    def lookup(self, title):
        # .ci titles: "path:symbol" for a unit's own local symbol, else "symbol".
        if ":" in title:
            path, name = title.rsplit(":", 1)
            return self.by_key.get((os.path.basename(path), name))
        return self.by_key.get((None, title))

    def _read_callgraphs(self, build_dir):
        # os.walk, not glob: lwIP's objects lie under a ".cache" folder.
        files = [os.path.join(d, n) for d, _, names in os.walk(build_dir) for n in names
                 if n.endswith(".ci")]
        if not files:
            sys.exit(f"stackcheck: no .ci files under {build_dir} (built without -fcallgraph-info=su?)")
        node_re = re.compile(r'^node: \{ title: "([^"]*)" label: "([^"]*)"')
        edge_re = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)" label: "([^"]*)"')
        frame_re = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")
        for path in files:
            with open(path) as f:
                lines = f.readlines()
            for line in lines:
                m = node_re.match(line)
                if m:
                    fm = frame_re.search(m.group(2))
                    addr = self.lookup(m.group(1))
                    if fm and addr is not None:
                        f = self.funcs[addr]
                        f["frame"] = int(fm.group(1))
                        f["source"] = "su"
                        f["dynamic"] = fm.group(2) == "dynamic"
                    continue
                m = edge_re.match(line)
                if m:
                    src = self.lookup(m.group(1))
                    if src is None:
                        continue
                    if m.group(2) == "__indirect_call":
                        self.funcs[src]["ci_indirect"].append(m.group(3).rsplit("/", 1)[-1])
                        continue
                    dst = self.lookup(m.group(2))
                    if dst is not None:
                        self.funcs[src]["callees"].add(dst)

    def owner(self, addr):
        import bisect
        i = bisect.bisect_right(self.starts, addr) - 1
        if i < 0:
            return None
        f = self.funcs[self.starts[i]]
        return f if addr < f["addr"] + max(f["size"], 2) else None

    def _read_disassembly(self, objdump, elf_path):
        text = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf_path], capture_output=True,
                              text=True, check=True).stdout
        insn_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
        insns = {}
        for line in text.splitlines():
            m = insn_re.match(line)
            if m:
                rest = m.group(3).split("@")
                insns[int(m.group(1), 16)] = (m.group(2), rest[0].strip(),
                                              rest[1].strip() if len(rest) > 1 else "")
        self.insns = insns
        measured = {}
        prev = {}
        literal = {}  # register -> constant loaded from a literal pool
        for addr in sorted(insns):
            full_op, args, note = insns[addr]
            # Thumb-2's width suffixes (push.w, sub.w, b.n) name the same operations.
            op = WIDTH.sub("", full_op)
            f = self.owner(addr)
            lm = re.match(r"(r\d+), \[pc", args) if op == "ldr" else None
            if lm and re.match(r"\(([0-9a-f]+)", note):
                literal[lm.group(1)] = self.elf.word(int(re.match(r"\(([0-9a-f]+)", note).group(1), 16))
            if f is None:
                continue
            frame = measured.setdefault(f["addr"], [0, False])
            if op in ("push", "stmfd", "stmdb", "vpush", "vstmdb") and \
                    (op in ("push", "vpush") or args.startswith("sp!")):
                regs = args[args.index("{") + 1:args.index("}")]
                count = 0
                for part in regs.split(","):
                    part = part.strip()
                    # A double register (vpush {d8-d9}) is two words.
                    words = 2 if part.startswith("d") else 1
                    if "-" in part:
                        lo, hi = part.split("-")
                        count += words * (int(hi[1:]) - int(lo[1:]) + 1)
                    elif part:
                        count += words
                frame[0] += 4 * count
            elif op in ("sub", "subs", "subw") and re.match(r"sp,\s*(sp,\s*)?#", args):
                frame[0] += int(re.search(r"#(0x[0-9a-f]+|\d+)", args).group(1), 0)
            elif op in ("str", "strd") and re.search(r"\[sp, #-(\d+)\]!", args):
                frame[0] += int(re.search(r"\[sp, #-(\d+)\]!", args).group(1))
            elif op == "add" and re.match(r"sp, (r\d+)$", args) and \
                    re.match(r"sp, (r\d+)$", args).group(1) in literal:
                value = literal[re.match(r"sp, (r\d+)$", args).group(1)]
                if value >= 0x80000000:
                    frame[0] += 0x100000000 - value  # add sp, rN with a negative constant
            elif (op in ("mov", "sub", "add", "subw", "addw") and args.startswith("sp,") and
                  "#" not in args) or \
                 (op == "add" and re.match(r"sp,\s*#-", args)):
                frame[1] = True  # sp from a register: not measurable here
            # A branch to another function is a call of it: bl, and the tail
            # calls, conditional ones too (Thumb-2's beq.w, cbz).
            target_args = args.split(",", 1)[1].strip() if op in ("cbz", "cbnz") else args
            if (op in ("bl", "blx") or BRANCH.match(op)) and re.match(r"[0-9a-f]+ <", target_args):
                target = int(target_args.split()[0], 16)
                if target in self.funcs and target != f["addr"]:
                    f["callees"].add(target)
                elif op in ("bl", "blx") and target not in self.funcs:
                    tins = insns.get(target)
                    if tins and tins[0] in ("bx", "mov") and (tins[0] == "bx" or tins[1].startswith("pc")):
                        f["indirect"] += 1
            elif op == "blx" and re.match(r"(r\d+|sb|sl|fp|ip)$", args):
                f["indirect"] += 1  # ARMv5 and later: blx rN
            elif op == "bx" and args != "lr" and prev.get("op") == ("mov", "lr, pc"):
                f["indirect"] += 1  # ARM: mov lr, pc; bx rN
            prev = {"op": (op, args)}
        for f in self.funcs.values():
            f["measured"] = None
        for addr, (size, dynamic) in measured.items():
            f = self.funcs[addr]
            f["measured"] = None if dynamic else size
            if f["frame"] is None:
                f["frame"] = size
                f["source"] = "objdump"
                f["dynamic"] = dynamic
        for name, size in FRAME_OVERRIDE.items():
            addr = self.by_key.get((None, name))
            if addr is not None:
                self.funcs[addr].update(frame=size, source="fixed", dynamic=False)
        # Interworking veneers carry their target as a branch (ARM "b" or
        # "ldr pc" stubs); a veneer has no frame.
        for f in self.funcs.values():
            if f["name"].endswith(("_from_thumb", "_from_arm")) or f["name"].startswith("__") and \
               f["name"].endswith("_veneer"):
                f["frame"] = 0
                f["source"] = "veneer"

    def find(self, pattern):
        rx = re.compile(pattern)
        return [a for a, f in self.funcs.items() if any(rx.search(n) for n in f["all"])]

    def objects(self, name):
        """(address, size) of the data objects of that (demangled) name."""
        if not hasattr(self, "_objects"):
            raw = [(n, v, sz) for (n, v, sz, t, b, fl) in self.elf.symbols if t == 1]
            plain = demangle([n for n, _, _ in raw])
            self._objects = [(plain[n], v, sz) for n, v, sz in raw]
        found = [(v, sz) for n, v, sz in self._objects if re.search(r"(^|::)" + name + "$", n)]
        if not found:
            sys.exit(f"stackcheck: the table {name} is not in the image")
        return found

    def text(self, address):
        for s in self.elf.sections:
            if s["type"] != 8 and s["addr"] <= address < s["addr"] + s["size"]:
                at = s["off"] + address - s["addr"]
                return self.elf.data[at:self.elf.data.index(b"\0", at)].decode("latin-1")
        return ""

    def table(self, name, row, offset, text_offset=None, prefix=None):
        out = set()
        for base, size in self.objects(name):
            for at in range(base, base + size, row):
                if prefix is not None and \
                   not self.text(self.elf.word(at + text_offset)).lower().startswith(prefix):
                    continue
                pointer = self.elf.word(at + offset) & ~1
                if pointer in self.funcs:
                    out.add(pointer)
        return out

    def device_ops(self, slot):
        out = set()
        for name in DEVICES:
            addrs = [v for v, _ in self.objects(name)]
            for base in addrs:
                pointer = self.elf.word(base + DEVICE_SLOTS[slot]) & ~1
                if pointer:
                    out.add(pointer)
        return out


class Analysis:
    def __init__(self, graph):
        self.g = graph
        self.panic = set(x for p in PANIC + CUT for x in graph.find(p))
        self.cycle_ok = set(x for p in BOUNDED_CYCLES for x in graph.find(p))
        self.resolution = {}
        self.errors = []
        for addr, f in graph.funcs.items():
            if f["indirect"] or f["ci_indirect"]:
                self.resolution[addr] = self._resolve(f)

    def _resolve(self, f):
        for caller, targets in INDIRECT:
            if not any(re.search(caller, n) for n in f["all"]):
                continue
            out = {}  # context (None: any) -> targets
            for t in targets:
                if t in ("@none", "@entry"):
                    continue
                if t == "@irq":
                    for handler in self.g.model["irq_handlers"]:
                        found = set(self.g.find(handler))
                        if not found:
                            self.errors.append(f"no interrupt handler {handler} for {f['pretty']}")
                        out.setdefault(None, set()).update(found)
                    continue
                ctx = None
                m = re.match(r"(file|string|top|include):(.*)", t)
                if m:
                    ctx, t = m.group(1), m.group(2)
                if t.startswith("@cgi-bin:"):
                    _, name, row, offset, text = t.split(":")
                    found = self.g.table(name, int(row), int(offset), int(text), "cgi-bin/")
                elif t.startswith("@table:"):
                    _, name, row, offset = t.split(":")
                    found = self.g.table(name, int(row), int(offset))
                elif t.startswith("@device:"):
                    found = self.g.device_ops(t.split(":", 1)[1])
                else:
                    found = set(self.g.find(t))
                    if not found:
                        self.errors.append(f"no function {t} for the indirect calls of {f['pretty']}")
                out.setdefault(ctx, set()).update(found)
            return (out, targets)
        return None

    def callees(self, addr, entry, ctx=frozenset()):
        f = self.g.funcs[addr]
        out = set(f["callees"]) - self.panic
        for caller, callee, _ in EXCLUDED_CALLS:
            if any(re.search(caller, n) for n in f["all"]):
                out -= set(self.g.find(callee))
        if addr in self.resolution:
            r = self.resolution[addr]
            if r is None:
                self.errors.append(f"unresolved indirect call in {f['pretty']} "
                                   f"({', '.join(f['ci_indirect']) or 'library code'})")
            else:
                for when, targets in r[0].items():
                    if when is None or when in ctx or \
                       (when == "top" and "include" not in ctx) or \
                       (when in PRINTF_MODES and not ctx & PRINTF_MODES):
                        out |= targets
                if "@entry" in r[1]:
                    out.add(entry)
        return out

    def worst(self, root, entry):
        """(bytes, path) of the deepest chain from root."""
        memo = {}
        on_path = []

        def visit(addr, ctx):
            for rx, name in CONTEXTS:
                if any(re.search(rx, n) for n in self.g.funcs[addr]["all"]):
                    if name in PRINTF_MODES:
                        ctx = ctx - PRINTF_MODES
                    ctx = ctx | {name}
            key = (addr, ctx)
            if key in memo:
                return memo[key]
            f = self.g.funcs[addr]
            if f["frame"] is None:
                self.errors.append(f"no frame size for {f['pretty']}")
            if f["dynamic"]:
                self.errors.append(f"dynamic frame in {f['pretty']}")
            if addr in on_path:
                if self.cycle_ok & set(on_path[on_path.index(addr):]):
                    return (0, [])
                cycle = [self.g.funcs[a]["pretty"] for a in on_path[on_path.index(addr):]]
                self.errors.append("recursion: " + " -> ".join(cycle + [f["pretty"]]))
                return (0, [])
            on_path.append(addr)
            children = self.callees(addr, entry, ctx)
            best = (0, [])
            for c in sorted(children):
                sub = visit(c, ctx)
                if sub[0] > best[0]:
                    best = sub
            on_path.pop()
            result = ((f["frame"] or 0) + f["extra"] + best[0], [addr] + best[1])
            memo[key] = result
            return result

        return visit(root, frozenset())



def short(g, addr):
    """The function's name without its parameters."""
    text = g.funcs[addr]["pretty"]
    if text.endswith(")"):
        depth = 0
        for i in range(len(text) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(text[i], 0)
            if depth == 0:
                return text[:i]
    return text


def markdown(g, rows, thread_start, args, errors):
    """README.md's table of the threads; 1 when one is over its limit."""
    measured = None
    if args.measured:
        with open(args.measured) as f:
            lines = [line.split() for line in f if line.strip()]
        column = lines[0].index("measured")
        measured = {line[0]: line[column] for line in lines[1:]}
    print("| Thread | Size | Computed |" + (" Measured |" if measured is not None else "")
          + " Deepest path |")
    print("|---|---|---|" + ("---|" if measured is not None else "") + "---|")
    failed = False
    for name, size, use, path, guard in rows:
        over = use > size - guard - args.margin
        failed |= over
        chain = " > ".join("`" + short(g, p).replace("(anonymous namespace)::", "") + "`"
                           + (f" (+ the switch's {g.funcs[p]['extra']})" if g.funcs[p]["extra"] else "")
                           for p in path if p != thread_start)
        if guard and g.model["interrupt_frame"]:
            chain += f" + an interrupt's frame ({g.model['interrupt_frame']})"
        elif not guard and g.model["handler_stack"][3]:
            chain += f" + what is pushed before the handler ({g.model['handler_stack'][3]})"
        cells = [name, str(size), str(use) + (" (over)" if over else "")]
        if measured is not None:
            cells.append(measured.get(name, "-"))
        print("| " + " | ".join(cells + [chain]) + " |")
    for e in sorted(set(errors)):
        print("error: " + e)
        failed = True
    if args.table:
        with open(args.table, "w") as out:
            out.write("".join(f"{r[0]} {r[1]} {r[2]}\n" for r in rows if r[4]))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--build", required=True, help="the board build folder (the .ci files)")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--board", choices=["auto"] + sorted(BOARD_MODELS), default="auto",
                    help="the board whose exceptions to count (auto: from the image's attributes)")
    ap.add_argument("--margin", type=int, default=32)
    ap.add_argument("--table", help="write the table (thread size worst) to this file too")
    ap.add_argument("--show-path", action="store_true", help="the frames of each deepest path")
    ap.add_argument("--through", help="also the deepest path through this function (regex)")
    ap.add_argument("--without", help="leave out the calls of these functions (regex): what if")
    ap.add_argument("--verify", action="store_true",
                    help="compare the disassembly's measure with the compiler's frames")
    ap.add_argument("--resolutions", action="store_true", help="list each indirect call's targets")
    ap.add_argument("--markdown", action="store_true", help="the table in README.md's form")
    ap.add_argument("--measured", help="with --markdown: board_e2e_stack's table of deepest uses")
    args = ap.parse_args()
    if args.measured and not args.markdown:
        ap.error("--measured goes with --markdown")

    board = detect_board(args.elf, args.objdump) if args.board == "auto" else args.board
    g = Graph(args.elf, args.build, args.objdump, board)
    verify_failed = False
    if args.verify:
        same = differ = 0
        for f in g.funcs.values():
            if f["source"] == "su" and f["measured"] is not None:
                if f["measured"] == f["frame"]:
                    same += 1
                else:
                    differ += 1
                    print(f"  {f['pretty']}: compiler {f['frame']}, disassembly {f['measured']}")
        print(f"disassembly measure = compiler's frame for {same} functions, differs for {differ}")
        verify_failed = differ > 0
    if args.without:
        CUT.append(args.without)
    start = g.find(THREAD_START)
    if len(start) != 1:
        sys.exit("stackcheck: the kernel's ThreadStart is not in the image")

    def thread_rows():
        a = Analysis(g)
        rows = []
        for name, entry_re, size in THREADS:
            entries = g.find(entry_re)
            if len(entries) != 1:
                a.errors.append(f"entry of {name} ({entry_re}): {len(entries)} matches")
                continue
            total, path = a.worst(start[0], entries[0])
            # An interrupt may come at the deepest point of any path.
            rows.append((name, size, total + g.model["interrupt_frame"], path, GUARD_BYTES))
        name, entry_res, size_symbol, pushed = g.model["handler_stack"]
        size = g.absolute(size_symbol)
        if size is None:
            a.errors.append(f"no {size_symbol} in the image (board.ld's size of the {name})")
        best = None
        for entry_re in entry_res:
            entries = g.find(entry_re)
            if len(entries) != 1:
                a.errors.append(f"handler {entry_re} of the {name}: {len(entries)} matches")
                continue
            found = a.worst(entries[0], entries[0])
            if best is None or found[0] > best[0]:
                best = found
        if best is not None and size is not None:
            # Not a heap block: no guard words.
            rows.append((name, size, best[0] + pushed, best[1], 0))
        return a, rows

    a, rows = thread_rows()
    for pattern in g.model["switch_save"]:
        if not g.find(pattern):
            a.errors.append(f"no function {pattern}: the switch's save has no place on the paths")
    for caller, target, why in GUARDED:
        for addr in g.find(caller):
            wanted = set(t | 1 for t in g.find(target)) | set(g.find(target))
            body = range(addr & ~3, addr + g.funcs[addr]["size"], 4)
            if not any(g.elf.word(at) in wanted for at in body):
                a.errors.append(f"{g.funcs[addr]['pretty']} does not test for {target} ({why})")
    if args.resolutions:
        for addr, r in sorted(a.resolution.items(), key=lambda kv: g.funcs[kv[0]]["pretty"]):
            targets = "UNRESOLVED" if r is None else "; ".join(
                (f"{ctx}: " if ctx else "") + (", ".join(sorted(short(g, t) for t in ts)) or "-")
                for ctx, ts in sorted(r[0].items(), key=lambda kv: kv[0] or "")) or "-"
            print(f"  {short(g, addr)} -> {targets}")
    failed = False
    if args.markdown:
        return markdown(g, rows, start[0], args, a.errors) or (1 if verify_failed else 0)
    print(f"Stack check on {board}: computed worst case per thread (margin {args.margin} bytes; "
          f"a thread's {GUARD_BYTES} guard bytes are no room)")
    model = g.model
    if model["interrupt_frame"]:
        print(f"each thread's figure holds an interrupt's frame of {model['interrupt_frame']} bytes "
              f"below its deepest path; the {model['handler_stack'][0]}'s the frame of one that "
              f"preempts the switch ({model['handler_stack'][3]} bytes)")
    for addr in g.switch_points:
        print(f"the switch saves {g.funcs[addr]['extra']} bytes below {short(g, addr)}'s frame")
    print(f"{'thread':9} {'size':>5} {'worst':>6} {'margin':>6} {'left':>5}  deepest path")
    table = []
    for name, size, use, path, guard in rows:
        limit = size - guard - args.margin
        ok = use <= limit
        failed |= not ok
        names = [short(g, p) for p in path]
        print(f"{name:9} {size:5} {use:6} {args.margin:6} {limit - use:5}  {' > '.join(names)}"
              + ("" if ok else "  OVER"))
        if args.show_path:
            for p in path:
                f = g.funcs[p]
                print(f"{'':10}{f['frame']:5}  {f['pretty']} [{f['source']}]"
                      + (f" + {f['extra']} (the switch's save)" if f["extra"] else ""))
            if guard and model["interrupt_frame"]:
                print(f"{'':10}{model['interrupt_frame']:5}  (an interrupt's exception frame)")
            elif not guard:
                print(f"{'':10}{model['handler_stack'][3]:5}  (pushed before the handler)")
        if guard:  # the threads (the run-time report has no IRQ figure)
            table.append(f"{name} {size} {use}")
    if args.through:
        for target in g.find(args.through):
            own, own_path = a.worst(target, target)
            print(f"below {short(g, target)}: {own} bytes, its frame included "
                  f"({' > '.join(short(g, p) for p in own_path)})")
    vf = g.find(r"^_vfiprintf_r$")
    if vf:
        own, own_path = a.worst(vf[0], vf[0])
        print(f"_vfiprintf_r: frame {g.funcs[vf[0]]['frame']} bytes, {own} with its deepest callees "
              f"({' > '.join(short(g, p) for p in own_path)})")
    for e in sorted(set(a.errors)):
        print("error: " + e)
        failed = True
    if args.table:
        with open(args.table, "w") as out:
            out.write("\n".join(table) + "\n")
    return 1 if failed or verify_failed else 0


if __name__ == "__main__":
    sys.exit(main())
