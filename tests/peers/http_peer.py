#!/usr/bin/env python3
"""A misbehaving HTTP/1.1 server for the HTTP client tests (standard library only).

It does what real servers rarely do: ends a body by closing the connection,
sends more headers than a client keeps, stalls in the middle of a body, asks
for credentials whatever it is given, and answers with broken status lines,
absurd lengths, overflowing chunk sizes and header lines without a colon, all
dribbled out in small pieces with pauses so that the client sees them arrive
over many reads.

Listens on 127.0.0.1 with a port the kernel picks and prints "PORT <n>"; for
every request it prints "REQUEST <target>" and, when there is one,
"AUTH <Authorization value>". Runs until it is killed.
"""

import socket
import sys
import threading
import time

BODY = b"0123456789" * 30  # 300 bytes

# Replies that break the protocol, by name (target "/bad/<name>").
BAD = {
    "status-garbage": b"SOMETHING WENT WRONG\r\n\r\n",
    "status-no-reason": b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
    "status-letters": b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok",
    "status-long": b"HTTP/1.1 200000000000000000000 OK\r\nContent-Length: 2\r\n\r\nok",
    "length-huge": b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nok",
    "length-negative": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nok",
    "chunk-overflow": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"2\r\nok\r\nffffffffffffffffff\r\nok\r\n0\r\n\r\n",
    "chunk-notHex": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n0\r\n\r\n",
    "header-no-colon": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nThis line has no colon\r\n\r\nok",
}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        rest += piece
    parts = lines[0].split(" ")
    return {"target": parts[1] if len(parts) > 1 else "", "headers": headers, "body": rest}, rest


def dribble(conn, data, piece=7, pause=0.002):
    for i in range(0, len(data), piece):
        conn.sendall(data[i:i + piece])
        time.sleep(pause)


def hold(conn):
    # Keeps the connection open without sending, until the client goes.
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve(conn):
    try:
        request, _ = read_request(conn)
        if request is None:
            return
        target = request["target"]
        print("REQUEST " + target, flush=True)
        auth = request["headers"].get("authorization")
        if auth is not None:
            print("AUTH " + auth, flush=True)

        if target == "/close":
            # No length and no chunks: the body ends where the connection does.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + BODY[:20])
            time.sleep(0.05)
            dribble(conn, BODY[20:], piece=40, pause=0.01)
            conn.shutdown(socket.SHUT_WR)
        elif target == "/close-stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + BODY[:20])
            hold(conn)
        elif target == "/stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY[:100])
            hold(conn)
        elif target == "/many-headers":
            head = b"HTTP/1.1 200 OK\r\n"
            for i in range(32):
                head += b"X-Fill-%d: %d\r\n" % (i, i)
            # The 33rd header is not kept, so this length is not used: the
            # body runs to the close.
            head += b"Content-Length: 3\r\n\r\n"
            dribble(conn, head + b"abcdefghij", piece=50)
            conn.shutdown(socket.SHUT_WR)
        elif target == "/auth-loop":
            challenge = (b'WWW-Authenticate: Digest realm="loop", nonce="n%d", qop="auth", '
                         b'opaque="o1"\r\n' % int(time.time() * 1000))
            conn.sendall(b"HTTP/1.1 401 Unauthorized\r\n" + challenge +
                         b"Content-Length: 6\r\n\r\ndenied")
            hold(conn)
        elif target.startswith("/bad/") and target[5:] in BAD:
            dribble(conn, BAD[target[5:]], piece=3)
            hold(conn)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n")
            hold(conn)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
