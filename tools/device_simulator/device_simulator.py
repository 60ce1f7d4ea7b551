#!/usr/bin/env python3
"""A simulated device of the local remote-access protocol.

Answers discovery and application queries on one UDP address and port, from
an interface XML and a table of behaviours, with a given device id. Written
apart from the client library on purpose (its own XML reading and wire
code), so that the two only agree where the protocol makes them.

    device_simulator.py --id demo00000001.zuv.example --port 5571 \
        [--xml FILE] [--firmware 1.00] [--fault QUERY=MODE ...] [--log FILE]

Fault modes, for one query name or "*" for all: drop (never answer),
drop-first (lose the first reply to each request; a resend gets it),
delay:MS (answer MS milliseconds late), error (answer with the error flag),
truncate (cut the last byte off the reply), oversize (add 1500 bytes after
the reply). --loss P loses each datagram in and each datagram out with
probability P (queries, discovery and connection packets alike), from a
random sequence that --seed makes repeatable. Prints "listening HOST:PORT"
once bound (--port 0 picks one; --address 0.0.0.0 also hears broadcasts).

Local connections and streams: the echo service of real devices ("echo"
line, "+\\n", then everything echoed) and a command service of our own
("command" line, "+\\n", then "readings", "bulk N", "zero", "quit" lines).
--stream-fault: silent (streams open, then nothing more is answered),
reset (RST at the first data), reorder (segments sent in swapped pairs),
lose-every:N (every Nth data segment's first sending is lost),
lose-sends:N:K (the first K sendings of each stream's Nth data segment),
connect-busy, connect-drop. --count N serves N devices from one process,
one socket each on consecutive addresses (then one "listening HOST:PORT ID"
line each). --echo-port P echoes raw datagrams, the benchmark's floor.

Queries inside connections are answered with either cipher.
--no-connectionless-queries stays silent to connectionless queries, as
devices with them compiled out do (--no-connectionless-queries-for ID: one
device of a --count process); --refuse-connectionless-queries answers them
with the error flag instead.
"""

import argparse
import collections
import hashlib
import heapq
import json
import math
import os
import random
import select
import signal
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ElementTree

import local_connections

QUERY = 0x00000000
DISCOVERY = 0x00000001
REPLY = 0x00800000
ERROR = 0x00400000

INTEGERS = {
    "int8": ">b", "uint8": ">B", "int16": ">h", "uint16": ">H",
    "int32": ">i", "uint32": ">I",
}


class Param:
    def __init__(self, element):
        self.name = element.get("name")
        if element.tag == "list":
            self.type = "list"
            self.elements = [Param(child) for child in element
                             if child.tag in ("parameter", "list")]
        else:
            self.type = element.get("type")
            self.elements = []
            if self.type not in INTEGERS and self.type != "raw":
                raise ValueError("unknown type %r" % self.type)
        self.hex = element.get("representation") == "hex"


class Query:
    def __init__(self, element):
        self.name = element.get("name")
        self.id = int(element.get("id"))
        self.request = self._params(element.find("request"))
        self.response = self._params(element.find("response"))

    @staticmethod
    def _params(section):
        if section is None:
            return []
        return [Param(child) for child in section
                if child.tag in ("parameter", "list")]


def load_queries(path):
    root = ElementTree.parse(path).getroot()
    return {query.id: query for query in map(Query, root.iter("query"))}


def decode(params, data, offset=0):
    """Values by name from data[offset:]; raises ValueError when short."""
    values = {}
    for param in params:
        if param.type in INTEGERS:
            size = struct.calcsize(INTEGERS[param.type])
            if offset + size > len(data):
                raise ValueError("short")
            values[param.name] = struct.unpack_from(
                INTEGERS[param.type], data, offset)[0]
            offset += size
        elif param.type == "raw":
            if offset + 2 > len(data):
                raise ValueError("short")
            (length,) = struct.unpack_from(">H", data, offset)
            offset += 2
            if offset + length > len(data):
                raise ValueError("short")
            values[param.name] = bytes(data[offset:offset + length])
            offset += length
        else:
            if offset + 2 > len(data):
                raise ValueError("short")
            (count,) = struct.unpack_from(">H", data, offset)
            offset += 2
            items = []
            for _ in range(count):
                item, offset = decode(param.elements, data, offset)
                items.append(item)
            values[param.name] = items
    return values, offset


def encode(params, values):
    out = bytearray()
    for param in params:
        value = values[param.name]
        if param.type in INTEGERS:
            out += struct.pack(INTEGERS[param.type], value)
        elif param.type == "raw":
            out += struct.pack(">H", len(value)) + value
        else:
            out += struct.pack(">H", len(value))
            for item in value:
                out += encode(param.elements, item)
    return bytes(out)


