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


def seal(packet, plaintext, aes, mac, flags=0, bad_tag=False):
    """Appends the cipher payload to `packet` (header and clear payloads),
    sets the length and the tag."""
    pad = 16 - len(plaintext) % 16
    iv = os.urandom(16)
    encryptor = Cipher(algorithms.AES(aes), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(plaintext + bytes([pad]) * pad) + \
        encryptor.finalize()
    packet = bytearray(packet)
    packet += struct.pack(">BBHH", CIPHER, flags,
                          4 + 2 + 16 + len(ciphertext) + TAG_SIZE, SUITE)
    packet += iv + ciphertext
    struct.pack_into(">H", packet, 14, len(packet) + TAG_SIZE)
    tag = H(mac, bytes(packet))[:TAG_SIZE]
    if bad_tag:
        tag = bytes([tag[0] ^ 0x80]) + tag[1:]
    return bytes(packet) + tag


def verify(data, mac):
    if len(data) < 16 + TAG_SIZE:
        return False
    return hmac.compare_digest(H(mac, bytes(data[:-TAG_SIZE]))[:TAG_SIZE],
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
    decryptor = Cipher(algorithms.AES(aes), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    pad = padded[-1]
    if not 1 <= pad <= 16 or padded[-pad:] != bytes([pad]) * pad:
        return None
    return padded[:-pad]
