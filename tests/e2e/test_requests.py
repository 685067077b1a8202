"""Requests that a plain client would not send: raw sockets, and browser-style headers."""

import socket

from harness import PORT, E2ETest, each, expand

LIMIT = 8192
FORBIDDEN = b'{"ok":false,"error":"forbidden"}'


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

    def test_SecondPiece_IsNeverRead(self):
        # The first receive holds "/set?f0=3": the fan gets 3 RPM, clamped to its minimum,
        # not the 3000 of the whole request.
        reply = self.raw(b"GET /set?f0=3", b"000 HTTP/1.1\r\n\r\n")
        self.assert_ok_reply(reply)
        self.assertEqual(self.fans()[0], (1, self.lo))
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

    def test_OverTheLimit_OnlyTheFirst8192BytesCount(self):
        head = b"GET /set?f0=3000 HTTP/1.1\r\nX-Pad: "
        # A request line within the limit: served from the first 8192 bytes.
        self.assert_ok_reply(self.raw(head + b"a" * 3 * LIMIT + b"\r\n\r\n"))
        self.assertEqual(self.fans()[0], (1, 3000))
        self.assert_ok_reply(self.curl("/auto"))
        # A two-byte character cut by the limit: the chunk is not UTF-8, so status and no call.
        reply = self.raw(padded_to_limit(head, "\u00e9\r\n\r\n".encode()))
        self.assertEqual(reply.json()["helper"], "tavrin-fan")
        self.assertEqual(self.fans()[0], (0, 0))
        self.assert_still_serving()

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
