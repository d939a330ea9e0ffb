"""ProxyMatcher and ProxyIntercept: proxy strings, credentials, the bypass list, environment."""

import base64
import ipaddress
import json
import os
import subprocess
import sys
import urllib.parse

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmora import _velmora as v

PM = v.ProxyMatcher


def basic(user_pass: str) -> str:
    return "Basic " + base64.b64encode(user_pass.encode()).decode()


# ---- proxy strings ----------------------------------------------------------------------------

# proxy string, expected uri (None: unusable), basic_auth, raw_auth
PROXY_CASES = [
    ("proxy:3128", "http://proxy:3128/", None, None),
    ("http://proxy:3128", "http://proxy:3128/", None, None),
    ("HTTP://Proxy:3128/some/path?q=1#f", "http://Proxy:3128/", None, None),
    ("https://proxy", "https://proxy/", None, None),
    ("http://[::1]:8080", "http://[::1]:8080/", None, None),
    ("socks5://proxy:1080", "socks5://proxy:1080/", None, None),
    ("socks5h://proxy:1080", "socks5h://proxy:1080/", None, None),
    ("socks4://proxy:1080", "socks4://proxy:1080/", None, None),
    ("socks4a://proxy:1080", "socks4a://proxy:1080/", None, None),
    ("SOCKS5://proxy:1080", None, None, None),  # SOCKS schemes are compared exactly
    ("ftp://proxy:21", None, None, None),
    ("/just/a/path", None, None, None),
    ("*", None, None, None),
    ("http://pro xy", None, None, None),
    ("http://u%20x:p@proxy:3128", "http://proxy:3128/", basic("u x:p"), None),
    ("socks5://u%20x:p@proxy:1080", "socks5://proxy:1080/", None, ("u x", "p")),
    ("http://u@proxy", "http://proxy/", basic("u:"), None),
    ("socks5://u@proxy", "socks5://proxy/", None, ("u", "")),
    ("https://u:@proxy", "https://proxy/", basic("u:"), None),
    ("http://:pw@proxy", "http://proxy/", basic(":pw"), None),
    ("http://u:p:q@proxy", "http://proxy/", basic("u:p:q"), None),
    ("http://%E2%82%AC:%FF%41@proxy", "http://proxy/", basic("\u20ac:\ufffdA"), None),
    ("socks5://%zz:%4@proxy", "socks5://proxy/", None, ("%zz", "%4")),
    # An "@" inside the password stays in the password and out of the proxy URI.
    ("http://user:p@ss@proxy:8080", "http://proxy:8080/", basic("user:p@ss"), None),
]


@pytest.mark.parametrize("text, uri, basic_auth, raw_auth", PROXY_CASES)
def test_proxy_string(text, uri, basic_auth, raw_auth):
    m = PM.from_parts(http=text, https=text)
    for url in ("http://dest/", "https://dest/"):
        got = m.intercept(url)
        if uri is None:
            assert got is None
            continue
        assert got.uri == uri
        assert got.basic_auth() == basic_auth
        assert got.raw_auth() == raw_auth
        assert repr(got) == f'ProxyIntercept(uri="{uri}")'


@given(st.binary(max_size=20), st.binary(max_size=20))
def test_credentials_decode_like_python(user, password):
    quoted = urllib.parse.quote_from_bytes(user, safe="") + ":" + urllib.parse.quote_from_bytes(
        password, safe=""
    )
    u, p = user.decode("utf-8", "replace"), password.decode("utf-8", "replace")
    socks = PM.from_parts(all=f"socks5://{quoted}@h:1").intercept("http://x/")
    assert socks.raw_auth() == (u, p)
    http = PM.from_parts(all=f"http://{quoted}@h:1").intercept("http://x/")
    expected = base64.b64encode(f"{u}:{p}".encode()).decode()
    assert http.basic_auth() == "Basic " + expected


