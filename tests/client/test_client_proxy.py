"""Proxies: a forward and CONNECT proxy written here checks what it receives (absolute-form
targets, Proxy-Authorization, the CONNECT authority); TLS to the origin inside the tunnel;
selection from the environment and ``trust_env=False``."""

from __future__ import annotations

import asyncio
import base64
import shutil
import ssl
import subprocess

import pytest

from velmora.client import AsyncClient, ProxyError, UnsupportedProtocol

OK = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


def run(coro, timeout: float = 20.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def origin_server(ssl_ctx=None):
    seen: list[bytes] = []

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                seen.append(head)
                path = head.split(b" ")[1]
                body = b"origin:" + path
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s"
                             % (len(body), body))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()
    srv = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ssl_ctx)
    return srv, srv.sockets[0].getsockname()[1], seen


class Proxy:
    """A small HTTP proxy: absolute-form requests are forwarded, CONNECT opens a tunnel."""

    def __init__(self, auth: str | None = None, refuse_connect: bool = False):
        self.auth = auth
        self.refuse_connect = refuse_connect
        self.heads: list[bytes] = []
        self.connections = 0

    async def __aenter__(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        return self

    async def __aexit__(self, *exc):
        self.server.close()

    def authorized(self, head: bytes) -> bool:
        if self.auth is None:
            return True
        want = b"proxy-authorization: basic " + base64.b64encode(self.auth.encode()).lower()
        return want in head.lower()

    async def serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.heads.append(head)
                method, target, _ = head.split(b"\r\n")[0].split(b" ")
                if not self.authorized(head):
                    writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"proxy-authenticate: Basic\r\ncontent-length: 0\r\n\r\n")
                    await writer.drain()
                    continue
                if method == b"CONNECT":
                    if self.refuse_connect:
                        writer.write(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")
                        await writer.drain()
                        continue
                    host, port = target.rsplit(b":", 1)
                    up_r, up_w = await asyncio.open_connection(host.decode(), int(port))
                    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    await writer.drain()
                    await asyncio.gather(pipe(reader, up_w), pipe(up_r, writer))
                    return
                assert target.startswith(b"http://"), target
                hostport, _, path = target[len(b"http://"):].partition(b"/")
                host, port = hostport.rsplit(b":", 1)
                up_r, up_w = await asyncio.open_connection(host.decode(), int(port))
                up_w.write(head.replace(target, b"/" + path, 1))
                await up_w.drain()
                resp = await up_r.readuntil(b"\r\n\r\n")
                length = int(resp.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                resp += await up_r.readexactly(length)
                up_w.close()
                writer.write(resp)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


def test_forward_proxy_absolute_form_with_credentials():
    async def main():
        origin, port, seen = await origin_server()
        async with Proxy(auth="user x:p@ss") as proxy:
            url = f"http://user%20x:p%40ss@127.0.0.1:{proxy.port}"
            async with AsyncClient(proxy=url) as c:
                r1 = await c.get(f"http://127.0.0.1:{port}/a?q=1#frag")
                r2 = await c.get(f"http://127.0.0.1:{port}/b")
                origin.close()
                return r1.content, r2.content, proxy.heads, proxy.connections, port
    r1, r2, heads, conns, port = run(main())
    assert (r1, r2, conns) == (b"origin:/a?q=1", b"origin:/b", 1)
    lines = [h.split(b"\r\n")[0] for h in heads]
    assert lines == [b"GET http://127.0.0.1:%d/a?q=1 HTTP/1.1" % port,
                     b"GET http://127.0.0.1:%d/b HTTP/1.1" % port]
    auth = b"proxy-authorization: Basic " + base64.b64encode(b"user x:p@ss")
    assert all(auth in h for h in heads)


def test_forward_proxy_refusing_credentials_returns_407():
    async def main():
        origin, port, _ = await origin_server()
        async with Proxy(auth="u:p") as proxy:
            async with AsyncClient(proxy=proxy.url) as c:
                r = await c.get(f"http://127.0.0.1:{port}/")
                return r.status
    assert run(main()) == 407


@pytest.fixture(scope="module")
def tls_pair(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl not installed")
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(d / "key.pem"), "-out", str(d / "cert.pem"), "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True, timeout=60)
    server = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server.load_cert_chain(d / "cert.pem", d / "key.pem")
    return server, str(d / "cert.pem")


def test_https_direct_and_through_a_connect_tunnel(tls_pair):
    server_ctx, cafile = tls_pair

    async def main():
        origin, port, seen = await origin_server(server_ctx)
        async with Proxy(auth="u:p") as proxy:
            async with AsyncClient(verify=cafile) as direct:
                d = (await direct.get(f"https://localhost:{port}/direct")).content
            async with AsyncClient(proxy=f"http://u:p@127.0.0.1:{proxy.port}",
                                   verify=cafile) as c:
                r1 = await c.get(f"https://localhost:{port}/t1")
                r2 = await c.get(f"https://localhost:{port}/t2")
                heads = list(proxy.heads)
        origin.close()
        return d, r1.content, r2.content, heads, seen
    d, r1, r2, heads, seen = run(main())
    assert (d, r1, r2) == (b"origin:/direct", b"origin:/t1", b"origin:/t2")
    assert len(heads) == 1  # one tunnel, reused
    line, *fields = heads[0].split(b"\r\n")
    assert line.startswith(b"CONNECT localhost:") and line.endswith(b" HTTP/1.1")
    assert b"proxy-authorization: Basic " + base64.b64encode(b"u:p") in fields
    # the origin saw origin-form targets only, never the credentials
    assert all(b"proxy-authorization" not in h for h in seen)
    assert [h.split(b" ")[1] for h in seen] == [b"/direct", b"/t1", b"/t2"]


def test_connect_refused_is_a_proxy_error(tls_pair):
    async def main():
        async with Proxy(refuse_connect=True) as proxy:
            async with AsyncClient(proxy=proxy.url) as c:
                with pytest.raises(ProxyError, match="403"):
                    await c.get("https://localhost:9/")
    run(main())


def test_environment_proxies_and_no_proxy(monkeypatch):
    async def main(trust_env):
        origin, port, _ = await origin_server()
        async with Proxy() as proxy:
            monkeypatch.setenv("HTTP_PROXY", proxy.url)
            monkeypatch.setenv("NO_PROXY", "localhost")
            async with AsyncClient(trust_env=trust_env) as c:
                a = await c.get(f"http://127.0.0.1:{port}/via")
                b = await c.get(f"http://localhost:{port}/direct")
            origin.close()
            return a.content, b.content, [h.split(b"\r\n")[0] for h in proxy.heads]
    for var in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "REQUEST_METHOD"):
        monkeypatch.delenv(var, raising=False)
    a, b, lines = run(main(True))
    assert (a, b) == (b"origin:/via", b"origin:/direct")
    assert len(lines) == 1 and lines[0].startswith(b"GET http://127.0.0.1:")
    a, b, lines = run(main(False))
    assert (a, b, lines) == (b"origin:/via", b"origin:/direct", [])


def test_socks_proxy_is_refused_clearly():
    async def main():
        async with AsyncClient(proxy="socks5://127.0.0.1:1080") as c:
            with pytest.raises(UnsupportedProtocol, match="HTTP and HTTPS proxies"):
                await c.get("http://127.0.0.1:9/")
    run(main())


def test_tls_verification_default_custom_and_off(tls_pair):
    from velmora.client import ConnectError

    server_ctx, cafile = tls_pair

    async def main():
        origin, port, _ = await origin_server(server_ctx)
        url = f"https://localhost:{port}/v"
        async with AsyncClient() as c:  # system CAs: a self-signed certificate is refused
            with pytest.raises(ConnectError, match="TLS|certificate"):
                await c.get(url)
        custom = ssl.create_default_context(cafile=cafile)
        async with AsyncClient(verify=custom) as c:
            a = (await c.get(url)).content
        async with AsyncClient(verify=False) as c:
            b = (await c.get(url)).content
        origin.close()
        return a, b
    assert run(main()) == (b"origin:/v", b"origin:/v")


def test_httpx_transport_through_a_forward_proxy_and_tunnel(tls_pair):
    import httpx

    import velmora.client

    server_ctx, cafile = tls_pair

    async def main():
        plain, pport, _ = await origin_server()
        tls, tport, _ = await origin_server(server_ctx)
        async with Proxy(auth="u:p") as proxy:
            transport = velmora.client.AsyncTransport(
                proxy=f"http://u:p@127.0.0.1:{proxy.port}", verify=cafile)
            async with httpx.AsyncClient(transport=transport) as c:
                a = await c.get(f"http://127.0.0.1:{pport}/plain")
                b = await c.get(f"https://localhost:{tport}/secure")
            heads = [h.split(b"\r\n") for h in proxy.heads]
        plain.close()
        tls.close()
        return a.text, b.text, heads, pport, tport
    a, b, heads, pport, tport = run(main())
    assert (a, b) == ("origin:/plain", "origin:/secure")
    assert heads[0][0] == b"GET http://127.0.0.1:%d/plain HTTP/1.1" % pport
    assert heads[1][0] == b"CONNECT localhost:%d HTTP/1.1" % tport
    auth = b"proxy-authorization: Basic " + base64.b64encode(b"u:p")
    assert auth in heads[0] and auth in heads[1]
