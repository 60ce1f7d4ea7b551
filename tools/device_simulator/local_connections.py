"""Local connections with the null cipher and the streams inside them, as a
device answers them: connect, keep-alive, close, windowed streams with
retransmission, and the stream services (echo, and a command service of our
own for the demo). Written from the protocol description, apart from the
client library."""

import collections
import json
import math
import os
import random
import struct
import time
import zlib

import psk

CONNECT = 131
PSK_HELLO = 135
PSK_VERIFY = 134
NONCE = 0x32
RANDOM = 0x51
KEY_ID = 0x52
DATA = 22
RESPONSE = 0x01
EXCEPTION = 0x02
TAGGED = 0x40
CONTROL_TAG = 3

NOTIFY = 0x34
ADDRESS = 0x35
CIPHER = 0x36
CAPABILITY = 0x3B
WINDOW = 0x3D
SACK = 0x41
NULL_SUITE = 0x000A

SYN, FIN, RST, ACK = 0x80, 0x40, 0x20, 0x10
FIRST_SEQUENCE = 30
MAX_SEGMENT = 1247
SILENT_CONNECTION = 17.5
RESEND_FIRST, RESEND_MOST, RESEND_LIMIT = 1.0, 16.0, 8
MASK = 0xFFFFFFFF


def before(a, b):
    """a < b in 32-bit sequence space."""
    return ((a - b) & MASK) > 0x7FFFFFFF


def packet_sum(data):
    """The sum of the bytes modulo 65536. Adler-32's low half is 1 plus the
    sum modulo 65521, exact for 256 bytes at a time: far faster than
    summing in Python, which the benchmark's floor would notice."""
    view = memoryview(data)
    total = 0
    for start in range(0, len(view), 256):
        total += (zlib.adler32(view[start:start + 256]) & 0xFFFF) - 1
    return total & 0xFFFF


def header(client_id, connection_id, kind, flags, sequence, tag=None):
    out = struct.pack(">IIBBBBHH", client_id, connection_id, kind, 2, 0,
                      flags | (TAGGED if tag is not None else 0), sequence, 0)
    if tag is not None:
        out += struct.pack(">H", tag)
    return bytearray(out)


PADDING = {1: b"\1", 2: b"\2\2"}


def finish(packet, plaintext, plaintext_sum=None):
    """plaintext_sum, when known, spares summing the plaintext again."""
    padding = 2 if len(plaintext) % 2 == 0 else 1
    packet += struct.pack(">BBHH", CIPHER, 0, 4 + 2 + len(plaintext) +
                          padding + 2, NULL_SUITE)
    head = len(packet)
    packet += plaintext
    packet += PADDING[padding]
    packet += b"\0\0"
    struct.pack_into(">H", packet, 14, len(packet))
    if plaintext_sum is None:
        total = packet_sum(memoryview(packet)[:-2])
    else:
        total = (packet_sum(memoryview(packet)[:head]) + plaintext_sum +
                 padding * padding) & 0xFFFF
    struct.pack_into(">H", packet, len(packet) - 2, total)
    return packet


class Plaintext(bytes):
    """Received stream bytes with their sum, known from the packet's."""
    sum = None


def window_payload(flags, client_sid, device_sid, sequence, ack, window=0,
                   options=None, length=None):
    body = struct.pack(">BBHHII", flags, 1, client_sid, device_sid, sequence,
                       ack)
    if flags == ACK:
        body += struct.pack(">H", window)
    if flags & SYN:
        body += struct.pack(">7H", *options)
    return struct.pack(">BBH", WINDOW, 0,
                       4 + len(body) if length is None else length) + body


def parse_payloads(data, start):
    """(type, body) pairs; None when a payload runs past the datagram."""
    payloads = []
    offset = start
    while offset < len(data):
        if offset + 4 > len(data):
            return None
        kind, _, length = struct.unpack_from(">BBH", data, offset)
        if length < 4 or offset + length > len(data):
            return None
        payloads.append((kind, data[offset + 4:offset + length]))
        offset += length
    return payloads