@pytest.mark.parametrize(
    "kwargs, http, https",
    [
        ({"all": "p:1"}, "http://p:1/", "http://p:1/"),
        ({"http": "p:1"}, "http://p:1/", None),
        ({"https": "p:1"}, None, "http://p:1/"),
        ({"all": "a:1", "http": "h:1"}, "http://h:1/", "http://a:1/"),
        ({"all": "a:1", "http": "ftp://h:1"}, "http://a:1/", "http://a:1/"),  # unusable: falls back
        ({"all": "a:1", "https": ""}, "http://a:1/", "http://a:1/"),
        ({"all": None, "http": None}, None, None),
        ({}, None, None),
    ],
)
def test_scheme_selection(kwargs, http, https):
    m = PM.from_parts(**kwargs)
    for url, expected in (("http://d/", http), ("HTTP://d/", http), ("https://d:8443/x", https)):
        got = m.intercept(url)
        assert (got.uri if got else None) == expected


@pytest.mark.parametrize(
    "url",
    ["ws://d/", "wss://d/", "ftp://d/", "d:80", "/path", "*", "", "http://", "http://[]/",
     "http://a b/"],
)
def test_intercept_none_without_host_or_known_scheme(url):
    m = PM.from_parts(all="p:1")
    assert m.intercept(url) is None


# ---- bypass list --------------------------------------------------------------------------------

BYPASS = "example,.internal, 10.0.0.0/8 ,::1"


@pytest.mark.parametrize(
    "no, host, bypassed",
    [
        (BYPASS, "example", True),
        (BYPASS, "EXAMPLE", True),
        (BYPASS, "a.example", True),
        (BYPASS, "internal", True),
        (BYPASS, "x.internal", True),
        (BYPASS, "X.Y.INTERNAL", True),
        (BYPASS, "10.1.2.3", True),
        (BYPASS, "[::1]", True),
        (BYPASS, "myexample", False),
        (BYPASS, "example.com", False),
        (BYPASS, "xinternal", False),
        (BYPASS, "11.0.0.1", False),
        (BYPASS, "[::2]", False),
        ("*", "anything.at.all", True),
        ("*", "10.0.0.1", False),  # IP hosts match IP entries only
        ("*", "[::1]", False),
        ("10.0.0.1", "10.0.0.1", True),
        ("10.0.0.1", "10.0.0.2", False),
        ("10.1.2.3/8", "10.200.0.1", True),  # bits past the prefix are ignored
        ("10.0.0.0/33", "10.0.0.1", False),  # not a network, not an address: a name
        ("10.0.0.0/32", "10.0.0.0", True),
        ("0.0.0.0/0", "255.255.255.255", True),
        ("0.0.0.0/0", "[::1]", False),  # address families never mix
        ("::/0", "[2001:db8::1]", True),
        ("::/0", "1.2.3.4", False),
        ("2001:db8::/32", "[2001:DB8:0:0::7]", True),
        ("2001:db8::/33", "[2001:db8:8000::1]", False),
        ("::ffff:10.0.0.1", "[::ffff:a00:1]", True),  # embedded IPv4 is the same address
        ("::ffff:10.0.0.1", "10.0.0.1", False),
        ("010.0.0.1", "10.0.0.1", False),  # leading zeros: not an IPv4 address
        ("010.0.0.1", "010.0.0.1", True),  # ...so it is matched as a name
        ("fe80::1%eth0", "[fe80::1]", False),  # zone ids are not part of an address
        ("[::1]", "[::1]", False),  # brackets are not part of an address
        (" , ,\t", "example", False),
        ("\texample\n", "EXAMPLE", True),
        ("example.", "example", False),
        ("ample", "example", False),
    ],
)
def test_bypass(no, host, bypassed):
    m = PM.from_parts(all="p:1", no=no)
    got = m.intercept(f"http://{host}/")
    assert (got is None) is bypassed
    if not bypassed:
        assert got.uri == "http://p:1/"


