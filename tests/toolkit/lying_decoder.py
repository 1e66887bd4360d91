#!/usr/bin/python3
"""A decoder process that lies, for the tests: it answers every request "ok" (or acts) as its mode
says, so that the viewer's checks of an answer can be seen to hold; "honest" answers zeros of the
right shape; "unready" never says it is ready and ends with status 1 at the first request, as a
decoder of the protocol before does.

usage (by the decoder pool): lying_decoder.py --parent PID MODE"""
import os
import socket
import struct
import sys

mode = sys.argv[-1]
sock = socket.socket(fileno=3)
REQUEST = struct.Struct('<II7iIQ')  # magic codec rows columns spp bitsAllocated bitsStored highBit pixelRep pad streamBytes
REPLY = struct.Struct('<IiI5iQ')    # magic status sampleType rows columns spp precision isRgb bytes
TYPE_BYTES = {0: 1, 2: 2, 6: 4}     # UInt8, UInt16, Float32
MAGIC, READY = 0x54564433, 3

if mode == 'unready':  # reads the request, finds a magic it does not know and gives up
    socket.recv_fds(sock, REQUEST.size, 4)
    sys.exit(1)
sock.send(REPLY.pack(MAGIC, READY, 0, 0, 0, 0, 0, 0, 0) + b'\0' * 448)  # ready, as every decoder says first

while True:
    message, fds, _, _ = socket.recv_fds(sock, REQUEST.size, 4)
    if not message:
        sys.exit(0)
    magic, codec, rows, columns, spp, allocated, _, _, _, _, _ = REQUEST.unpack(message)
    if mode == 'shrink':  # cut the viewer's code-stream region short; sealed, so it ends here
        try:
            for fd in fds:
                os.ftruncate(fd, 0)
        except PermissionError:
            sys.exit(3)
    sample_type, samples, precision, rgb = (2 if allocated == 16 else 0), spp, allocated, 0
    if mode == 'samples':
        samples = 1 if spp == 3 else 3
    elif mode == 'wide':
        sample_type, samples = 0, 4
    elif mode == 'precision':
        precision = 40
    elif mode == 'rgb':
        rgb, samples = 1, 1
    elif mode == 'float':
        sample_type = 6
    size = rows * columns * samples * TYPE_BYTES[sample_type]
    fd = os.memfd_create('lie', os.MFD_ALLOW_SEALING)
    # 'oversized': right-shaped answer in a sparse region of 2 GiB the viewer did not ask for
    os.ftruncate(fd, size // 2 if mode == 'short' else (2 << 30) if mode == 'oversized' else size)
    reply = REPLY.pack(magic, 1, sample_type, rows, columns, samples, precision, rgb, size) + b'\0' * 448
    socket.send_fds(sock, [reply], [] if mode == 'nofd' else [fd])
    os.close(fd)
