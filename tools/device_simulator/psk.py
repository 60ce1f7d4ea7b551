"""Preshared-key connections as a device runs them: key derivation and the
AES-128-CBC + HMAC-SHA256 cipher payload (suite 0x230A). Written from the
protocol description."""

import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SUITE = 0x230A
CIPHER = 0x36
TAG_SIZE = 16


def H(key, message):
    return hmac.new(key, message, hashlib.sha256).digest()


class Keys:
    """KM(N, S) split: AES and HMAC keys, each way."""

    def __init__(self, n, s):
        sk = H(n, s)
        t1 = H(sk, n + b"\x01")
        t2 = H(sk, t1 + n + b"\x02")
        t3 = H(sk, t2 + n + b"\x03")
        km = t1 + t2 + t3
        self.aes_cd, self.aes_dc = km[0:16], km[16:32]
        self.mac_cd, self.mac_dc = km[32:64], km[64:96]


def _xor(a, b):
    return (int.from_bytes(a, "big") ^ int.from_bytes(b, "big")).to_bytes(
        16, "big")


class _Chain:
    """One AES-CBC context per key, kept across packets: a packet's own IV
    is folded into its first block against the chain's last block, which
    costs far less than a new context per packet."""

    def __init__(self, key, encrypt):
        cipher = Cipher(algorithms.AES(key), modes.CBC(bytes(16)))
        self.context = cipher.encryptor() if encrypt else cipher.decryptor()
        self.last = bytes(16)


_chains = {}
_macs = {}


def _cached(table, key, make):
    found = table.get(key)
    if found is None:
        if len(table) > 256:
            table.clear()
        found = table[key] = make()
    return found


def _tag(mac, data):
    h = _cached(_macs, mac, lambda: hmac.new(mac, digestmod=hashlib.sha256))
    h = h.copy()
    h.update(data)
    return h.digest()[:TAG_SIZE]


def _encrypt(aes, iv, padded):
    chain = _cached(_chains, (aes, True), lambda: _Chain(aes, True))
    first = _xor(_xor(padded[:16], iv), chain.last)
    ciphertext = chain.context.update(first + padded[16:])
    chain.last = ciphertext[-16:]
    return ciphertext


def _decrypt(aes, iv, ciphertext):
    chain = _cached(_chains, (aes, False), lambda: _Chain(aes, False))
    plain = chain.context.update(ciphertext)
    first = _xor(_xor(plain[:16], chain.last), iv)
    chain.last = ciphertext[-16:]
    return first + plain[16:]


def seal(packet, plaintext, aes, mac, flags=0, bad_tag=False):
    """Appends the cipher payload to `packet` (header and clear payloads),
    sets the length and the tag."""
    pad = 16 - len(plaintext) % 16
    iv = os.urandom(16)
    ciphertext = _encrypt(aes, iv, plaintext + bytes([pad]) * pad)
    packet = bytearray(packet)
    packet += struct.pack(">BBHH", CIPHER, flags,
                          4 + 2 + 16 + len(ciphertext) + TAG_SIZE, SUITE)
    packet += iv + ciphertext
    struct.pack_into(">H", packet, 14, len(packet) + TAG_SIZE)
    tag = _tag(mac, packet)
    if bad_tag:
        tag = bytes([tag[0] ^ 0x80]) + tag[1:]
    return bytes(packet) + tag


def verify(data, mac):
    if len(data) < 16 + TAG_SIZE:
        return False
    return hmac.compare_digest(_tag(mac, data[:-TAG_SIZE]),
                               bytes(data[-TAG_SIZE:]))


def open_payload(body, aes):
    """The plaintext of a cipher payload's body (after its 4-byte head,
    tag included), or None."""
    if len(body) < 2 + 16 + 16 + TAG_SIZE or \
            struct.unpack_from(">H", body, 0)[0] != SUITE:
        return None
    iv = bytes(body[2:18])
    ciphertext = bytes(body[18:-TAG_SIZE])
    if len(ciphertext) % 16:
        return None
    padded = _decrypt(aes, iv, ciphertext)
    pad = padded[-1]
    if not 1 <= pad <= 16 or padded[-pad:] != bytes([pad]) * pad:
        return None
    return padded[:-pad]