def null_plaintext(body):
    if len(body) < 5 or struct.unpack_from(">H", body, 0)[0] != NULL_SUITE:
        return None
    padded = body[2:-2]
    padding = padded[-1]
    if padding not in (1, 2) or padded[-padding:] != bytes([padding]) * padding:
        return None
    return Plaintext(padded[:-padding])


class Segment:
    def __init__(self, sequence, data, fin=False):
        self.sequence = sequence
        self.data = data
        self.fin = fin
        self.sum = None  # Of data, when known.
        self.sent = 0.0
        self.tries = 0
        self.wait = RESEND_FIRST
        self.sacked = False
        self.number = 0  # Among the stream's data segments, from 1.


class EchoService:
    """Like real devices: "echo" up to a line feed, "+\\n", then an echo of
    everything; any other first line gets "-\\n" and a close."""

    def __init__(self, device):
        self.device = device
        self.line = b""
        self.mode = None

    def receive(self, data):
        if self.mode == "echo":
            return data, False
        if self.mode == "command":
            return self.commands(data)
        self.line += data
        end = self.line.find(b"\n")
        if end < 0:
            if len(self.line) > 256:
                return b"-\n", True
            return b"", False
        first, rest = self.line[:end].rstrip(b"\r"), self.line[end + 1:]
        self.line = b""
        if first == b"echo":
            self.mode = "echo"
            return b"+\n" + rest, False
        if first == b"command":
            self.mode = "command"
            out, close = self.commands(rest)
            return b"+\n" + out, close
        return b"-\n", True

    def commands(self, data):
        """One command a line: readings, bulk N, zero, quit."""
        self.line += data.replace(b"\0", b"")
        out = b""
        while b"\n" in self.line:
            line, self.line = self.line.split(b"\n", 1)
            words = line.decode("latin-1").split()
            if not words:
                continue
            if words[0] == "readings":
                out += json.dumps(self.device.readings(None)).encode() + b"\n"
            elif words[0] == "bulk" and len(words) == 2 and words[1].isdigit():
                count = min(int(words[1]), 10 * 1000 * 1000)
                pattern = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
                out += (pattern * (count // len(pattern) + 1))[:count]
            elif words[0] == "zero":
                out += b"before\0after\n"
            elif words[0] == "quit":
                return out + b"bye\n", True
            else:
                out += b"?\n"
        return out, False


class Stream:
    def __init__(self, connection, tag, client_sid, device_sid, syn):
        self.connection = connection
        self.tag = tag
        self.client_sid = client_sid
        self.device_sid = device_sid
        seen = syn["options"]
        mine = connection.device.stream_options
        self.options = tuple(min(a, b) if i else 3
                             for i, (a, b) in enumerate(zip(seen, mine)))
        self.options = self.options[:6] + (1000,)
        self.segment_size = max(1, min(self.options[1], self.options[3],
                                       MAX_SEGMENT))
        self.receive_window = max(1, self.options[2])
        self.recv_next = (syn["sequence"] + 1) & MASK
        self.send_next = FIRST_SEQUENCE
        self.send_window = 0
        self.state = "syn"
        self.synack_sent = 0.0
        self.synack_tries = 0
        self.unacked = []
        self.pending = bytearray()
        # [length, sum or None] of the pieces of pending, in order.
        self.pending_sums = collections.deque()
        self.out_of_order = {}
        self.service = EchoService(connection.device.device)
        self.close_after = False
        self.fin_queued = False
        self.client_fin = False
        self.held = None  # A segment held back to reorder.
        self.ack_due = False
        self.data_segments = 0


class Connection:
    def __init__(self, device, connection_id, client_id, peer):
        self.device = device
        self.id = connection_id
        self.client_id = client_id
        self.peer = peer
        self.last_heard = time.monotonic()
        self.open = False
        self.streams = {}
        # Preshared-key connections: the handshake, then the session keys.
        self.handshake = None
        self.keys = None


class ConnectionDevice:
    """The connection side of one simulated device, on its socket."""

    def __init__(self, device, send, note, faults, window, logging=False,
                 psk_keys=None, query=None):
        self.device = device
        # Key id -> key; None: no preshared-key connections at all.
        self.psk_keys = psk_keys
        self.sealed = 0
        # Runs a query's plaintext: (reason, response) or None.
        self.query = query
        self.logging = logging
        self.send = send
        self.note = note
        self.faults = set(faults)
        self.lose_every = 0
        # "lose-sends:N:K": the first K sendings of each stream's Nth data
        # segment are lost, so that later ones wait behind a hole until
        # the resend after them (1 s, then 2 s more, ... after the first).
        self.lose_sends = (0, 0)
        for fault in faults:
            if fault.startswith("lose-every:"):
                self.lose_every = int(fault.split(":", 1)[1])
            if fault.startswith("lose-sends:"):
                _, number, sends = fault.split(":")
                self.lose_sends = (int(number), int(sends))
        # "bad-tag-every:N": every Nth sealed answer carries a wrong tag.
        self.bad_tag_every = 0
        for fault in faults:
            if fault.startswith("bad-tag-every:"):
                self.bad_tag_every = int(fault.split(":", 1)[1])
        self.stream_options = (3, MAX_SEGMENT, window, MAX_SEGMENT, window,
                               RESEND_LIMIT, 1000)
        self.connections = {}
        # Streams owing a pure ACK, sent once per burst read in one go.
        self.acks_due = []
        self.next_id = 100
        self.next_sid = 1
        self.random = random.Random(1)

    # --- incoming ---

    def on_datagram(self, data, peer):
        if len(data) < 16:
            return
        client_id, connection_id, kind, version, _, flags, sequence, length = \
            struct.unpack_from(">IIBBBBHH", data, 0)
        if version != 2 or length != len(data):
            return
        if kind == CONNECT and not flags & RESPONSE:
            self.on_connect(data, peer, client_id, sequence)
        elif kind == PSK_HELLO and self.psk_keys is not None:
            self.on_psk_hello(data, peer, client_id)
        elif kind == PSK_VERIFY and self.psk_keys is not None:
            connection = self.connections.get(connection_id)
            if connection is not None and connection.handshake is not None:
                self.on_psk_verify(connection, data, peer, client_id)
        elif kind == DATA:
            connection = self.connections.get(connection_id)
            if connection is None:
                return
            self.on_data(connection, data, peer, flags)

    def on_connect(self, data, peer, client_id, sequence):
        if client_id < 1001 or "connect-drop" in self.faults:
            return
        payloads = parse_payloads(data, 16)
        if not payloads or payloads[0][0] != ADDRESS or len(payloads[0][1]) != 13:
            return
        status, connection_id = 1, 0
        if "connect-busy" in self.faults or len(self.connections) >= 900:
            status = 0x8009
        else:
            connection_id = self.allocate_id()
            self.connections[connection_id] = Connection(
                self, connection_id, client_id, peer)
        self.note(event="connect", client=client_id, connection=connection_id,
                  status=status)
        reply = header(client_id, 0, CONNECT, RESPONSE, sequence)
        reply += struct.pack(">BBHII", NOTIFY, 0, 12, status, connection_id)
        reply += struct.pack(">BBHBIIHH", CAPABILITY, 0, 17, 0, 0x960, 0x960,
                             1, NULL_SUITE)
        struct.pack_into(">H", reply, 14, len(reply))
        self.send(bytes(reply), peer)

    def allocate_id(self):
        while True:
            candidate = self.next_id
            self.next_id = 100 if self.next_id >= 1000 else self.next_id + 1
            if candidate not in self.connections:
                return candidate

    # --- preshared-key connections ---

    def psk_answer(self, client_id, connection_id, kind, flags):
        return bytearray(struct.pack(">IIBBBBHH", client_id, connection_id,
                                     kind, 0, 0, flags, 0, 0))

    def psk_refuse(self, kind, client_id, code, peer):
        self.note(event="psk-refused", client=client_id, code=code)
        answer = self.psk_answer(client_id, 0, kind, RESPONSE | EXCEPTION)
        answer += struct.pack(">BBHI", NOTIFY, 0, 8, code)
        struct.pack_into(">H", answer, 14, len(answer))
        self.send(bytes(answer), peer)

    def bad_tag(self):
        self.sealed += 1
        return bool(self.bad_tag_every) and \
            self.sealed % self.bad_tag_every == 0

    def on_psk_hello(self, data, peer, client_id):
        if client_id < 1001:
            return
        payloads = parse_payloads(data, 16)
        if not payloads or payloads[-1][0] != CIPHER:
            return
        found = {kind: body for kind, body in payloads[:-1]}
        caps = found.get(CAPABILITY, b"")
        suites = []
        if len(caps) >= 11:
            bits, = struct.unpack_from(">I", caps, 1)
            count, = struct.unpack_from(">H", caps, 9)
            suites = [struct.unpack_from(">H", caps, 11 + 2 * i)[0]
                      for i in range(count) if 13 + 2 * i <= len(caps)]
        if len(caps) < 11 or bits & 0x160 != 0x160 or psk.SUITE not in suites \
                or "psk-refuse-capabilities" in self.faults:
            return self.psk_refuse(PSK_HELLO, client_id, 0x8010, peer)
        key_id = bytes(found.get(KEY_ID, b""))
        nc = bytes(found.get(NONCE, b""))
        if len(key_id) != 16 or len(nc) != 32:
            return
        key = self.psk_keys.get(key_id)
        if key is None:
            return self.psk_refuse(PSK_HELLO, client_id, 0x800F, peer)
        keys = psk.Keys(self.device.device_id.encode(), key)
        if not psk.verify(data, keys.mac_cd):
            return self.psk_refuse(PSK_HELLO, client_id, 0x8011, peer)
        # A resent hello gets the same connection again.
        connection = next((c for c in self.connections.values()
                           if c.client_id == client_id and c.handshake
                           and c.handshake["nc"] == nc), None)
        if connection is None:
            connection = Connection(self, self.allocate_id(), client_id, peer)
            connection.handshake = {"keys": keys, "nc": nc,
                                    "nd": os.urandom(32),
                                    "rd": os.urandom(32)}
            self.connections[connection.id] = connection
            self.note(event="psk-hello", client=client_id,
                      connection=connection.id)
        shake = connection.handshake
        answer = self.psk_answer(client_id, connection.id, PSK_HELLO, RESPONSE)
        answer += struct.pack(">BBHBIIHH", CAPABILITY, 0, 17, 0, 0x960, 0x960,
                              1, psk.SUITE)
        answer += struct.pack(">BBH", NONCE, 0, 36) + shake["nd"]
        inner = struct.pack(">BBH", RANDOM, 0, 36) + shake["rd"] + \
            struct.pack(">BBH", NONCE, 0, 36) + nc
        self.send(psk.seal(answer, inner, keys.aes_dc, keys.mac_dc, 1,
                           self.bad_tag()), peer)

    def on_psk_verify(self, connection, data, peer, client_id):
        shake = connection.handshake
        keys = shake["keys"]
        if client_id != connection.client_id or \
                not psk.verify(data, keys.mac_cd):
            return
        payloads = parse_payloads(data, 16)
        if not payloads or payloads[-1][0] != CIPHER:
            return
        inner = psk.open_payload(payloads[-1][1], keys.aes_cd)
        inner = parse_payloads(inner, 0) if inner is not None else None
        if not inner or len(inner) < 2 or inner[0][0] != RANDOM or \
                len(inner[0][1]) != 32 or inner[1][0] != NONCE or \
                bytes(inner[1][1]) != shake["nd"]:
            return
        connection.keys = psk.Keys(shake["nc"] + shake["nd"],
                                   bytes(inner[0][1]) + shake["rd"])
        connection.peer = peer
        connection.last_heard = time.monotonic()
        self.note(event="psk-connect", client=client_id,
                  connection=connection.id, cipher="aes-128-cbc-hmac-sha256")
        answer = self.psk_answer(client_id, connection.id, PSK_VERIFY,
                                 RESPONSE)
        answer += struct.pack(">BBHI", NOTIFY, 0, 8, 1)
        struct.pack_into(">H", answer, 14, len(answer))
        self.send(bytes(answer), peer)

    def finish(self, connection, packet, plaintext):
        """A data packet in the connection's cipher."""
        if connection.keys is None:
            return finish(packet, plaintext)
        return psk.seal(packet, plaintext, connection.keys.aes_dc,
                        connection.keys.mac_dc, 0, self.bad_tag())

    def on_data(self, connection, data, peer, flags):
        total = None
        if connection.handshake is not None:
            if connection.keys is None or not psk.verify(
                    data, connection.keys.mac_cd):
                self.note(event="bad-tag")
                return
        else:
            total = packet_sum(memoryview(data)[:-2])
            if total != struct.unpack_from(">H", data, len(data) - 2)[0]:
                self.note(event="bad-sum")
                return
        tag = None
        start = 16
        if flags & TAGGED:
            if len(data) < 18:
                return
            (tag,) = struct.unpack_from(">H", data, 16)
            start = 18
        payloads = parse_payloads(data, start)
        if not payloads or payloads[-1][0] != CIPHER:
            return
        if connection.keys is not None:
            plaintext = psk.open_payload(payloads[-1][1],
                                         connection.keys.aes_cd)
        else:
            plaintext = null_plaintext(payloads[-1][1])
        if plaintext is None:
            return
        if total is not None:
            # Plaintext, padding, sum: the plaintext's own sum is what is
            # left.
            padding = data[-3]
            offset = len(data) - 2 - padding - len(plaintext)
            plaintext.sum = (total - packet_sum(memoryview(data)[:offset]) -
                             padding * padding) & 0xFFFF
        # A null-cipher connection follows the sender of any valid packet.
        connection.peer = peer
        connection.last_heard = time.monotonic()
        connection.open = True
        if tag in (None, 0):
            self.on_connection_query(connection, data, tag, plaintext)
        elif tag == CONTROL_TAG:
            self.on_control(connection, plaintext)
        elif tag is not None and 0x1000 <= tag <= 0x1FFF:
            window = [body for kind, body in payloads if kind == WINDOW]
            sacks = [body for kind, body in payloads if kind == SACK]
            if len(window) == 1 and len(window[0]) >= 14:
                self.on_stream(connection, tag, window[0],
                               sacks[0] if sacks else b"", plaintext)

    def on_connection_query(self, connection, data, tag, plaintext):
        if self.query is None:
            return
        (sequence,) = struct.unpack_from(">H", data, 12)
        # Acknowledged before it runs (the connect asked with flag 0x20).
        ack = header(connection.client_id, connection.id, DATA, RESPONSE,
                     sequence, tag)
        ack += struct.pack(">BBHI", NOTIFY, 0, 8, 3)
        struct.pack_into(">H", ack, 14, len(ack))
        self.send(bytes(ack), connection.peer)
        cipher = "psk" if connection.keys is not None else "null"
        outcome = self.query(plaintext, cipher)
        if outcome is None:
            return
        reason, body = outcome
        flags = RESPONSE | (EXCEPTION if reason else 0)
        answer = header(connection.client_id, connection.id, DATA, flags,
                        sequence, tag)
        self.send(self.finish(connection, answer,
                              struct.pack(">I", reason) if reason else body),
                  connection.peer)

    def on_control(self, connection, plaintext):
        if len(plaintext) < 4:
            return
        (kind,) = struct.unpack_from(">I", plaintext, 0)
        reply = self.finish(connection,
                            header(connection.client_id, connection.id, DATA,
                                   RESPONSE, 0, CONTROL_TAG), plaintext)
        if kind == 0:
            self.note(event="keep-alive", connection=connection.id)
            self.send(reply, connection.peer)
        elif kind == 3:
            self.note(event="connection-close", connection=connection.id)
            self.send(reply, connection.peer)
            for stream in list(connection.streams.values()):
                self.reset(stream)
            del self.connections[connection.id]

    def on_stream(self, connection, tag, window, sack, data):
        flags, _, client_sid, device_sid, sequence, ack = struct.unpack_from(
            ">BBHHII", window, 0)
        stream = connection.streams.get(tag)
        if flags & SYN:
            if len(window) < 28:
                return
            if stream is None:
                options = struct.unpack_from(">7H", window, 14)
                stream = Stream(connection, tag, client_sid, self.next_sid,
                                {"sequence": sequence, "options": options})
                self.next_sid = self.next_sid % 0xFFFF + 1
                connection.streams[tag] = stream
                self.note(event="stream-open", connection=connection.id,
                          tag=tag)
            if stream.state == "syn":
                self.send_synack(stream, time.monotonic())
            return
        if stream is None or client_sid != stream.client_sid or (
                device_sid != stream.device_sid):
            if not flags & RST:
                self.send_unknown_reset(connection, tag, client_sid)
            return
        if flags & RST:
            self.note(event="stream-reset-by-client", tag=tag)
            del connection.streams[tag]
            return
        if not flags & ACK:
            return
        if stream.state == "syn":
            if sequence != stream.recv_next or ack != FIRST_SEQUENCE or (
                    flags != ACK):
                return
            # Data on this first ACK is dropped, as real devices do.
            stream.state = "open"
            stream.send_window = struct.unpack_from(">H", window, 14)[0]
            self.note(event="stream-established", tag=tag)
            return
        if "silent" in self.faults:
            return  # Stops answering once the stream is open.
        self.on_ack(stream, ack, sack)
        if flags == ACK and len(window) >= 16:
            stream.send_window = struct.unpack_from(">H", window, 14)[0]
        answer = False
        if flags & FIN:
            if sequence == stream.recv_next and not stream.client_fin:
                stream.client_fin = True
                stream.recv_next = (stream.recv_next + 1) & MASK
                stream.close_after = True
            answer = True
        elif data:
            self.on_segment(stream, sequence, data)
            answer = True
        # Every segment is acknowledged: by the data it causes, or alone
        # at the end of the burst (flush_acks).
        if self.pump(stream, time.monotonic()) == 0 and answer and (
                stream.state != "closed") and not stream.ack_due:
            stream.ack_due = True
            self.acks_due.append(stream)
        self.close_if_done(stream)

    def flush_acks(self):
        """The pure ACKs owed after a burst of datagrams."""
        due, self.acks_due = self.acks_due, []
        for stream in due:
            if stream.ack_due:
                self.send_pure_ack(stream)

    def on_ack(self, stream, ack, sack):
        # In sequence order: what the ack covers is a prefix.
        unacked = stream.unacked
        done = 0
        while done < len(unacked) and before(unacked[done].sequence, ack):
            done += 1
        if done:
            del unacked[:done]
        for offset in range(0, len(sack) - 7, 8):
            start, end = struct.unpack_from(">II", sack, offset)
            for segment in stream.unacked:
                if not before(segment.sequence, start) and before(
                        segment.sequence, end):
                    segment.sacked = True

    def on_segment(self, stream, sequence, data):
        if sequence == stream.recv_next:
            self.deliver(stream, data)
            stream.recv_next = (stream.recv_next + 1) & MASK
            while stream.recv_next in stream.out_of_order:
                self.deliver(stream, stream.out_of_order.pop(stream.recv_next))
                stream.recv_next = (stream.recv_next + 1) & MASK
        elif before(stream.recv_next, sequence) and before(
                sequence, (stream.recv_next + stream.receive_window) & MASK):
            stream.out_of_order[sequence] = data

    def close_if_done(self, stream):
        """Gone once both sides' FINs are acknowledged."""
        if stream.state == "fin" and not stream.unacked and stream.client_fin:
            self.note(event="stream-closed", tag=stream.tag)
            stream.connection.streams.pop(stream.tag, None)
            stream.state = "closed"

    def deliver(self, stream, data):
        if self.logging:
            self.note(event="stream-data", tag=stream.tag, size=len(data),
                      head=data[:64].hex())
        if stream.close_after:
            return
        if "reset" in self.faults:
            self.reset(stream)
            return
        out, close = stream.service.receive(data)
        if out:
            stream.pending += out
            stream.pending_sums.append(
                [len(out), getattr(out, "sum", None)])
        if close:
            stream.close_after = True

    # --- outgoing ---

    def stream_packet(self, stream, window, data=b"", sack=b"",
                      data_sum=None):
        packet = header(0, stream.connection.id, DATA, 0, 0, stream.tag)
        packet += window
        packet += sack
        if stream.connection.keys is None:
            return finish(packet, data, data_sum)
        return self.finish(stream.connection, packet, data)

    def send_synack(self, stream, now):
        stream.synack_sent = now
        stream.synack_tries += 1
        window = window_payload(SYN | ACK, stream.client_sid, stream.device_sid,
                                FIRST_SEQUENCE, stream.recv_next,
                                options=stream.options)
        self.send(self.stream_packet(stream, window), stream.connection.peer)

    def free_window(self, stream):
        return max(0, stream.receive_window - len(stream.out_of_order))

    def sack_payload(self, stream):
        runs = []
        for sequence in sorted(stream.out_of_order,
                               key=lambda s: (s - stream.recv_next) & MASK):
            if runs and runs[-1][1] == sequence:
                runs[-1][1] = (sequence + 1) & MASK
            else:
                runs.append([sequence, (sequence + 1) & MASK])
        runs = runs[:4]
        if not runs:
            return b""
        return struct.pack(">BBH", SACK, 0, 4 + 8 * len(runs)) + b"".join(
            struct.pack(">II", *run) for run in runs)

    def send_pure_ack(self, stream):
        stream.ack_due = False
        window = window_payload(ACK, stream.client_sid, stream.device_sid,
                                stream.send_next, stream.recv_next,
                                self.free_window(stream))
        self.send(self.stream_packet(stream, window,
                                     sack=self.sack_payload(stream)),
                  stream.connection.peer)

    def send_segment(self, stream, segment, now):
        segment.sent = now
        segment.tries += 1
        flags = FIN | ACK if segment.fin else ACK
        stream.ack_due = False  # This packet carries the acknowledgement.
        window = window_payload(flags, stream.client_sid, stream.device_sid,
                                segment.sequence, stream.recv_next,
                                self.free_window(stream))
        packet = self.stream_packet(stream, window, segment.data,
                                    data_sum=segment.sum)
        if segment.tries == 1 and not segment.fin:
            stream.data_segments += 1
            segment.number = stream.data_segments
        if segment.number and segment.number == self.lose_sends[0] and \
                segment.tries <= self.lose_sends[1]:
            self.note(event="segment-lost", seq=segment.sequence,
                      tries=segment.tries)
            return
        if segment.fin or segment.tries > 1:
            self.send(packet, stream.connection.peer)
            return
        if self.lose_every and stream.data_segments % self.lose_every == 0:
            self.note(event="segment-lost", seq=segment.sequence)
            return
        if "reorder" in self.faults:
            if stream.held is None:
                stream.held = packet
                return
            self.send(packet, stream.connection.peer)
            packet, stream.held = stream.held, None
        self.send(packet, stream.connection.peer)

    @staticmethod
    def take_sum(stream, length):
        """The sum of the first `length` bytes of pending, when the pieces
        taken are whole and their sums known; else None."""
        total = 0
        pieces = stream.pending_sums
        while length > 0 and pieces:
            piece = pieces[0]
            if piece[0] <= length:
                length -= piece[0]
                pieces.popleft()
                if total is not None and piece[1] is not None:
                    total += piece[1]
                else:
                    total = None
            else:
                piece[0] -= length
                piece[1] = None
                length = 0
                total = None
        return total

    def pump(self, stream, now):
        """Sends what the window allows, then the FIN once all is out; the
        number of packets sent."""
        if stream.state != "open":
            return 0
        sent = 0
        while stream.pending and len(stream.unacked) < max(1,
                                                           stream.send_window):
            data = bytes(stream.pending[:stream.segment_size])
            # Deleting a bytearray's front moves no bytes.
            del stream.pending[:stream.segment_size]
            segment = Segment(stream.send_next, data)
            segment.sum = self.take_sum(stream, len(data))
            stream.send_next = (stream.send_next + 1) & MASK
            stream.unacked.append(segment)
            self.send_segment(stream, segment, now)
            sent += 1
        if stream.close_after and not stream.pending and not stream.fin_queued:
            stream.fin_queued = True
            if stream.held is not None:
                self.send(stream.held, stream.connection.peer)
                stream.held = None
            segment = Segment(stream.send_next, b"", fin=True)
            stream.send_next = (stream.send_next + 1) & MASK
            stream.unacked.append(segment)
            stream.state = "fin"
            self.send_segment(stream, segment, now)
            sent += 1
        return sent

    def reset(self, stream):
        stream.ack_due = False
        self.note(event="stream-reset", tag=stream.tag)
        window = window_payload(RST, stream.client_sid, stream.device_sid,
                                stream.send_next, stream.recv_next)
        self.send(self.stream_packet(stream, window), stream.connection.peer)
        stream.connection.streams.pop(stream.tag, None)
        stream.state = "closed"

    def send_unknown_reset(self, connection, tag, client_sid):
        # Real devices give this RST a wrong window length.
        window = window_payload(RST, client_sid, 0, 0, 0, length=8)
        packet = header(0, connection.id, DATA, 0, 0, tag) + window
        self.send(self.finish(connection, packet, b""), connection.peer)

    def tick(self, now):
        for connection in list(self.connections.values()):
            if now - connection.last_heard > SILENT_CONNECTION:
                self.note(event="connection-dropped", connection=connection.id)
                del self.connections[connection.id]
                continue
            for stream in list(connection.streams.values()):
                self.tick_stream(stream, now)

    def tick_stream(self, stream, now):
        if stream.state == "syn":
            if now - stream.synack_sent >= 1.0:
                if stream.synack_tries >= RESEND_LIMIT:
                    stream.connection.streams.pop(stream.tag, None)
                else:
                    self.send_synack(stream, now)
            return
        if stream.held is not None:
            self.send(stream.held, stream.connection.peer)
            stream.held = None
        for segment in stream.unacked:
            if segment.sacked or now - segment.sent < segment.wait:
                continue
            if segment.tries >= RESEND_LIMIT:
                self.reset(stream)
                return
            segment.wait = min(segment.wait * 2, RESEND_MOST)
            self.send_segment(stream, segment, now)
        self.pump(stream, now)

    def busy(self):
        return any(c.streams for c in self.connections.values())
