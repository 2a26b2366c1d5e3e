#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the cases the unit
tests use. Run it again after changing a case; the files are committed."""
import base64
import hashlib
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def control(piece=0, fail_after=None):
    """The control byte most targets start with (see fuzz_support.h)."""
    if fail_after is None:
        return bytes([piece & 0x0F])
    return bytes([0x80 | (piece & 0x0F), fail_after])


AUTH = base64.b64encode(b"admin:secret").decode()

REQUESTS = [
    "GET / HTTP/1.0\r\n\r\n",
    "GET / HTTP/0.9\r\n\r\n",
    "get //index.html?a=1 HTTP/1.1\r\n\r\n",
    "HEAD / HTTP/1.0\r\n\r\n",
    "HEAD /enlogo.gif HTTP/1.0\r\n\r\n",
    "GET /entail.gif HTTP/1.0\r\n\r\n",
    "GET /missing.html HTTP/1.0\r\n\r\n",
    "GET /INDEX.CGI HTTP/1.0\r\n\r\n",
    "GET /index.html",
    "GET index.html HTTP/1.0",
    "GET ?a=1 HTTP/1.0",
    "PUT /wheel.cgi HTTP/1.0",
    "",
    "GET \t /wheel.cgi \t HTTP/0.9 trailing words",
    "GET /wheel.cgi?state=1&ball=2&sys=x&play=%41&loop HTTP/1.0\r\n\r\n",
    "GET /Wheel.cgi?state= HTTP/1.0\r\n\r\n",
    "HEAD /threads.cgi HTTP/1.0\r\n\r\n",
    "GET /threads.cgi HTTP/1.0\r\n\r\n",
    "GET /timers.cgi HTTP/1.0\r\n\r\n",
    "GET /sockets.cgi HTTP/1.0\r\n\r\n",
    "GET /form.cgi?a=1&b=%3Cx%3E&c HTTP/1.0\r\nCookie: c\r\nUser-Agent: u\r\n\r\n",
    "POST /form.cgi HTTP/1.0\r\nContent-Length: 7\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2",
    "POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1",
    "POST /form.cgi?x=1 HTTP/1.0\r\nContent-Length: -5\r\n\r\n",
    "GET /cgi-bin/form.cgi HTTP/1.0\r\n\r\n",
    "GET /cgi-bin/wheel.cgi HTTP/1.0\r\nAuthorization: Basic " + AUTH + "\r\n\r\n",
    "GET /cgi-bin/x.html HTTP/1.0\r\nAuthorization: Basic  =" + AUTH + "=\r\n\r\n",
    "GET /cgi-bin/x.html HTTP/1.0\r\nAuthorization: basic " + AUTH + "\r\n\r\n",
    "GET /a.cgi/x HTTP/1.0\r\n\r\n",
    "GET /%2e%2e/etc/passwd HTTP/1.0\r\n\r\n",
    "GET /..\\..\\index.html HTTP/1.0\r\n\r\n",
    "GET /probe.cgi HTTP/1.0\r\nCookie:\r\nUser-Agent: \t\r\nContent-Length: x\r\n\r\n",
    "GET / HTTP/1.0\r\nCookie: a\r\nCookie: b\r\nContent-Length: 1\r\ncontent-length: 2\r\n"
    "Cookie : x\r\n leading blank\r\n\r\n",
    "GET /" + "a" * 300 + " HTTP/1.0\r\n\r\n",
    "GET /" + "b" * 245 + " HTTP/1.0\r\nUser-Agent: late\r\n\r\n",
    "GET / HTTP/1.0\r\nUser-Agent: " + "u" * 260 + "\r\n\r\n",
    "GET / HTTP/1.0\r\nCookie: c\r\nUser-Agent: cut",
    # Lines around the line buffer's length: the rest of a long line is
    # dropped, so it neither ends the head nor reads as a header.
    "GET /cgi-bin/x.html HTTP/1.0\r\nCookie: " + "c" * 246 + "\r\nAuthorization: Basic " + AUTH
    + "\r\n\r\n",
    "GET /cgi-bin/x.html HTTP/1.0\r\nUser-Agent: " + "u" * 243 + "Authorization: Basic " + AUTH
    + "\r\n\r\n",
    "GET /cgi-bin/x.html HTTP/1.0" + " " * 232 + "Authorization: Basic " + AUTH + "\r\n\r\n",
]

# Served from the memory device (control bit 6): include and active pages.
MEMORY_REQUESTS = [
    "GET / HTTP/1.0\r\n\r\n",
    "GET /page.asp HTTP/1.0\r\n\r\n",
    "HEAD /index.shtml HTTP/1.0\r\n\r\n",
    "GET /dir HTTP/1.0\r\n\r\n",
    "GET /loop.shtml HTTP/1.0\r\n\r\n",
    "GET /short.txt HTTP/1.0\r\n\r\n",
    "GET /cgi-bin HTTP/1.0\r\n\r\n",
    "GET /%63gi-bin?x HTTP/1.0\r\nAuthorization: Basic " + AUTH + "\r\n\r\n",
]

PATHS = ["", "/", "/index.html", "/a/../b", "/../x", "/./x", "/a..b", "/a./b", "/dir/",
         "//a//b", "/.hidden", "/a\\b", "/\\..\\x", "/a%00b", "/a%zz", "/a%4", "/a%",
         "/a%%41", "/%41%62", "/%2e%2e/etc", "/a%2F%2fb", "/a%5cb", "/a%5C..%5Cb", "/a+b",
         "a/b", "index.html"]

BASE64 = ["", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm 9v\r\nYm\tFy", "=Zm=9v=", "Zm9\x01v\x7f",
          "-_Zm9v.", "Zm9vY", "====", AUTH]

QUERIES = ["a=1&b=2", "a&b=", "", "a=1&b=2&", "&&", "a==b", "x%3Dy=1", "a+b=c%20d", "q=%26",
           "a=%4g&b=%zz&c=%", "state=1&ball=2", "a b/c.txt", "a+b=c&d", "\x80\xff~_-."]

ASP_PAGES = ["<%sys_version%>", "<%sys_version>", "a<b", "<<%x%>", "<% sys_ip_addr %>",
             "<%sys_mac_addr%>", "<%sys_ip_mask%>|<%sys_gateway%>", "<%my_sys_version%>",
             "<%sys_ip_address%>", "<%sys_gateway sys_version%>", "<%", "<%usr_date%>",
             "<%usr_time%>", "<%" + "x" * 64 + ">", "x" * 255 + "<%sys_version%>",
             "x" * 255 + "<", "end<"]

SSI_PAGES = [
    "<!-- x -->", "<!--#include virtual=\"/a.txt\"-->", "<!--#include virtual=\"/a.txt\" ",
    "<!--\r\n\t #INCLUDE  FILE = \"MEM:a.txt\" -->", "<!--#includevirtual=\"/a.txt\"-->",
    "<!--#include virtual=\"index.html\"-->", "<!--#include virtual=\"\"-->",
    "<!--#include virtual=/a.txt-->", "<!--#include virtual=\"/none\"-->",
    "<!--#include file=\"a.txt\"-->", "<!--#include file=\"UROM:index.html\"-->",
    "<!--#echo var=\"x\"-->", "<!--#include virtual-->", "<!---->", "<!-->",
    "<!--#exec cgi=\"/cgi-bin/form.cgi?state=1&x=a%2520b\"-->|",
    "<!--#exec cgi=\"/cgi-bin/wheel.cgi?state=1\"-->", "<!--#exec cgi=\"/wheel.cgi\"-->",
    "<!--#include virtual=\"/b.asp\"-->:<!--#include file=\"MEM:b.asp\"-->",
    "<!--#include virtual=\"/page.shtml\"-->", "<!--#include virtual=\"/other.shtml\"-->",
    "<!--#include virtual=\"/dir\"--><!--#include virtual=\"/dir/\"-->",
    "<!--#include file=\"MEM:short.txt\"-->",
    "x" * 300 + "<!--#include virtual=\"/a.txt\"-->" + "y" * 300,
    "x" * 450 + "<!-- plain -->" + "y" * 100,
    "<!--" + "z" * 600 + "-->tail",
    "p" * 1500,
]


def telegram(kind, xid=0x12345678, version=0x10, length=44, name=b"newname-longer16"):
    body = struct.pack("<IBB", xid, kind, version) + bytes([2, 0, 0, 0, 0, 9])
    body += bytes([10, 0, 0, 5]) + bytes([255, 0, 0, 0]) + bytes([10, 0, 0, 1])
    body += bytes([10, 0, 0, 5]) + name.ljust(16, b"\0")[:16]
    body = body.ljust(length, b"\0")[:length]
    return bytes([len(body) - 1]) + body


DISCOVERY = [
    b"\0" + telegram(0, length=36),
    b"\0" + telegram(0, length=35),
    b"\0" + telegram(0, length=128),
    b"\0" + telegram(2) + telegram(2) + telegram(0, length=36),
    b"\1" + telegram(2),
    b"\0" + telegram(2, version=0x0F),
    b"\0" + telegram(2, xid=0x12345679),
    b"\0" + telegram(0, length=36) + telegram(2, length=36),
    b"\0" + telegram(1, length=36) + telegram(7, length=36),
]


def romgen_files(*files):
    out = b""
    for name, data in files:
        out += bytes([len(name)]) + name + struct.pack("<H", len(data)) + data
    return out


ROMGEN = [
    romgen_files((b"index.html", b"<html>\r\n</html>\r\n"), (b"enlogo.gif", b"GIF89a\0\1"),
                 (b"entail.gif", b"")),
    romgen_files((b"dir/index.html", b"x"), (b"a?b\"c\\d", b"y"), (b"\x01\xff", b"")),
    romgen_files((b".hidden", b""), (b"a..b", b""), (b"x.cgi", b""), (b"a//b", b""),
                 (b"b%41", b"z"), (b"a b", b"q")),
    romgen_files((b"z" * 240, b"long"), (b"y" * 241, b"")),
]


def write(target, cases):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for case in cases:
        data = case if isinstance(case, bytes) else case.encode("latin-1")
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("fuzz_request",
          [control() + r.encode("latin-1") for r in REQUESTS]
          + [control(piece=3) + r.encode("latin-1") for r in REQUESTS[:6]]
          + [bytes([0x40]) + r.encode("latin-1") for r in MEMORY_REQUESTS]
          + [control(fail_after=n) + REQUESTS[20].encode() for n in (0, 1, 2, 3, 5)])
    write("fuzz_path", PATHS)
    write("fuzz_base64", [b"\0" + t.encode("latin-1") for t in BASE64]
          + [b"\1admin:secret", b"\3user:pass\x80\xff"])
    write("fuzz_params", [bytes([mode]) + q.encode("latin-1") for q in QUERIES for mode in (0, 1, 2)]
          + [b"\x82\x01a=1&b=2"])
    posts = [(0, 7, b"a=1&b=2"), (0, 0, b""), (0, 5, b"a="), (0, -1, b"a=1"), (2, 3, b"b=2"),
             (1, 3, b"a=1"), (4, 3, b"a=1")]
    write("fuzz_post", [control(piece=2) + bytes([flags]) + struct.pack("<i", length) + body
                        for flags, length, body in posts]
          + [control(fail_after=0) + b"\0" + struct.pack("<i", 3) + b"a=1"])
    write("fuzz_asp", [control() + bytes([mode]) + p.encode("latin-1")
                       for p in ASP_PAGES for mode in (0, 3)]
          + [control(fail_after=1) + b"\0<%sys_version%>"])
    write("fuzz_ssi", [control() + bytes([mode]) + p.encode("latin-1")
                       for p in SSI_PAGES for mode in (0,)]
          + [control() + bytes([mode]) + SSI_PAGES[-4].encode() for mode in (1, 2, 3)]
          + [control(fail_after=n) + b"\0" + SSI_PAGES[15].encode() for n in (1, 3, 6)])
    write("fuzz_discovery", DISCOVERY)
    write("fuzz_romgen", ROMGEN)


if __name__ == "__main__":
    main()