def zero_value(param):
    if param.type in INTEGERS:
        return 0
    return b"" if param.type == "raw" else []


class Device:
    """State and behaviours: what each query answers."""

    def __init__(self, device_id, firmware):
        self.device_id = device_id
        self.firmware = firmware
        self.started = time.monotonic()
        self.state = {"setpoint": 205, "name": b"Living room",
                      "schedule": []}

    def readings(self, request):
        seconds = time.monotonic() - self.started
        return {"temperature": 200 + round(15 * math.sin(seconds / 20)),
                "humidity": 45 + round(5 * math.cos(seconds / 30)),
                "uptime": int(seconds)}

    def zones(self, request):
        return {"zones": [{"zone": n, "temperature": 190 + 7 * n}
                          for n in range(1, 4)]}

    def serial(self, request):
        return {"serial": hashlib.sha256(
            self.device_id.encode()).digest()[:8]}

    def info(self, request):
        return {"model": b"Demo thermostat",
                "firmware": self.firmware.encode()}

    def store(self, *names):
        def behaviour(request):
            for name in names:
                self.state[name] = request[name]
            return {}
        return behaviour

    def schedule(self, request):
        self.state["schedule"] = request["schedule"]
        return {"count": len(request["schedule"]),
                "schedule": request["schedule"]}

    def answer(self, query, request):
        table = {
            "get_device_info.json": self.info,
            "get_readings.json": self.readings,
            "get_zones.json": self.zones,
            "get_serial.json": self.serial,
            "set_setpoint.json": self.store("setpoint"),
            "set_name.json": self.store("name"),
            "set_schedule.json": self.schedule,
        }
        behaviour = table.get(query.name, lambda request: {})
        values = behaviour(request)
        # What the behaviour leaves open: the request's value of the same
        # name, else the device's state, else zero.
        response = {}
        for param in query.response:
            for source in (values, request, self.state):
                if param.name in source:
                    response[param.name] = source[param.name]
                    break
            else:
                response[param.name] = zero_value(param)
        return response