def address_forms(addr):
    """Textual variants of one address, valid and invalid, for the address grammar."""
    text = str(addr)
    forms = {text, text.upper()}
    if addr.version == 4:
        octets = text.split(".")
        forms.add(".".join("0" + o for o in octets))  # leading zeros
        forms.add(text + ".")
        forms.add(".".join(octets[:3]))
        forms.add(text.replace(".", ".."))
        forms.add("+" + text)
    else:
        forms.add(addr.exploded)
        forms.add(addr.exploded.replace(":", "::", 1))
        forms.add(text + "%1")
        forms.add(":" + addr.exploded)
        forms.add(addr.exploded + ":")
        forms.add(addr.exploded[:-4] + "00000")
        groups = addr.exploded.split(":")
        tail = bytes.fromhex("".join(groups[6:]))
        forms.add(":".join(groups[:6]) + ":" + ".".join(str(b) for b in tail))
        forms.add(":".join(groups[:6]) + ":" + ".".join("0" + str(b) for b in tail))
    return sorted(forms)


def python_parse(text):
    if "%" in text:
        return None  # zone ids: not part of the address grammar here
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


@settings(max_examples=300)
@given(st.one_of(st.integers(0, 2**32 - 1).map(ipaddress.IPv4Address),
                 st.integers(0, 2**128 - 1).map(ipaddress.IPv6Address),
                 st.sampled_from([ipaddress.ip_address(a) for a in
                                  ("::", "::1", "1::", "::ffff:1.2.3.4", "1:0:0:1::",
                                   "0.0.0.0", "255.255.255.255")])))
def test_address_grammar_agrees_with_ipaddress(addr):
    host = f"[{addr}]" if addr.version == 6 else str(addr)
    for form in address_forms(addr):
        m = PM.from_parts(all="p:1", no=form)
        bypassed = m.intercept(f"http://{host}/") is None
        assert bypassed == (python_parse(form) == addr), form


@settings(max_examples=200)
@given(st.integers(0, 2**32 - 1), st.integers(0, 32), st.integers(0, 2**32 - 1))
def test_ipv4_network_membership(base, prefix, probe):
    net = ipaddress.IPv4Network((base, prefix), strict=False)
    m = PM.from_parts(all="p:1", no=f"{ipaddress.IPv4Address(base)}/{prefix}")
    bypassed = m.intercept(f"http://{ipaddress.IPv4Address(probe)}/") is None
    assert bypassed == (ipaddress.IPv4Address(probe) in net)


@settings(max_examples=200)
@given(st.integers(0, 2**128 - 1), st.integers(0, 128), st.integers(0, 2**128 - 1),
       st.integers(0, 128))
def test_ipv6_network_membership(base, prefix, probe, keep):
    net = ipaddress.IPv6Network((base, prefix), strict=False)
    # Probes near the base exercise the prefix boundary.
    near = (base >> keep << keep) | (probe & ((1 << keep) - 1)) if keep < 128 else probe
    for p in (probe, near):
        addr = ipaddress.IPv6Address(p)
        m = PM.from_parts(all="p:1", no=f"{ipaddress.IPv6Address(base)}/{prefix}")
        assert (m.intercept(f"http://[{addr}]/") is None) == (addr in net)


# ---- robustness ----------------------------------------------------------------------------------


@settings(max_examples=500)
@given(st.text(), st.text(max_size=40))
def test_intercept_never_raises(url, no):
    m = PM.from_parts(all="p:1", no=no)
    got = m.intercept(url)
    assert got is None or got.uri == "http://p:1/"


@settings(max_examples=300)
@given(st.text(max_size=60))
def test_from_parts_never_raises_for_strings(text):
    m = PM.from_parts(all=text, http=text, https=text, no=text)
    for url in ("http://h/", "https://h/"):
        got = m.intercept(url)
        if got is not None:
            assert got.uri.endswith("/")
            assert got.basic_auth() is None or got.basic_auth().startswith("Basic ")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: PM.from_parts(all=1), TypeError),
        (lambda: PM.from_parts(no=b"x"), TypeError),
        (lambda: PM.from_parts("p:1"), TypeError),  # keyword-only
        (lambda: PM.from_parts(proxy="p:1"), TypeError),
        (lambda: PM.from_env(1), TypeError),
        (lambda: PM.from_parts().intercept(b"http://x/"), TypeError),
        (lambda: PM.from_parts().intercept(None), TypeError),
        (lambda: PM(), TypeError),
        (lambda: v.ProxyIntercept(), TypeError),
    ],
)
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_surrogates_count_as_unusable():
    m = PM.from_parts(all="p:1", http="\ud800:1", no="\udcff")
    assert m.intercept("http://h/").uri == "http://p:1/"
    assert m.intercept("http://\ud800/") is None


