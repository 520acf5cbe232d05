"""A small HTTP/1.1 load client on one epoll loop: N keep-alive loopback connections, each with at
most one request in flight, either back to back (closed loop: the most the pair of client and
server can do) or each at a fixed interval (paced: latency at a known rate). Latency runs from
the moment a request is written (or its connection opened, when the server closed the last one)
to the last byte of its answer. With `processes` the connections are shared out among that many
client processes, each with its own loop, so that one Python process is not the limit of what a
fast server is seen to do."""

from __future__ import annotations

import multiprocessing
import select
import socket
import time
from dataclasses import dataclass, field

HEADER_END = b"\r\n\r\n"
# A connect dropped from a full listen queue is retried by the kernel after 1, 3, 7 ... s.
GRACE_NS = 20_000_000_000


@dataclass
class LoadResult:
    latencies_ms: list[float] = field(default_factory=list)
    seconds: float = 0.0
    reconnects: int = 0      # connections the server closed after an answer (keep-alive limit)
    retries: int = 0         # requests sent again because the connection dropped unanswered
    failures: int = 0        # answers other than 200

    @property
    def throughput(self) -> float:
        return len(self.latencies_ms) / self.seconds if self.seconds else 0.0


class _Conn:
    __slots__ = ("sock", "buf", "sent_ns", "next_ns", "busy")

    def __init__(self) -> None:
        self.sock: socket.socket | None = None
        self.buf = bytearray()
        self.sent_ns = 0
        self.next_ns = 0
        self.busy = False


def _parse(buf: bytearray) -> tuple[int, int, bool] | None:
    """(length of the whole answer, status, server closes) once the answer is complete."""
    end = buf.find(HEADER_END)
    if end < 0:
        return None
    head = bytes(buf[:end]).decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    length, close = 0, False
    for line in head[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "connection" and value.strip().lower() == "close":
            close = True
    total = end + len(HEADER_END) + length
    return (total, status, close) if len(buf) >= total else None


def run(port: int, path: str, clients: int, seconds: float, interval: float | None = None,
        host: str = "127.0.0.1", processes: int = 1) -> LoadResult:
    """Sends GET `path` over `clients` connections for `seconds`; `interval` (seconds) paces each
    connection, None sends back to back."""
    if processes > 1:
        return _run_shared(port, path, clients, seconds, interval, host, processes)
    return _run_one(port, path, clients, seconds, interval, host)


def _run_part(args: tuple) -> LoadResult:
    return _run_one(*args)


def _run_shared(port: int, path: str, clients: int, seconds: float, interval: float | None, host: str,
                processes: int) -> LoadResult:
    shares = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    shares = [n for n in shares if n]
    with multiprocessing.get_context("fork").Pool(len(shares)) as pool:
        parts = pool.map(_run_part, [(port, path, n, seconds, interval, host) for n in shares])
    merged = LoadResult()
    for part in parts:
        merged.latencies_ms += part.latencies_ms
        merged.reconnects += part.reconnects
        merged.retries += part.retries
        merged.failures += part.failures
    # The parts run side by side: the whole took as long as the longest of them.
    merged.seconds = max(part.seconds for part in parts)
    return merged


def _run_one(port: int, path: str, clients: int, seconds: float, interval: float | None,
             host: str) -> LoadResult:
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: keep-alive\r\n"
               f"Accept: application/json\r\n\r\n").encode()
    result = LoadResult()
    poller = select.epoll()
    by_fd: dict[int, _Conn] = {}
    conns = [_Conn() for _ in range(clients)]

    def connect(c: _Conn) -> None:
        s = socket.create_connection((host, port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        c.sock, c.buf = s, bytearray()
        by_fd[s.fileno()] = c
        poller.register(s.fileno(), select.EPOLLIN)

    def drop(c: _Conn) -> None:
        if c.sock is not None:
            by_fd.pop(c.sock.fileno(), None)
            poller.unregister(c.sock.fileno())
            c.sock.close()
            c.sock = None

    def send(c: _Conn, started_ns: int | None = None) -> None:
        begin = time.perf_counter_ns() if started_ns is None else started_ns
        if c.sock is None:
            connect(c)
        c.sent_ns, c.busy = begin, True
        c.sock.sendall(request)

    step_ns = int(interval * 1e9) if interval else 0
    for c in conns:
        connect(c)
        time.sleep(0.002)  # a burst of connects can overflow a short listen queue
    start = time.perf_counter_ns()
    stop_ns = start + int(seconds * 1e9)
    for i, c in enumerate(conns):
        c.next_ns = start + (i * step_ns) // clients  # stagger the paced connections
        if not step_ns:
            send(c)
    try:
        while True:
            now = time.perf_counter_ns()
            if now >= stop_ns and not any(c.busy for c in conns):
                break
            if now >= stop_ns + GRACE_NS:
                raise TimeoutError(f"answers still missing {GRACE_NS // 10**9} s after the end of the run")
            if step_ns:
                for c in conns:
                    if not c.busy and c.next_ns <= now < stop_ns:
                        send(c)
                        c.next_ns = max(c.next_ns + step_ns, now)
                idle = [c.next_ns for c in conns if not c.busy and c.next_ns < stop_ns]
                wait = max(0.0, (min(idle) - now) / 1e9) if idle else 0.05
            else:
                wait = 0.05
            for fd, _ in poller.poll(min(wait, 0.05)):
                c = by_fd.get(fd)
                if c is None:
                    continue
                chunk = c.sock.recv(65536)
                if not chunk:
                    drop(c)
                    if c.busy:  # closed without an answer: ask again on a new connection
                        result.retries += 1
                        send(c, c.sent_ns)
                    continue
                c.buf += chunk
                answer = _parse(c.buf)
                if answer is None:
                    continue
                total, status, close = answer
                done = time.perf_counter_ns()
                del c.buf[:total]
                c.busy = False
                result.latencies_ms.append((done - c.sent_ns) / 1e6)
                if status != 200:
                    result.failures += 1
                if close:
                    result.reconnects += 1
                    drop(c)
                if not step_ns and done < stop_ns:
                    send(c)
    finally:
        result.seconds = (time.perf_counter_ns() - start) / 1e9
        for c in conns:
            drop(c)
        poller.close()
    return result