class DeviceSocket:
    """One simulated device on its own socket: discovery, queries, local
    connections."""

    def __init__(self, simulator, device_id, address, port):
        args = simulator.args
        self.simulator = simulator
        self.device = Device(device_id, args.firmware)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.socket.bind((address, port))
        self.port = self.socket.getsockname()[1]
        # Replies by (peer, sequence): a resend is answered from here and
        # not run again, since queries change the device.
        self.replies = collections.OrderedDict()
        self.pending = set()
        self.connections = local_connections.ConnectionDevice(
            self.device, self.send, simulator.note, args.stream_fault,
            args.stream_window, logging=bool(args.log),
            psk_keys=None if args.no_psk else simulator.psk_keys,
            query=self.connection_query)

    def send(self, data, peer):
        self.simulator.send(self.socket, data, peer)

    def discovery_reply(self, sequence, word):
        records = [(1, self.device.device_id), (1, self.device.firmware),
                   (2, "-"), (4, "1"), (6, "1"), (5, "1")]
        if self.simulator.args.no_psk:
            records.remove((6, "1"))
        body = bytearray()
        for index, (kind, text) in enumerate(records):
            body += bytes([kind]) + text.encode() + b"\0"
            if self.simulator.stray_bytes and index == 0:
                body += b"\x07\0\x00\0"
        return struct.pack(">IIIIH", REPLY | DISCOVERY, sequence, word, 0,
                           self.port) + bytes(body)

    def on_discovery(self, data, peer):
        end = data.find(b"\0", 12)
        if end < 0:
            return
        target = data[12:end].decode("latin-1")
        if target not in ("*", self.device.device_id):
            return
        sequence, word = struct.unpack_from(">II", data, 4)
        self.simulator.note(event="discovery", target=target, peer=list(peer))
        self.send(self.discovery_reply(sequence, word), peer)

    def on_query(self, data, peer):
        simulator = self.simulator
        sequence, word, query_id = struct.unpack_from(">III", data, 4)
        key = (peer, sequence)
        if key in self.pending:
            simulator.note(event="resend", seq=sequence, pending=True)
            return
        if key in self.replies:
            simulator.note(event="resend", seq=sequence)
            self.send(self.replies[key], peer)
            return
        query = simulator.queries.get(query_id)
        if query is None:
            simulator.note(event="unknown", seq=sequence, id=query_id)
            return
        try:
            request, used = decode(query.request, data, 16)
        except ValueError:
            used = -1
        if used != len(data):
            simulator.note(event="malformed", seq=sequence, query=query.name)
            return
        fault = simulator.fault_of(query.name)
        simulator.note(event="query", seq=sequence, query=query.name,
                       request={k: v if isinstance(v, int) else repr(v)
                                for k, v in request.items()})
        if fault == "error":
            reply = struct.pack(">III", REPLY | ERROR, sequence, word)
        else:
            body = encode(query.response, self.device.answer(query, request))
            if fault == "truncate":
                body = body[:-1] if body else body
            elif fault == "oversize":
                body += bytes(1500)
            reply = struct.pack(">III", REPLY, sequence, word) + body
        self.replies[key] = reply
        while len(self.replies) > 1024:
            self.replies.popitem(last=False)
        if fault == "drop":
            simulator.note(event="dropped", seq=sequence)
            self.replies.pop(key)
        elif fault == "drop-first":
            simulator.note(event="dropped", seq=sequence)
        elif fault.startswith("delay:"):
            self.pending.add(key)
            due = time.monotonic() + int(fault[len("delay:"):]) / 1000
            heapq.heappush(simulator.timers,
                           (due, sequence, id(self), self, peer, key))
        else:
            self.send(reply, peer)
            simulator.note(event="reply", seq=sequence)

    def connection_query(self, plaintext, cipher):
        """A query inside a connection: (reason, response), reason 0 for
        success; None to stay silent."""
        simulator = self.simulator
        if len(plaintext) < 4:
            return 11, b""
        (query_id,) = struct.unpack_from(">I", plaintext, 0)
        query = simulator.queries.get(query_id)
        if query is None:
            simulator.note(event="unknown", id=query_id, cipher=cipher)
            return 7, b""
        try:
            request, used = decode(query.request, plaintext, 4)
        except ValueError:
            simulator.note(event="malformed", query=query.name, cipher=cipher)
            return 5, b""
        if used != len(plaintext):
            return 6, b""
        fault = simulator.fault_of(query.name)
        simulator.note(event="query", query=query.name, cipher=cipher,
                       inside=True)
        if fault == "drop":
            return None
        if fault == "error":
            return 10, b""
        return 0, encode(query.response, self.device.answer(query, request))

    def on_datagram(self, data, peer):
        (kind,) = struct.unpack_from(">I", data, 0)
        if kind == DISCOVERY and len(data) >= 13:
            self.on_discovery(data, peer)
        elif kind == QUERY and len(data) >= 16:
            args = self.simulator.args
            if args.no_connectionless_queries or \
                    self.device.device_id in args.no_connectionless_queries_for:
                self.simulator.note(event="connectionless-dropped")
                return
            if self.simulator.args.refuse_connectionless_queries:
                sequence, word = struct.unpack_from(">II", data, 4)
                self.simulator.note(event="connectionless-refused",
                                    seq=sequence)
                self.send(struct.pack(">III", REPLY | ERROR, sequence, word),
                          peer)
                return
            self.on_query(data, peer)
        elif kind >= 100:
            self.connections.on_datagram(data, peer)


def device_addresses(first, count):
    base = struct.unpack(">I", socket.inet_aton(first))[0]
    return [socket.inet_ntoa(struct.pack(">I", base + n)) for n in range(count)]


