#!/usr/bin/env python3
"""A TCP proxy that makes a link slow: every chunk read from either side is
written to the other a fixed delay after it arrived.

    bench/latency_proxy.py --target HOST:PORT [--port PORT] [--delay-ms MS]

Listens on 127.0.0.1 (a free port unless --port is given; the port is printed
on the first line) and forwards each connection to the target. The delay is
one way: a request and its answer take twice MS more than on the bare link.
Chunks keep their order, and each waits only its own delay: reading goes on
while earlier chunks are held, so the connection's throughput is not cut to
one chunk per delay (the way a long link with a wide window behaves). An end
of stream is passed on after the same delay; a reset or error on one side
closes the other at once.

As a module: LatencyProxy(host, port, delay_ms).start() runs it on a thread
of its own; .port is where it listens; .take_bytes() the bytes it passed on
since it was last asked; .stop() closes it and every connection.
"""

import argparse
import asyncio
import socket
import sys
import threading
import time

CHUNK = 256 * 1024
# Chunks held at once in one direction; the sender waits beyond that, as on a
# link whose window is full (64 MiB at most).
HELD = 256


async def _pump(reader, writer, delay_s, counted):
    """Copies `reader` to `writer`, each chunk `delay_s` after it was read;
    `counted(n)` is told each chunk's size."""
    held = asyncio.Queue(HELD)
    loop = asyncio.get_running_loop()

    async def read():
        try:
            while True:
                data = await reader.read(CHUNK)
                counted(len(data))
                await held.put((loop.time() + delay_s, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await held.put((loop.time(), None))

    async def write():
        while True:
            due, data = await held.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:  # the reading side failed: no orderly end
                writer.transport.abort()
                return
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    reading = asyncio.ensure_future(read())
    try:
        await write()
    except (ConnectionError, OSError):
        pass
    finally:
        reading.cancel()


class LatencyProxy:
    def __init__(self, target_host, target_port, delay_ms, port=0):
        self.target = (target_host, target_port)
        self.delay_s = delay_ms / 1000.0
        self.port = port
        self._loop = None
        self._server = None
        self._thread = None
        self._connections = set()
        self._bytes = 0

    async def _serve(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            client_writer.transport.abort()
            return
        for w in (client_writer, server_writer):
            w.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pair = (client_writer, server_writer)
        self._connections.add(pair)
        try:
            await asyncio.gather(_pump(client_reader, server_writer, self.delay_s, self._count),
                                 _pump(server_reader, client_writer, self.delay_s, self._count))
        finally:
            self._connections.discard(pair)
            for w in pair:
                w.close()

    def _count(self, n):
        self._bytes += n

    def take_bytes(self):
        """The bytes passed on, both ways, since the last call."""
        n, self._bytes = self._bytes, 0  # a race with the loop's thread costs one chunk at most
        return n

    def start(self):
        """Listens, on a thread of its own; returns once the port is open."""
        ready = threading.Event()
        failure = []

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._server = self._loop.run_until_complete(
                    asyncio.start_server(self._serve, "127.0.0.1", self.port))
                self.port = self._server.sockets[0].getsockname()[1]
            except OSError as e:
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()
            # What was left of the connections, ended quietly.
            self._loop.set_exception_handler(lambda loop, context: None)
            left = asyncio.all_tasks(self._loop)
            for task in left:
                task.cancel()

            async def ended():
                await asyncio.gather(*left, return_exceptions=True)

            self._loop.run_until_complete(ended())
            self._loop.close()

        self._thread = threading.Thread(target=run, name="latency-proxy", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if not self._loop or not self._loop.is_running():
            return

        async def close():
            self._server.close()
            for pair in list(self._connections):
                for w in pair:
                    w.transport.abort()
            self._loop.stop()

        asyncio.run_coroutine_threadsafe(close(), self._loop)
        self._thread.join(10)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--target", required=True, help="HOST:PORT to forward to")
    p.add_argument("--port", type=int, default=0, help="port to listen on, on 127.0.0.1 (default: a free one)")
    p.add_argument("--delay-ms", type=float, default=1.0, help="delay of every chunk, each way (default 1)")
    args = p.parse_args()
    host, _, port = args.target.rpartition(":")
    proxy = LatencyProxy(host or "127.0.0.1", int(port), args.delay_ms, args.port).start()
    print(proxy.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        proxy.stop()
        sys.exit(0)


if __name__ == "__main__":
    main()
