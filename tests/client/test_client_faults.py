"""The client against small misbehaving servers written here: idle closes and the close race,
stalls at every stage (each timeout with its own error), truncated and malformed responses,
unsolicited bytes, 100-continue refusals."""

from __future__ import annotations

import asyncio
import ssl

import pytest

from velmora.client import (
    AsyncClient,
    ConnectError,
    ConnectTimeout,
    Limits,
    LocalProtocolError,
    PoolTimeout,
    ReadError,
    ReadTimeout,
    RemoteProtocolError,
    Timeout,
    UnsupportedProtocol,
    WriteTimeout,
)
from velmora.client.h1 import EXPECT_CONTINUE_WAIT

OK = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


def run(coro, timeout: float = 20.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Script:
    """A loopback server running ``handler(reader, writer, index)`` per connection."""

    def __init__(self, handler):
        self.handler = handler
        self.connections = 0
        self.requests: list[bytes] = []
        self.server: asyncio.base_events.Server | None = None

    async def __aenter__(self):
        async def serve(reader, writer):
            self.connections += 1
            try:
                await self.handler(self, reader, writer, self.connections)
            except (ConnectionError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()
        self.server = await asyncio.start_server(serve, "127.0.0.1", 0)
        self.url = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc):
        self.server.close()

    async def read_request(self, reader) -> bytes:
        head = await reader.readuntil(b"\r\n\r\n")
        self.requests.append(head)
        return head


async def keepalive_ok(script, reader, writer, n):
    while True:
        await script.read_request(reader)
        writer.write(OK)
        await writer.drain()


# ---- connection reuse against closing servers -----------------------------------------------

def test_server_closing_idle_connection_is_never_handed_out():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(OK)
        await writer.drain()
        await asyncio.sleep(0.05)  # then close while the client holds it idle

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            out = []
            for _ in range(5):
                out.append((await c.post(s.url + "/x", content=b"data")).content)
                await asyncio.sleep(0.2)
                assert c.pool.connections == 0  # the idle watcher dropped it
            return out, s.connections
    assert run(main()) == ([b"ok"] * 5, 5)


def test_close_race_retries_idempotent_request_once():
    """The server closes a reused connection on the next request without answering."""
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(OK)
        await writer.drain()
        if n == 1:
            await script.read_request(reader)  # the stale request: dropped unanswered
            return
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            a = await c.get(s.url + "/a")
            b = await c.get(s.url + "/b")
            return a.content, b.content, s.connections, [r.split(b" ")[1] for r in s.requests]
    assert run(main()) == (b"ok", b"ok", 2, [b"/a", b"/b", b"/b"])


def test_close_race_does_not_repeat_a_post():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(OK)
        await writer.drain()
        await script.read_request(reader)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            await c.get(s.url + "/a")
            with pytest.raises(ReadError, match="without sending a response"):
                await c.post(s.url + "/b", content=b"once")
            return s.connections
    assert run(main()) == 1


def test_connection_close_and_http10_are_honoured():
    async def handler(script, reader, writer, n):
        head = await script.read_request(reader)
        if n == 1:
            writer.write(b"HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 2\r\n\r\nok")
            return
        writer.write(b"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 2\r\n\r\nok")
        await writer.drain()
        head = await script.read_request(reader)
        writer.write(b"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok")
        await writer.drain()
        assert head

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            r1 = await c.get(s.url + "/1")
            r2 = await c.get(s.url + "/2")
            r3 = await c.get(s.url + "/3")
            return (r1.http_version, r2.http_version, r3.http_version, s.connections,
                    [r.split(b"\r\n")[0] for r in s.requests])
    v1, v2, v3, conns, lines = run(main())
    assert (v1, v2, v3, conns) == ("HTTP/1.1", "HTTP/1.0", "HTTP/1.0", 2)
    # after an HTTP/1.0 answer, later requests on that connection are sent as HTTP/1.0
    assert lines == [b"GET /1 HTTP/1.1", b"GET /2 HTTP/1.1", b"GET /3 HTTP/1.0"]


def test_unsolicited_bytes_on_an_idle_connection_drop_it():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(OK + (b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n" if n == 1 else b""))
        await writer.drain()
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            a = await c.get(s.url + "/a")
            await asyncio.sleep(0.1)
            b = await c.get(s.url + "/b")
            return a.content, b.content, s.connections
    assert run(main()) == (b"ok", b"ok", 2)


# ---- truncated and malformed responses ------------------------------------------------------

@pytest.mark.parametrize("response,match", [
    (b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhello", "before the response body"),
    (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n", "before the response"),
    (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", "malformed response body"),
    (b"HTTP/1.1 2x0 OK\r\n\r\n", "malformed response head"),
    (b"HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", "content-length"),
    (b"HTTP/1.1 200 OK\r\nbad header\r\n\r\n", "malformed response head"),
    (b"HTTP/1.1 200 OK\r\ncontent-le", "before the response head was complete"),
    (b"SSH-2.0-OpenSSH_9.2\r\n", "malformed response head"),
])
@pytest.mark.parametrize("streamed", [False, True])
def test_truncated_or_malformed_response_is_an_error(response, match, streamed):
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        for i in range(len(response)):  # byte by byte
            writer.write(response[i:i + 1])
            await writer.drain()

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            with pytest.raises(RemoteProtocolError, match=match):
                if streamed:
                    async with c.stream("GET", s.url) as r:
                        async for _ in r.aiter_bytes():
                            pass
                else:
                    await c.get(s.url)
            return c.pool.connections
    assert run(main()) == 0


def test_close_delimited_body_is_complete_at_eof():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(b"HTTP/1.1 200 OK\r\n\r\nuntil the end")
        await writer.drain()

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            r = await c.get(s.url)
            return r.content, c.pool.connections
    assert run(main()) == (b"until the end", 0)


def test_chunked_trailers_are_exposed():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                     b"4\r\nWiki\r\n0\r\nx-sum: 42\r\n\r\n")
        await writer.drain()
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            async with c.stream("GET", s.url) as r:
                body = await r.read()
                trailers = r.trailers
            again = await c.get(s.url)
            return body, trailers.get("x-sum"), again.content, s.connections
    assert run(main()) == (b"Wiki", b"42", b"ok", 1)


# ---- timeouts -------------------------------------------------------------------------------

def test_read_timeout_waiting_for_the_head():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        await asyncio.sleep(10)

    async def main():
        async with Script(handler) as s, AsyncClient(timeout=Timeout(5, read=0.2)) as c:
            with pytest.raises(ReadTimeout):
                await c.get(s.url)
            return c.pool.connections
    assert run(main()) == 0


@pytest.mark.parametrize("first,second,outcome", [
    (30, 0.3, "ReadTimeout"),  # a warm connection opened under a long timeout
    (0.2, 30, "200"),  # a short timeout that opened the connection does not stay with it
], ids=["shorter-later", "longer-later"])
@pytest.mark.parametrize("via", ["client", "httpx"])
def test_each_request_on_a_reused_connection_has_its_own_read_timeout(first, second, outcome,
                                                                       via):
    async def handler(script, reader, writer, n):
        while True:
            head = await script.read_request(reader)
            if b"/slow" in head:
                await asyncio.sleep(0.8)
            writer.write(OK)
            await writer.drain()

    async def main():
        async with Script(handler) as s:
            if via == "httpx":
                import httpx

                from velmora.client import AsyncTransport
                c = httpx.AsyncClient(transport=AsyncTransport(), timeout=30)
            else:
                c = AsyncClient(timeout=30)
            async with c:
                await c.get(s.url + "/", timeout=first)
                await asyncio.sleep(first if first < 1 else 0)  # the first timer is spent
                try:
                    r = await c.get(s.url + "/slow", timeout=second)
                except Exception as exc:
                    return type(exc).__name__, s.connections
                return str(r.status_code), s.connections
    assert run(main()) == (outcome, 1)


def test_connect_timeout_in_a_stalled_tls_handshake():
    async def handler(script, reader, writer, n):
        await asyncio.sleep(10)  # never answers the ClientHello

    async def main():
        async with Script(handler) as s:
            url = s.url.replace("http://", "https://")
            async with AsyncClient(timeout=Timeout(5, connect=0.3)) as c:
                with pytest.raises(ConnectTimeout):
                    await c.get(url)
    run(main())


def test_connect_error_names_the_address():
    async def main():
        srv = await asyncio.start_server(lambda r, w: None, "127.0.0.1", 0)
        port = srv.sockets[0].getsockname()[1]
        srv.close()
        await srv.wait_closed()
        async with AsyncClient() as c:
            with pytest.raises(ConnectError, match=f"127.0.0.1:{port}"):
                await c.get(f"http://127.0.0.1:{port}/")
    run(main())


def test_tls_verification_failure_is_a_connect_error(tmp_path):
    async def handler(script, reader, writer, n):
        await asyncio.sleep(1)

    async def main():
        async with Script(handler) as s:
            # a plain-text server: the TLS handshake fails
            async with AsyncClient(verify=ssl.create_default_context()) as c:
                with pytest.raises(ConnectError):
                    await c.get(s.url.replace("http://", "https://"))
    run(main())


def test_write_timeout_when_the_server_stops_reading():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        await asyncio.sleep(10)  # reads nothing of the body

    async def body():
        chunk = b"x" * 65536
        for _ in range(4096):  # 256 MiB at most
            yield chunk

    async def main():
        async with Script(handler) as s, AsyncClient(
                timeout=Timeout(5, write=0.3, read=8)) as c:
            with pytest.raises(WriteTimeout):
                await c.post(s.url, content=body())
    run(main(), timeout=30)


def test_pool_timeout_when_every_connection_is_busy():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nok")
        await asyncio.sleep(0.5)  # the rest of the body comes late
        writer.write(b"ok")
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient(
                limits=Limits(max_connections=1), timeout=Timeout(5, pool=0.2)) as c:
            async with c.stream("GET", s.url) as held:
                with pytest.raises(PoolTimeout):
                    await c.get(s.url)
                assert await held.read() == b"okok"
            # the connection comes back
            return (await c.get(s.url)).content, s.connections
    assert run(main()) == (b"ok", 1)


def test_waiter_gets_the_connection_back():
    async def main():
        async with Script(keepalive_ok) as s, AsyncClient(limits=Limits(max_connections=1)) as c:
            results = await asyncio.gather(*(c.get(s.url) for _ in range(10)))
            return [r.content for r in results], s.connections
    assert run(main()) == ([b"ok"] * 10, 1)


# ---- request bodies that disagree with their Content-Length --------------------------------

@pytest.mark.parametrize("pieces", [[b"abc", b"defgh"], [b"abc"]], ids=["longer", "shorter"])
def test_streamed_body_not_matching_its_length_fails_and_closes(pieces):
    # Bytes beyond the declared length are refused, not cut off; a short body is not passed
    # off as complete. Either way the server sees the connection close, never a finished
    # request or a hang.
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        script.requests.append(await asyncio.wait_for(reader.read(), 5))

    async def body():
        for piece in pieces:
            yield piece

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            with pytest.raises(LocalProtocolError, match="body_write_aborted|body write aborted"):
                await c.post(s.url, content=body(), headers={"content-length": "5"})
            deadline = asyncio.get_running_loop().time() + 5
            while len(s.requests) < 2 and asyncio.get_running_loop().time() < deadline:
                await asyncio.sleep(0.01)
            return s.requests[-1], c.pool.connections
    received, pooled = run(main())
    assert received == b"abc" and pooled == 0


# ---- 100-continue ---------------------------------------------------------------------------

def test_expect_continue_refused_sends_no_body():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(b"HTTP/1.1 417 Expectation Failed\r\ncontent-length: 0\r\n\r\n")
        await writer.drain()
        extra = await asyncio.wait_for(reader.read(100), 2)
        script.requests.append(b"after:" + extra)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            r = await c.post(s.url, content=b"secret-body",
                             headers={"expect": "100-continue"})
            await asyncio.sleep(0.1)
            return r.status, c.pool.connections, s.requests[-1]
    assert run(main()) == (417, 0, b"after:")


def test_expect_continue_waits_for_100():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        await asyncio.sleep(0.2)
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = await reader.readexactly(4)
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n" + body)
        await writer.drain()
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            r = await c.put(s.url, content=b"data", headers={"expect": "100-continue"})
            r2 = await c.get(s.url)
            return r.content, r2.content, s.connections
    assert run(main()) == (b"data", b"ok", 1)


def test_expect_continue_body_follows_the_100_at_once():
    # The body goes out when the 100 arrives, not when the wait for it runs out.
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        await writer.drain()
        started = asyncio.get_running_loop().time()
        body = await asyncio.wait_for(reader.readexactly(4), 5)
        waited = asyncio.get_running_loop().time() - started
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (
            len(body), body))
        await writer.drain()
        script.requests.append(b"waited %.1f" % waited)
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            r = await c.put(s.url, content=b"data", headers={"expect": "100-continue"})
            return r.content, s.requests[-1]
    content, waited = run(main())
    assert content == b"data" and float(waited.split()[1]) < EXPECT_CONTINUE_WAIT / 2


# ---- misuse ---------------------------------------------------------------------------------

def test_bad_urls_are_refused_clearly():
    async def main():
        async with AsyncClient() as c:
            with pytest.raises(UnsupportedProtocol, match="ftp"):
                await c.get("ftp://example.invalid/")
            with pytest.raises(UnsupportedProtocol, match="no scheme"):
                await c.get("/relative")
    run(main())
    with pytest.raises(ValueError, match="no protocol"):
        AsyncClient(http1=False)


def test_unsolicited_bytes_after_the_response_poison_the_idle_connection():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        writer.write(OK)
        await writer.drain()
        if n == 1:
            await asyncio.sleep(0.05)
            writer.write(b"HTTP/1.1 408 Request Timeout\r\n\r\n")  # nobody asked
            await writer.drain()
        await keepalive_ok(script, reader, writer, n)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            await c.get(s.url)
            await asyncio.sleep(0.2)
            idle_after = c.pool.connections
            r = await c.get(s.url)
            return idle_after, r.content, s.connections
    assert run(main()) == (0, b"ok", 2)


# ---- abandoned and cancelled exchanges ------------------------------------------------------

def slow_body_handler(delay):
    async def handler(script, reader, writer, n):
        while True:
            await script.read_request(reader)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nok")
            await writer.drain()
            await asyncio.sleep(delay)
            writer.write(b"ok")
            await writer.drain()
    return handler


def test_cancelled_request_frees_its_connection():
    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        await asyncio.sleep(10)

    async def main():
        async with Script(handler) as s, AsyncClient(limits=Limits(max_connections=1)) as c:
            task = asyncio.ensure_future(c.get(s.url))
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return c.pool.connections
    assert run(main()) == 0


def test_unclosed_streamed_response_gives_its_slot_back_when_collected():
    async def main():
        async with Script(slow_body_handler(5)) as s, AsyncClient(
                limits=Limits(max_connections=1), timeout=Timeout(5, pool=2)) as c:
            cm = c.stream("GET", s.url)
            r = await cm.__aenter__()
            assert r.status == 200 and c.pool.connections == 1
            del r, cm  # never closed
            import gc
            gc.collect()
            await asyncio.sleep(0.05)
            return c.pool.connections
    assert run(main()) == 0


def test_client_close_fails_requests_in_flight():
    async def main():
        async with Script(slow_body_handler(5)) as s:
            c = AsyncClient()
            async with c.stream("GET", s.url) as r:
                await c.aclose()
                with pytest.raises(ReadError):
                    await r.read()
            from velmora.client import ClientClosed
            with pytest.raises(ClientClosed):
                await c.get(s.url)
    run(main())


@pytest.mark.parametrize("chunks", [1, 3, 10_000])
def test_body_split_anywhere_reads_the_same(chunks):
    """A chunked response delivered whole, in three pieces, and byte by byte."""
    wire = (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
            b"5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n")

    async def handler(script, reader, writer, n):
        while True:
            await script.read_request(reader)
            step = max(1, len(wire) // chunks)
            for i in range(0, len(wire), step):
                writer.write(wire[i:i + step])
                await writer.drain()
                await asyncio.sleep(0)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            a = await c.get(s.url)
            b = await c.get(s.url)
            return a.content, b.content, s.connections
    assert run(main()) == (b"hello world", b"hello world", 1)


def test_slow_reader_pauses_the_socket():
    """A body read slowly is not buffered whole: the server's writes stall."""
    total = 64 << 20
    written = 0

    async def handler(script, reader, writer, n):
        nonlocal written
        await script.read_request(reader)
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % total)
        chunk = b"x" * 65536
        for _ in range(total // len(chunk)):
            writer.write(chunk)
            await writer.drain()
            written += len(chunk)

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            async with c.stream("GET", s.url) as r:
                got = 0
                async for chunk in r.aiter_bytes():
                    got += len(chunk)
                    if got > 1 << 20:
                        break
                await asyncio.sleep(0.5)  # the consumer is busy elsewhere
                return written
    assert run(main()) < 24 << 20


def test_client_imports_and_works_without_httpx():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['httpx'] = None\n"
        "import asyncio, velmora.client as vc\n"
        "async def main():\n"
        "    async def h(r, w):\n"
        "        await r.readuntil(b'\\r\\n\\r\\n'); w.write(%r); await w.drain(); w.close()\n"
        "    srv = await asyncio.start_server(h, '127.0.0.1', 0)\n"
        "    port = srv.sockets[0].getsockname()[1]\n"
        "    async with vc.AsyncClient() as c:\n"
        "        print((await c.get(f'http://127.0.0.1:{port}/')).content.decode())\n"
        "    try:\n"
        "        vc.AsyncTransport\n"
        "    except ImportError:\n"
        "        print('no transport')\n"
        "asyncio.run(main())\n" % OK)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=30)
    assert (p.returncode, p.stdout.split()) == (0, [b"ok", b"no", b"transport"]), p.stderr


def test_idle_connections_expire():
    async def main():
        async with Script(keepalive_ok) as s, AsyncClient(
                limits=Limits(keepalive_expiry=0.2)) as c:
            await c.get(s.url)
            assert c.pool.idle_connections == 1
            await asyncio.sleep(0.6)
            expired = c.pool.connections
            await c.get(s.url)
            return expired, s.connections
    assert run(main()) == (0, 2)


def test_declared_length_must_match_the_body():
    from velmora.client import LocalProtocolError

    async def main():
        async with Script(keepalive_ok) as s, AsyncClient() as c:
            with pytest.raises(LocalProtocolError, match="does not match"):
                await c.post(s.url, content=b"0123456789", headers={"content-length": "4"})
            with pytest.raises(LocalProtocolError):  # a stream that ends early
                await c.post(s.url, content=[b"0123"], headers={"content-length": "10"})
            return (await c.get(s.url)).content
    assert run(main()) == b"ok"


def test_streamed_body_to_an_http10_server_needs_a_length():
    from velmora.client import LocalProtocolError

    async def handler(script, reader, writer, n):
        while True:
            head = await script.read_request(reader)
            if b"content-length: 3" in head:
                await reader.readexactly(3)
            writer.write(b"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 2\r\n\r\nok")
            await writer.drain()

    async def main():
        async with Script(handler) as s, AsyncClient() as c:
            await c.get(s.url)
            with pytest.raises(LocalProtocolError, match="HTTP/1.0"):
                await c.post(s.url, content=[b"abc"])
            r = await c.post(s.url, content=[b"abc"], headers={"content-length": "3"})
            return r.content, [h.split(b"\r\n")[0] for h in s.requests]
    assert run(main()) == (b"ok", [b"GET / HTTP/1.1", b"POST / HTTP/1.0"])


def test_url_credentials_become_basic_auth_and_stay_out_of_the_target():
    async def main():
        async with Script(keepalive_ok) as s, AsyncClient() as c:
            url = s.url.replace("http://", "http://al%20ice:s3cr%3At@") + "/p?q"
            await c.get(url)
            return s.requests[0]
    head = run(main())
    lines = head.split(b"\r\n")
    assert lines[0] == b"GET /p?q HTTP/1.1"
    # base64 of "al ice:s3cr:t"
    assert b"authorization: Basic YWwgaWNlOnMzY3I6dA==" in lines
    assert not any(b"al%20ice" in line or b"@" in line for line in lines)


def test_read_timeout_measures_silence_not_a_slow_head():
    head = b"HTTP/1.1 200 OK\r\nx-a: 1\r\nx-b: 2\r\nx-c: 3\r\ncontent-length: 2\r\n\r\nok"

    async def handler(script, reader, writer, n):
        await script.read_request(reader)
        for i in range(0, len(head), 8):  # 0.1 s between pieces: 0.9 s in all
            writer.write(head[i:i + 8])
            await writer.drain()
            await asyncio.sleep(0.1)

    async def main():
        async with Script(handler) as s, AsyncClient(timeout=Timeout(5, read=0.4)) as c:
            return (await c.get(s.url)).content
    assert run(main()) == b"ok"