class Simulator:
    def __init__(self, args):
        self.args = args
        self.queries = load_queries(args.xml)
        self.faults = dict(fault.split("=", 1) for fault in args.fault)
        self.stray_bytes = args.stray_bytes
        # The preshared keys every device of this run accepts, by key id.
        self.psk_keys = {}
        for entry in args.psk:
            key_id, key = entry.split(":", 1)
            self.psk_keys[bytes.fromhex(key_id)] = bytes.fromhex(key)
        self.loss = args.loss
        self.random = random.Random(args.seed)
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.timers = []
        self.devices = []
        for n, address in enumerate(device_addresses(args.address,
                                                     args.count)):
            device_id = args.id.replace("{n}", str(n + 1))
            self.devices.append(DeviceSocket(self, device_id, address,
                                             args.port))
        self.echo = None
        if args.echo_port is not None:
            self.echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.echo.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            self.echo.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
            self.echo.bind((args.address, args.echo_port))

    def note(self, **event):
        if self.log:
            event["t"] = time.time()
            self.log.write(json.dumps(event) + "\n")

    def lost(self):
        return self.loss > 0 and self.random.random() < self.loss

    def send(self, sock, data, peer):
        if self.lost():
            self.note(event="lost", direction="out")
            return
        try:
            sock.sendto(data, peer)
        except OSError:
            pass  # A full queue loses the datagram, as a network would.

    def fault_of(self, name):
        return self.faults.get(name, self.faults.get("*", ""))

    def run(self):
        if len(self.devices) == 1:
            print("listening %s:%d" % self.devices[0].socket.getsockname(),
                  flush=True)
        else:
            for device in self.devices:
                host, port = device.socket.getsockname()
                print("listening %s:%d %s" % (host, port,
                                              device.device.device_id))
        if self.echo is not None:
            print("echo %s:%d" % self.echo.getsockname())
        sys.stdout.flush()
        by_socket = {device.socket: device for device in self.devices}
        sockets = list(by_socket)
        # A signal that lands just before select() would only be acted on
        # at its next wake-up, which may never come: its byte here wakes it.
        wake, wake_writer = socket.socketpair()
        wake.setblocking(False)
        wake_writer.setblocking(False)
        signal.set_wakeup_fd(wake_writer.fileno())
        sockets.append(wake)
        if self.echo is not None:
            sockets.append(self.echo)
        next_tick = 0.0
        while True:
            now = time.monotonic()
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - now)
            if any(device.connections.connections for device in self.devices):
                timeout = min(timeout if timeout is not None else 0.05,
                              max(0.0, next_tick - now))
            readable, _, _ = select.select(sockets, [], [], timeout)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, sequence, _, device, peer, key = heapq.heappop(self.timers)
                device.pending.discard(key)
                device.send(device.replies[key], peer)
                self.note(event="reply", seq=sequence, delayed=True)
            if now >= next_tick:
                next_tick = now + 0.05
                for device in self.devices:
                    device.connections.tick(now)
            for sock in readable:
                if sock is wake:
                    while True:
                        try:
                            wake.recv(64)
                        except (BlockingIOError, InterruptedError):
                            break
                    continue
                # Drain what is queued, so that a burst is answered in one go.
                for _ in range(64):
                    try:
                        data, peer = sock.recvfrom(65536, socket.MSG_DONTWAIT)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        continue
                    if sock is self.echo:
                        try:
                            sock.sendto(data, peer)
                        except OSError:
                            pass
                        continue
                    if len(data) < 12:
                        continue
                    if self.lost():
                        self.note(event="lost", direction="in")
                        continue
                    by_socket[sock].on_datagram(data, peer)
                if sock is not self.echo:
                    by_socket[sock].connections.flush_acks()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--id", required=True, help="the device id")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5570)
    parser.add_argument("--xml", default=os.path.join(here,
                                                      "demo_device.xml"))
    parser.add_argument("--firmware", default="1.00")
    parser.add_argument("--fault", action="append", default=[],
                        metavar="QUERY=MODE")
    parser.add_argument("--stray-bytes", action="store_true",
                        help="put empty records into discovery replies")
    parser.add_argument("--log", help="append one JSON line per event")
    parser.add_argument("--loss", type=float, default=0.0,
                        help="lose datagrams both ways with this probability")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=1,
                        help="this many devices, on consecutive addresses "
                        "from --address; {n} in --id becomes 1, 2, ...")
    parser.add_argument("--stream-fault", action="append", default=[],
                        metavar="MODE",
                        help="silent, reset, reorder, lose-every:N, "
                        "lose-sends:N:K, "
                        "connect-busy, connect-drop, bad-tag-every:N, "
                        "psk-refuse-capabilities")
    parser.add_argument("--psk", action="append", default=[],
                        metavar="KEYID:KEY",
                        help="accept preshared-key connections with this "
                        "key (32 hex digits each)")
    parser.add_argument("--no-connectionless-queries", action="store_true",
                        help="stay silent to connectionless queries, as "
                        "devices with them compiled out do (answer them only "
                        "inside connections)")
    parser.add_argument("--no-connectionless-queries-for", action="append",
                        default=[], metavar="ID",
                        help="the same for this one device of a --count "
                        "process")
    parser.add_argument("--refuse-connectionless-queries",
                        action="store_true",
                        help="answer every connectionless query with the "
                        "error flag without running it (queries inside "
                        "connections still run)")
    parser.add_argument("--no-psk", action="store_true",
                        help="no preshared-key connections (not announced, "
                        "handshakes unanswered)")
    parser.add_argument("--stream-window", type=int, default=32,
                        help="the device's stream window, in segments")
    parser.add_argument("--echo-port", type=int,
                        help="also echo every datagram on this port")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        Simulator(args).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
