"""Builds the test archives: python's zipfile for most, Info-ZIP's zip for
encrypted ones, and byte patches for damaged ones. A test's script runs with
everything here imported and `out` naming the archive to write."""

import os
import struct
import subprocess
import tempfile
import zipfile
import zlib

DATE = (2020, 6, 15, 12, 0, 0)
STORED = zipfile.ZIP_STORED
DEFLATED = zipfile.ZIP_DEFLATED
BZIP2 = zipfile.ZIP_BZIP2


def new(path, comment=b''):
    archive = zipfile.ZipFile(path, 'w')
    archive.comment = comment
    return archive


def add(archive, name, data=b'', method=DEFLATED, host=3, mode=None,
        attr=None, date=DATE, extra=b''):
    """One entry. Unix-made (host 3) by default with mode 0644, or 040755
    for names ending in '/'; `attr` sets the external attributes directly."""
    info = zipfile.ZipInfo(name, date_time=date)
    info.compress_type = method
    info.create_system = host
    if attr is None:
        if mode is None:
            mode = 0o40755 if name.endswith('/') else 0o100644
        attr = mode << 16
        if name.endswith('/'):
            attr |= 0x10
    info.external_attr = attr
    info.extra = extra
    if isinstance(data, str):
        data = data.encode()
    archive.writestr(info, data)


def ut(mtime=None, atime=None, ctime=None, flags=None):
    """An extended time stamp ("UT") extra field."""
    times = [t for t in (mtime, atime, ctime) if t is not None]
    if flags is None:
        flags = sum(1 << i for i, t in enumerate((mtime, atime, ctime))
                    if t is not None)
    body = bytes([flags]) + b''.join(struct.pack('<i', t) for t in times)
    return struct.pack('<HH', 0x5455, len(body)) + body


def infozip(path, files, password=None):
    """Info-ZIP's zip over `files` (name -> bytes), names in order."""
    with tempfile.TemporaryDirectory() as folder:
        for name, data in files.items():
            os.makedirs(os.path.join(folder, os.path.dirname(name)),
                        exist_ok=True)
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data.encode() if isinstance(data, str) else data)
        command = ['zip', '-q', '-X', os.path.abspath(path)]
        if password is not None:
            command[1:1] = ['-P', password]
        subprocess.run(command + list(files), cwd=folder, check=True)


# Fields: name -> (offset, struct format).
END = {'disk': (4, '<H'), 'central_disk': (6, '<H'), 'on_disk': (8, '<H'),
       'total': (10, '<H'), 'central_size': (12, '<I'),
       'central_offset': (16, '<I')}
CENTRAL = {'signature': (0, '<I'), 'made_by': (4, '<H'), 'flags': (8, '<H'),
           'method': (10, '<H'), 'crc': (16, '<I'), 'csize': (20, '<I'),
           'usize': (24, '<I'), 'name_length': (28, '<H'),
           'attributes': (38, '<I'), 'offset': (42, '<I')}
LOCAL = {'signature': (0, '<I'), 'flags': (6, '<H'), 'method': (8, '<H'),
         'crc': (14, '<I'), 'csize': (18, '<I'), 'usize': (22, '<I'),
         'name_length': (26, '<H'), 'extra_length': (28, '<H')}


def _read(path):
    with open(path, 'rb') as f:
        return bytearray(f.read())


def _write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def _end(data):
    return data.rindex(b'PK\x05\x06')


def _central(data, index):
    position = struct.unpack_from('<I', data, _end(data) + 16)[0]
    for _ in range(index):
        n, e, c = struct.unpack_from('<HHH', data, position + 28)
        position += 46 + n + e + c
    return position


def _local(data, index):
    return struct.unpack_from('<I', data, _central(data, index) + 42)[0]


def _data(data, index):
    local = _local(data, index)
    n, e = struct.unpack_from('<HH', data, local + 26)
    return local + 30 + n + e


def patch(path, where, field, value, index=0):
    """Sets a field of the end record ('end'), or of entry `index`'s
    central ('central') or local ('local') header."""
    data = _read(path)
    table, base = {'end': (END, lambda: _end(data)),
                   'central': (CENTRAL, lambda: _central(data, index)),
                   'local': (LOCAL, lambda: _local(data, index))}[where]
    offset, form = table[field]
    struct.pack_into(form, data, base() + offset, value)
    _write(path, data)


def corrupt(path, index=0, length=8):
    """Overwrites the start of an entry's data."""
    data = _read(path)
    start = _data(data, index)
    data[start:start + length] = b'\xff' * length
    _write(path, data)


def prepend(path, stub):
    _write(path, stub + _read(path))


def append(path, tail):
    _write(path, _read(path) + tail)


def truncate(path, size):
    """Keeps the first `size` bytes (negative: drops that many)."""
    data = _read(path)
    _write(path, data[:size])


def infozip_pipe(path, data, password=None):
    """Info-ZIP's zip reading a pipe: one entry "-" with a data descriptor
    and a zip64 end record."""
    command = ['zip', '-q', path, '-']
    if password is not None:
        command[1:1] = ['-P', password]
    subprocess.run(command, input=data.encode(), check=True)


def _crc_step(crc, byte):
    return zlib.crc32(bytes([byte]), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


class _Keys:
    def __init__(self, password):
        self.keys = [0x12345678, 0x23456789, 0x34567890]
        for byte in password.encode():
            self.update(byte)

    def update(self, byte):
        k = self.keys
        k[0] = _crc_step(k[0], byte)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = _crc_step(k[2], k[1] >> 24)

    def encrypt(self, plain):
        out = bytearray()
        for byte in plain:
            t = (self.keys[2] & 0xFFFF) | 2
            out.append(byte ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(byte)
        return bytes(out)


def encrypt(path, password, check_from_time=False):
    """Encrypts the only entry of an archive with traditional PKWARE
    encryption. The check byte is the CRC's high byte, or the DOS time's
    high byte with the data descriptor flag set."""
    data = _read(path)
    end, central, local = _end(data), _central(data, 0), _local(data, 0)
    start = _data(data, 0)
    crc, csize = struct.unpack_from('<II', data, central + 16)
    dos_time = struct.unpack_from('<H', data, central + 12)[0]
    check = (dos_time >> 8) if check_from_time else (crc >> 24)
    header = bytes(range(1, 12)) + bytes([check])
    body = _Keys(password).encrypt(header + bytes(data[start:start + csize]))
    data = data[:start] + body + data[start + csize:]
    flags = 1 | (8 if check_from_time else 0)
    for position, flag_at, size_at in ((local, 6, 18),
                                       (central + 12, 8, 20)):
        struct.pack_into('<H', data, position + flag_at,
                         struct.unpack_from('<H', data, position + flag_at)[0]
                         | flags)
        struct.pack_into('<I', data, position + size_at, csize + 12)
    struct.pack_into('<I', data, end + 12 + 16, central + 12)
    _write(path, data)
