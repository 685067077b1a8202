"""Requests that a plain client would not send: raw sockets, and browser-style headers."""

import socket

from harness import PORT, E2ETest, Reply, each, expand, read_until_closed

LIMIT = 8192
FORBIDDEN = b'{"ok":false,"error":"forbidden"}'
INCOMPLETE = b'{"ok":false,"error":"incomplete"}'


def padded_to_limit(head, tail):
    """head, filler up to byte LIMIT - 1, then tail: the receive limit falls after its first byte."""
    filler = LIMIT - 1 - len(head)
    return head + b"a" * filler + tail


class RawRequests(E2ETest):
    def setUp(self):
        super().setUp()
        self.start_vsmc()
        self.start_daemon()
        self.lo, _ = self.limits(0)

    def test_RequestInTwoPieces_IsRefusedWholeAndChangesNothing(self):
        # The one receive holds "/set?f0=3" without the end of its header: not 3 RPM, not
        # 3000, but the whole request refused. The rest is sent only once the refusal is in,
        # so that a slow daemon cannot find both pieces in its one receive.
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"GET /set?f0=3")
            self.assert_incomplete(Reply(read_until_closed(s)))
            try:
                s.sendall(b"000 HTTP/1.1\r\n\r\n")
            except OSError:
                pass  # closed by the daemon, as it may be by now
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
        self.assert_still_serving()

    def test_ClosedBeforeSending_StillBuildsTheStatusAndServesOn(self):
        reads = self.stats()["read"]
        self.raw(read=False)
        self.wait_until(lambda: self.stats()["read"] > reads, timeout=3)
        self.assert_still_serving()

    def test_InvalidUtf8_GetsTheStatusDocumentAndCallsNothing(self):
        for request in [b"GET /set?f0=3000 HTTP/1.1\r\nX-Junk: \xff\r\n\r\n",
                        b"GET /set?f0=3000 HTTP/1.1\r\n\r\n\xc3",
                        b"GET /set?f0=3000\xed\xa0\x80 HTTP/1.1\r\n\r\n"]:
            reply = self.raw(request)
            self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", request)
            self.assertEqual(reply.json()["helper"], "tavrin-fan", request)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
        self.assert_still_serving()

    def test_LongerThanOneReceive_GetsItsWhole400AndNoResetAndChangesNothing(self):
        head = b"GET /set?f0=3000 HTTP/1.1\r\nX-Pad: "
        for size in [9000, 20000, 100000]:
            tail = b"\r\nOrigin: http://evil.example\r\n\r\n"
            request = head + b"a" * (size - len(head) - len(tail)) + tail
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.sendall(request)
                self.assert_incomplete(Reply(read_until_closed(s)))
        # A two-byte character cut by the limit: refused before it is decoded.
        self.assert_incomplete(self.raw(padded_to_limit(head, "\u00e9\r\n\r\n".encode())))
        # The whole request within the limit still counts.
        self.assert_ok_reply(self.raw(head + b"a" * (LIMIT - len(head) - 4) + b"\r\n\r\n"))
        self.assertEqual(self.fans()[0], (1, 3000))
        self.assert_still_serving()

    def test_BrowserHeadersPastTheLimit_AreRefusedWithTheRequest(self):
        # A web page's long URL pushes its Origin, Host and Sec-Fetch-Site out of one receive.
        reply = self.curl("/set?all=1&pad=" + "a" * 9000,
                          headers=["Origin: http://evil.example", "Sec-Fetch-Site: cross-site",
                                   "Host: evil.example:53844"])
        self.assert_incomplete(reply)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def assert_incomplete(self, reply):
        self.assertEqual(reply.status_line, "HTTP/1.1 400 Bad Request", reply)
        self.assertEqual(reply.headers.get("content-type"), "application/json")
        self.assertEqual(reply.headers.get("content-length"), str(len(INCOMPLETE)))
        self.assertEqual(reply.headers.get("connection"), "close")
        self.assertEqual(reply.body, INCOMPLETE)

    def test_ManyClientsAtOnce_EachGetsItsOwnCompleteReply(self):
        socks = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(32)]
        try:
            for s in socks:
                s.sendall(b"GET /heartbeat HTTP/1.1\r\n\r\n")
            for s in socks:
                data = b""
                while True:
                    b = s.recv(4096)
                    if not b:
                        break
                    data += b
                self.assertTrue(data.endswith(b'\r\n\r\n{"ok":true}'), data)
        finally:
            for s in socks:
                s.close()
        self.assert_still_serving()


@expand
class BrowserRequests(E2ETest):
    @each({
        "ForeignOrigin_IsForbidden": dict(headers=["Origin: https://attacker.example"], ok=False),
        "ForeignHost_IsForbidden": dict(headers=["Host: fans.attacker.example:53844"], ok=False),
        "CrossSiteFetch_IsForbidden": dict(headers=["Sec-Fetch-Site: cross-site"], ok=False),
        "LowerCaseHeaderName_IsForbiddenToo": dict(headers=["origin: http://evil.test"], ok=False),
        "LoopbackOriginWithPort_IsServed": dict(headers=["Origin: http://localhost:8080"], ok=True),
        "LoopbackHost_IsServed": dict(headers=["Host: localhost"], ok=True),
        "SameOriginFetch_IsServed": dict(headers=["Sec-Fetch-Site: same-origin"], ok=True),
    })
    def decides(self, headers, ok):
        self.start_vsmc()
        self.start_daemon()
        writes = self.stats()["write"]
        reply = self.curl("/set?f0=2500", headers=headers)
        if ok:
            self.assert_ok_reply(reply)
            self.assertEqual(self.fans()[0], (1, 2500))
        else:
            self.assertEqual(reply.status_line, "HTTP/1.1 403 Forbidden", reply)
            self.assertEqual(reply.headers.get("content-type"), "application/json")
            self.assertEqual(reply.headers.get("content-length"), str(len(FORBIDDEN)))
            self.assertEqual(reply.headers.get("connection"), "close")
            self.assertEqual(reply.body, FORBIDDEN)
            self.assertEqual(self.stats()["write"], writes)
            status = self.curl("/status", headers=headers)
            self.assertEqual(status.body, FORBIDDEN, "a foreign page read the status")
        self.assert_still_serving()
