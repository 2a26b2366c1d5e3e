#!/usr/bin/env python3
"""Crash safety of the configuration records: SIGKILL during their saves.

Each round starts build/torva on the same EEPROM image and kills it with
SIGKILL at a random moment, either while a discovery set request is being
saved or while start-up saves the network record. After every kill each
record in the image must be, byte for byte, either its image from before the
save in flight or its image after it, never a mix, and the next start must
take the path the image prescribes (checked on its console transcript).

  tests/soak/kill_records.py --binary build/torva                1000 + 200 kills
  tests/soak/kill_records.py --binary build/torva --kills 60     the CI run

Loopback only; every wait is bounded. Exit status 0 when every round passed.
"""

import argparse
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"
HOST_BROADCAST = "127.255.255.255"

OS_ADDRESS, OS_SIZE = 0, 19
NET_ADDRESS, NET_SIZE = 64, 32
IMAGE_SIZE = 512

BANNER = b"\n\r\n\rTorvaOS 4.2.1 HTTP Daemon..."
FALLBACK_MAC = bytes.fromhex("020000300035")
FALLBACK_IP = bytes([192, 168, 192, 35])
FALLBACK_MASK = bytes([255, 255, 255, 0])
ETH0 = b"eth0" + bytes(5)

START_LIMIT_S = 10.0
QUERY_LIMIT_S = 8.0


def u32(b):
    return struct.unpack("<I", b)[0]


def dotted(b):
    return ".".join(str(x) for x in b).encode()


def net_fields(net):
    return {"size": net[0], "name": net[1:10], "mac": net[10:16], "ip": net[16:20],
            "mask": net[20:24], "gw": net[24:28], "static": net[28:32]}


def record_valid(net):
    # The load compares the name within its field, up to the NUL.
    return net[0] == NET_SIZE and net[1:6] == b"eth0\0"


def start_up(net):
    """(console up to the ready line, network record after start-up) for an image.

    The hosted port has no DHCP server: path 1 uses the fixed address when
    it has one, else the stored address; path 3 the fixed fallback."""
    if not record_valid(net):
        after = bytes([NET_SIZE]) + ETH0 + FALLBACK_MAC + FALLBACK_IP + FALLBACK_MASK + bytes(8)
        text = b"Configure eth0...initial boot...No DHCP...hard coded gate...OK\n\r"
        return BANNER + text + dotted(FALLBACK_IP) + b" ready\n\r", after
    f = net_fields(net)
    for address in (f["static"], f["ip"]):
        if u32(address) & u32(f["mask"]):
            # Given its own gateway back, the set-up keeps it; the MAC stays.
            after = (bytes([NET_SIZE]) + ETH0 + f["mac"] + address + f["mask"] + f["gw"] +
                     f["static"])
            return BANNER + b"Configure eth0...OK\n\r" + dotted(address) + b" ready\n\r", after
    return BANNER + b"Configure eth0...failed\n\r" + dotted(f["ip"]) + b" ready\n\r", net


class Failure(Exception):
    pass