def test_classes_are_final():
    for cls in (v.ProxyMatcher, v.ProxyIntercept):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    got = PM.from_parts(all="p:1").intercept("http://h/")
    with pytest.raises(AttributeError):
        got.uri = "x"


# ---- environment ----------------------------------------------------------------------------------

PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD")
CHILD = """
import json, sys
from velmora import _velmora as v
m = v.ProxyMatcher.from_env()
out = {}
for url in sys.argv[1:]:
    got = m.intercept(url)
    out[url] = got.uri if got else None
print(json.dumps(out))
"""


def from_env_in_child(env, urls):
    """Runs from_env in a fresh interpreter whose proxy variables are exactly `env`."""
    base = {k: val for k, val in os.environ.items()
            if k.upper() not in PROXY_VARS and not k.upper().endswith("_PROXY")}
    base = {k.encode(): val.encode() for k, val in base.items()}
    for k, val in env.items():
        base[k.encode()] = val if isinstance(val, bytes) else val.encode()
    proc = subprocess.run([sys.executable, "-c", CHILD, *urls], env=base, capture_output=True,
                          check=True)
    return json.loads(proc.stdout)


URLS = ["http://h/", "https://h/", "http://skip.me/"]


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, [None, None, None]),
        ({"HTTP_PROXY": "hp:1"}, ["http://hp:1/", None, "http://hp:1/"]),
        ({"http_proxy": "lp:1"}, ["http://lp:1/", None, "http://lp:1/"]),
        ({"HTTP_PROXY": "up:1", "http_proxy": "lp:1"}, ["http://up:1/", None, "http://up:1/"]),
        # An upper-case variable that is set but empty still wins, and counts as unset.
        ({"HTTP_PROXY": "", "http_proxy": "lp:1"}, [None, None, None]),
        ({"HTTP_PROXY": "", "http_proxy": "lp:1", "ALL_PROXY": "ap:1"},
         ["http://ap:1/", "http://ap:1/", "http://ap:1/"]),
        # A value that is not UTF-8 is passed over.
        ({"HTTP_PROXY": b"\xff:1", "http_proxy": "lp:1"}, ["http://lp:1/", None, "http://lp:1/"]),
        ({"all_proxy": "ap:1", "HTTPS_PROXY": "sp:1", "no_proxy": ".me"},
         ["http://ap:1/", "http://sp:1/", None]),
        ({"ALL_PROXY": "ap:1", "NO_PROXY": "", "no_proxy": "skip.me"},
         ["http://ap:1/", "http://ap:1/", "http://ap:1/"]),
        ({"ALL_PROXY": "ap:1", "NO_PROXY": b"\xfe", "no_proxy": "skip.me"},
         ["http://ap:1/", "http://ap:1/", None]),
        # CGI: the environment is not trusted for proxies at all.
        ({"REQUEST_METHOD": "GET", "HTTP_PROXY": "hp:1", "ALL_PROXY": "ap:1"}, [None, None, None]),
        ({"REQUEST_METHOD": "", "https_proxy": "sp:1"}, [None, None, None]),
    ],
)
def test_from_env(env, expected):
    assert from_env_in_child(env, URLS) == dict(zip(URLS, expected))


def test_from_env_reads_the_current_environment(monkeypatch):
    for name in list(os.environ):
        if name.upper() in PROXY_VARS or name.upper().endswith("_PROXY"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HTTPS_PROXY", "socks5://u:p@sp:1080")
    got = PM.from_env().intercept("https://h/")
    assert got.uri == "socks5://sp:1080/" and got.raw_auth() == ("u", "p")
    monkeypatch.setenv("REQUEST_METHOD", "POST")
    assert PM.from_env().intercept("https://h/") is None
