#!/usr/bin/env python3
"""A bare file server for the serving bench's reference: one file, GET with one byte range or none,
kept-alive connections, a thread per connection and the kernel's sendfile for the body.

    sendfile_server.py FILE PORT_FILE   listens on 127.0.0.1, writes its port to PORT_FILE
"""
import os
import re
import socket
import sys
import threading

RANGE = re.compile(rb"^range:\s*bytes=(\d*)-(\d*)\s*$", re.I | re.M)


def serve(conn: socket.socket, path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    size = os.fstat(fd).st_size
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                got = conn.recv(65536)
                if not got:
                    return
                buf += got
            head, buf = buf.split(b"\r\n\r\n", 1)
            first, last, status = 0, size - 1, b"200 OK"
            extra = b""
            m = RANGE.search(head)
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    first = int(m.group(1))
                    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                else:
                    first = max(0, size - int(m.group(2)))
                status = b"206 Partial Content"
                extra = b"Content-Range: bytes %d-%d/%d\r\n" % (first, last, size)
            length = last - first + 1
            conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % length + extra +
                         b"Content-Type: application/octet-stream\r\n\r\n")
            at, left = first, length
            while left > 0:
                n = os.sendfile(conn.fileno(), fd, at, min(left, 1 << 30))
                if n == 0:
                    return
                at += n
                left -= n
            if b"connection: close" in head.lower():
                return
    except OSError:
        return
    finally:
        os.close(fd)
        conn.close()


def main() -> None:
    path, port_file = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, path), daemon=True).start()


if __name__ == "__main__":
    main()