class Rig:
    def __init__(self, binary, workdir, rng):
        self.binary = binary
        self.rng = rng
        self.nvram = os.path.join(workdir, "records.eeprom")
        self.console_path = os.path.join(workdir, "console.txt")
        self.errors_path = os.path.join(workdir, "stderr.txt")
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((LOOPBACK, 0))
        self.port = probe.getsockname()[1]
        probe.close()
        # The device's replies are broadcasts (the sender is never on its
        # subnet here); queries to 127.0.0.1 reach only the device.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST_BROADCAST, self.port))
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.proc = None
        with open(self.nvram, "wb") as f:
            f.write(b"\xff" * IMAGE_SIZE)  # a blank chip
        self.stats = {"old": 0, "new": 0, "os-new-net-old": 0, "startup-old": 0,
                      "startup-new": 0, "sets-applied": 0, "paths": {}}

    # ------------------------------------------------------------ the image
    def image(self):
        with open(self.nvram, "rb") as f:
            data = f.read()
        if len(data) != IMAGE_SIZE:
            raise Failure("image is %d bytes" % len(data))
        return data

    def records(self):
        data = self.image()
        return (data[OS_ADDRESS:OS_ADDRESS + OS_SIZE], data[NET_ADDRESS:NET_ADDRESS + NET_SIZE],
                data)

    def write_net_record(self, net):
        with open(self.nvram, "r+b") as f:
            f.seek(NET_ADDRESS)
            f.write(net)

    # ----------------------------------------------------------- the device
    def start(self):
        self.console = open(self.console_path, "wb")
        errors = open(self.errors_path, "wb")
        self.proc = subprocess.Popen(
            [self.binary, "--nvram", self.nvram, "--http-port", "0",
             "--discovery-port", str(self.port)],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=errors)
        errors.close()

    def console_text(self):
        with open(self.console_path, "rb") as f:
            return f.read()

    def wait_ready(self):
        deadline = time.monotonic() + START_LIMIT_S
        while time.monotonic() < deadline:
            text = self.console_text()
            if b" ready\n\r" in text:
                return text[:text.index(b" ready\n\r") + len(b" ready\n\r")]
            if self.proc.poll() is not None:
                break
            time.sleep(0.005)
        raise Failure("no ready line; console %r, stderr %r" %
                      (self.console_text(), open(self.errors_path, "rb").read()))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self.console.close()
        if self.proc.returncode != -signal.SIGKILL:
            raise Failure("ended with status %s before the kill" % self.proc.returncode)

    # ------------------------------------------------------------ discovery
    def drain(self):
        self.listener.setblocking(False)
        try:
            while True:
                self.listener.recvfrom(2048)
        except BlockingIOError:
            pass
        self.listener.setblocking(True)

    def announcement(self, wanted=None, interval=0.5):
        """Queries until an announcement arrives (that `wanted` accepts).

        Queries are spaced: the responder holds at most 384 bytes of
        telegrams, and a burst of queries would crowd out a set request."""
        deadline = time.monotonic() + QUERY_LIMIT_S
        next_query = 0.0
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_query:
                self.sender.sendto(bytes(36), (LOOPBACK, self.port))
                next_query = now + interval
            self.listener.settimeout(max(0.01, min(next_query, deadline) - time.monotonic()))
            try:
                data, _ = self.listener.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) == 36 and data[4] == 1 and (wanted is None or wanted(data)):
                return data
        raise Failure("no announcement%s" % ("" if wanted is None else " with the new settings"))

    def random_settings(self):
        rng = self.rng
        mask = rng.choice([bytes([255, 255, 255, 0]), bytes([255, 255, 0, 0]),
                           bytes([255, 0, 0, 0]), bytes([255, 255, 255, 252])])
        ip = bytes([10, rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)])
        gw = rng.choice([bytes(4), bytes([10, 0, 0, 1]), bytes([10, ip[1], ip[2], 1])])
        mode = rng.choice(["static", "stored", "none"])
        static = ip if mode == "static" else bytes(4)
        if mode == "none":
            ip = bytes(4)  # nothing usable: the next start says "failed"
        mac = bytes([0x02]) + bytes(rng.randrange(256) for _ in range(5))
        length = rng.randint(1, 16)
        name = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(length))
        return mac + ip + mask + gw + static + name.ljust(16, b"\0")

    # --------------------------------------------------------------- rounds
    def check_start(self, net_before):
        console = self.wait_ready()
        expected, after = start_up(net_before)
        if console != expected:
            raise Failure("start-up took the wrong path for %s:\n  got  %r\n  want %r" %
                          (net_before.hex(), console, expected))
        path = console.split(b"...", 2)[2].split(b"\n")[0].decode()
        self.stats["paths"][path] = self.stats["paths"].get(path, 0) + 1
        return after

    def set_round(self):
        """Start, apply a few set requests, kill during the saving of one more."""
        os_rec, net_rec, image = self.records()
        self.start()
        net_rec = self.check_start(net_rec)
        _, saved, _ = self.records()
        if saved != net_rec:
            raise Failure("start-up saved %s, expected %s" % (saved.hex(), net_rec.hex()))
        self.drain()
        # The responder answers only after its start-up announcement, 0.5 to
        # 2.5 s after the start; its socket may not be there yet at "ready".
        xid = u32(self.announcement(interval=1.5)[:4])
        confirmed = self.rng.randint(0, 2)
        for number in range(confirmed + 1):
            if number == confirmed:
                # The responder rests 100 ms after each datagram (its own
                # broadcast replies too): let it be waiting for the last one.
                time.sleep(0.25)
            settings = self.random_settings()
            new_net = bytes([NET_SIZE]) + net_rec[1:10] + settings[:22]
            new_os = b"\x13OS" + settings[22:38]
            request = struct.pack("<IBB", xid, 2, 0x10) + settings
            self.sender.sendto(request, (LOOPBACK, self.port))
            if number == confirmed:
                break
            # Applied and saved once a query shows it (with a new transaction).
            shown = self.announcement(lambda a, s=settings, x=xid:
                                      a[6:28] == s[:22] and a[28:36] == s[22:30] and
                                      u32(a[:4]) != x)
            xid = u32(shown[:4])
            os_after, net_after, _ = self.records()
            if (os_after, net_after) != (new_os, new_net):
                raise Failure("set request saved as %s / %s" % (os_after.hex(), net_after.hex()))
            os_rec, net_rec = new_os, new_net
            self.stats["sets-applied"] += 1
        # The last request is in flight: kill within the time its saves take.
        time.sleep(self.rng.uniform(0, 0.006))
        self.kill()
        self.verify(image, (os_rec, net_rec), (new_os, new_net), "set")

    def startup_round(self):
        """Kill while start-up saves the network record (sometimes from a blank one)."""
        if self.rng.random() < 0.5:
            self.write_net_record(b"\xff" * NET_SIZE)
        os_rec, net_rec, image = self.records()
        _, after = start_up(net_rec)
        self.start()
        # The console's settle time comes first; the save follows it.
        time.sleep(self.rng.uniform(0.15, 0.3))
        self.kill()
        self.verify(image, (os_rec, net_rec), (os_rec, after), "startup")

    def verify(self, image_before, old, new, kind):
        os_now, net_now, image = self.records()
        outside = lambda d: d[:OS_ADDRESS] + d[OS_SIZE:NET_ADDRESS] + d[NET_ADDRESS + NET_SIZE:]
        if outside(image) != outside(image_before):
            raise Failure("bytes outside the records changed")
        if os_now not in (old[0], new[0]):
            raise Failure("OS record is a mix: %s (old %s, new %s)" %
                          (os_now.hex(), old[0].hex(), new[0].hex()))
        if net_now not in (old[1], new[1]):
            raise Failure("network record is a mix: %s (old %s, new %s)" %
                          (net_now.hex(), old[1].hex(), new[1].hex()))
        # The OS record is saved first: a new network record implies a new OS one.
        if old[0] != new[0] and net_now == new[1] != old[1] and os_now == old[0]:
            raise Failure("network record saved before the OS record")
        if kind == "startup":
            self.stats["startup-new" if net_now == new[1] != old[1] else "startup-old"] += 1
        elif os_now == new[0] != old[0] and net_now == old[1] != new[1]:
            self.stats["os-new-net-old"] += 1
        elif net_now == new[1] != old[1]:
            self.stats["new"] += 1
        else:
            self.stats["old"] += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--kills", type=int, default=1000,
                        help="kills during discovery set requests")
    parser.add_argument("--startup-kills", type=int, default=None,
                        help="kills during start-up's save (default a fifth of --kills)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--max-seconds", type=float, default=3600)
    args = parser.parse_args()
    startup_kills = args.kills // 5 if args.startup_kills is None else args.startup_kills
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="torva-kill-")
    rig = Rig(args.binary, workdir, rng)
    rounds = ["set"] * args.kills + ["startup"] * startup_kills
    rng.shuffle(rounds)
    deadline = time.monotonic() + args.max_seconds
    print("kill_records: seed %d, %d set kills, %d start-up kills, folder %s" %
          (seed, args.kills, startup_kills, workdir), flush=True)
    done = 0
    try:
        for number, kind in enumerate(rounds, 1):
            if time.monotonic() > deadline:
                raise Failure("out of time after %d rounds" % done)
            (rig.set_round if kind == "set" else rig.startup_round)()
            done += 1
            if number % 100 == 0:
                print("kill_records: %d of %d rounds" % (number, len(rounds)), flush=True)
        # The last kill's image must start on its own path too.
        _, net_rec, _ = rig.records()
        rig.start()
        rig.check_start(net_rec)
        rig.kill()
    except Failure as failure:
        if rig.proc is not None and rig.proc.poll() is None:
            rig.proc.kill()
        print("kill_records: round %d FAILED: %s\n  (seed %d, image and console in %s)" %
              (done + 1, failure, seed, workdir))
        return 1
    s = rig.stats
    print("kill_records: %d of %d rounds passed" % (done, len(rounds)))
    print("  set kills: %d left the old records, %d the new ones, %d the new OS record with"
          " the old network record" % (s["old"], s["new"], s["os-new-net-old"]))
    print("  start-up kills: %d before the save, %d after it" %
          (s["startup-old"], s["startup-new"]))
    print("  set requests applied and checked before the kill: %d" % s["sets-applied"])
    print("  start-up paths seen: %s" % ", ".join("%s %d" % kv for kv in sorted(s["paths"].items())))
    for name in os.listdir(workdir):
        os.unlink(os.path.join(workdir, name))
    os.rmdir(workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
