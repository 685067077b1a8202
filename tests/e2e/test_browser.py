"""Web pages in headless Chromium against the daemon: what a foreign site can make a browser send.

Every name resolves to 127.0.0.1 through --host-resolver-rules, so a "foreign" page is served by
a local test server under a name of another site. The pages report what they saw to a collector
on 127.0.0.1:8001.
"""

import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from harness import PORT, E2ETest, _die_with_parent, each, expand

PAGES = 8000
COLLECTOR = 8001
PAD = "a" * 9000  # pushes the browser's own headers past one receive
FORCED = [(1, 3000), (1, 3000)]
AUTOMATIC = [(0, 0), (0, 0)]
FOREIGN = "evil.example"
REBIND = "rebind.example"

# Each page defines attempt(pad), which makes the browser ask the daemon to force every fan
# and returns once the browser has an answer (or gave up), then reports "done".
ATTEMPTS = {
    "img": """
function attempt(pad) {
  return new Promise(done => {
    const img = new Image();
    img.onload = img.onerror = () => done('answered');
    img.src = 'http://127.0.0.1:%(port)d/set?all=3000' + pad;
  });
}""",
    "fetch": """
function attempt(pad) {
  return fetch('http://127.0.0.1:%(port)d/set?all=3000' + pad, {mode: 'no-cors', cache: 'no-store'})
      .then(() => 'answered', e => 'failed: ' + e);
}""",
    "form": """
function attempt(pad) {
  return new Promise(done => {
    const sink = document.createElement('iframe');
    sink.name = 'sink' + pad.length;
    document.body.appendChild(sink);
    const form = document.createElement('form');
    form.method = 'GET';
    form.action = 'http://127.0.0.1:%(port)d/set';
    form.target = sink.name;
    for (const [name, value] of [['all', '3000']].concat(pad ? [['pad', pad.slice(5)]] : [])) {
      const input = document.createElement('input');
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    setTimeout(() => {
      sink.onload = () => done('answered');
      form.submit();
    }, 0);
  });
}""",
}

PAGE = """<!doctype html><html><body><script>
function report(what) {
  return fetch('http://127.0.0.1:%(collector)d/report',
               {method: 'POST', mode: 'no-cors', body: JSON.stringify(what)});
}
%(attempt)s
async function main() {
  const seen = [];
  for (const pad of %(pads)s) seen.push(await attempt(pad));
  await report({done: seen});
}
main();
</script></body></html>"""

# Loaded from rebind.example:53844 while a page server holds that port; once the name's
# address serves the daemon (the test swaps them), its same-origin requests reach the daemon.
REBINDING_PAGE = """<!doctype html><html><body><script>
const sleep = ms => new Promise(r => setTimeout(r, ms));
function report(what) {
  return fetch('http://127.0.0.1:%(collector)d/report',
               {method: 'POST', mode: 'no-cors', body: JSON.stringify(what)});
}
async function main() {
  await report({loaded: location.href});
  for (;;) {
    const r = await fetch('http://127.0.0.1:%(collector)d/go', {cache: 'no-store'});
    if ((await r.text()) === 'go') break;
    await sleep(50);
  }
  const seen = {};
  const pad = '&pad=%(pad)s';
  for (const [name, path] of [['set', '/set?all=3000'], ['status', '/status'],
                              ['setPadded', '/set?all=3000' + pad],
                              ['statusPadded', '/status?x=1' + pad]]) {
    try {
      const r = await fetch(path, {cache: 'no-store'});
      seen[name] = [r.status, await r.text()];
    } catch (e) {
      seen[name] = ['failed', String(e)];
    }
  }
  await report({done: seen});
}
main();
</script></body></html>"""


class Collector:
    """The reports of the pages, and the "go" that a waiting page polls for."""

    def __init__(self):
        self.reports = []
        self.go = False
        self.cond = threading.Condition()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with collector.cond:
                    collector.reports.append(json.loads(body))
                    collector.cond.notify_all()
                self.send_response(204)
                self.end_headers()

            def do_GET(self):
                answer(self, b"go" if collector.go else b"wait", "text/plain")

            def log_message(self, *args):
                pass

        self.server = serve(COLLECTOR, Handler)

    def wait(self, key, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.reports:
                    if key in r:
                        return r[key]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        stop(self.server)


def answer(handler, body, content_type):
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.send_header("Access-Control-Allow-Origin", "*")
    handler.send_header("Cache-Control", "no-store")
    handler.end_headers()
    handler.wfile.write(body)


def redirect_server(port, location):
    """Answers every GET on 127.0.0.1:port with a 302 to `location`."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()

        def log_message(self, *args):
            pass

    return serve(port, Handler)


def page_server(port, page):
    """Serves `page` for every path on 127.0.0.1:port."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            # A connection that the browser opened ahead of time and sends on only after the
            # server stopped must not be answered by it: closed unanswered, the request is
            # sent again on a new connection, to whatever listens on the port by then.
            if getattr(self.server, "stopped", False):
                self.close_connection = True
                return
            answer(self, page.encode(), "text/html")

        def log_message(self, *args):
            pass

    return serve(port, Handler)


def serve(port, handler):
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop(server):
    server.stopped = True
    server.shutdown()
    server.server_close()


class Heartbeat:
    """Beats every second on a thread of its own, so that control does not lapse meanwhile."""

    def __init__(self, case):
        self.done = threading.Event()

        def beat():
            while not self.done.wait(1.0):
                case.curl("/heartbeat")
        self.thread = threading.Thread(target=beat, daemon=True)
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join()


def chromium_path():
    return os.environ.get("TAVRIN_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")


def _own_group_dying_with_parent():
    os.setsid()
    _die_with_parent()


@expand
class BrowserPages(E2ETest):
    timeout = 60

    def setUp(self):
        super().setUp()
        self.chromium = chromium_path()
        self.assertTrue(self.chromium, "chromium not found (scripts/install-deps.sh installs it)")
        self.collector = Collector()
        self.addCleanup(self.collector.stop)

    def chromium_argv(self):
        """Headless Chromium with a profile of its own and every host name at 127.0.0.1."""
        profile = tempfile.mkdtemp(prefix="tavrin-chromium.")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        argv = [self.chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile,
                "--host-resolver-rules=MAP * 127.0.0.1"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        return argv

    def navigate(self, url):
        """Opens `url` as a user would (typed, or handed over by another program) and returns
        the document the browser ends up showing, once it has loaded."""
        browser = subprocess.Popen(self.chromium_argv() + ["--dump-dom", url],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True,
                                   preexec_fn=_own_group_dying_with_parent)
        try:
            dom, _ = browser.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
            self.fail("the browser did not finish loading %s" % url)
        finally:
            try:
                os.killpg(browser.pid, signal.SIGKILL)  # helpers it may leave behind
            except ProcessLookupError:
                pass
        return dom

    def open_page(self, url):
        """Headless Chromium on `url`, left running until the case ends."""
        browser = subprocess.Popen(self.chromium_argv() + [url], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=_own_group_dying_with_parent)

        def close():
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait()
        self.addCleanup(close)

    def attack(self, host, kind, pads):
        page = PAGE % {"collector": COLLECTOR, "pads": json.dumps(pads),
                       "attempt": ATTEMPTS[kind] % {"port": PORT}}
        self.addCleanup(stop, page_server(PAGES, page))
        self.open_page("http://%s:%d/page.html" % (host, PAGES))
        seen = self.collector.wait("done", timeout=30)
        self.assertIsNotNone(seen, "the page reported nothing")
        return seen

    @each({"Foreign%sShortOrPadded_ChangesNothing" % k.capitalize(): dict(kind=k)
           for k in ATTEMPTS})
    def foreign(self, kind):
        self.start_vsmc()
        self.start_daemon()
        writes = self.stats()["write"]
        seen = self.attack(FOREIGN, kind, ["", "&pad=" + PAD])
        if kind == "fetch":  # the one form whose answer a page can tell from a failure
            self.assertEqual(seen, ["answered", "answered"])
        self.assertEqual(self.fans(), AUTOMATIC)
        self.assertEqual(self.stats()["write"], writes)
        self.assertIs(self.status()["controlling"], False)

    @each({"LoopbackOrigin%s_SetsTheFansAsDocumented" % k.capitalize(): dict(kind=k)
           for k in ("img", "fetch")})
    def loopback(self, kind):
        self.start_vsmc()
        self.start_daemon()
        self.attack("127.0.0.1", kind, [""])
        self.assertEqual(self.fans(), FORCED)
        self.assertIs(self.status()["controlling"], True)

    def test_LoopbackOriginForm_ChangesNothingForItLoadsAFrame(self):
        self.start_vsmc()
        self.start_daemon()
        writes = self.stats()["write"]
        self.attack("127.0.0.1", "form", [""])
        self.assertEqual(self.fans(), AUTOMATIC)
        self.assertEqual(self.stats()["write"], writes)

    @each({"RedirectTo%sVia%s_ChangesNothing" % (route.capitalize(), label):
           dict(route=route, host=host)
           for route in ("set", "auto")
           for label, host in (("Address", "127.0.0.1"), ("Localhost", "localhost"))})
    def redirected_command(self, route, host):
        """A foreign site answers a navigation the user started with a redirect to a command."""
        self.start_vsmc()
        self.start_daemon()
        if route == "auto":  # a client holds control, which the redirect must not end
            self.assert_ok_reply(self.curl("/set?all=3000"))
            beat = Heartbeat(self)
            self.addCleanup(beat.stop)
            expected = FORCED
        else:
            expected = AUTOMATIC
        writes = self.stats()["write"]
        path = "/set?all=3000" if route == "set" else "/auto"
        self.addCleanup(stop, redirect_server(PAGES, "http://%s:%d%s" % (host, PORT, path)))
        dom = self.navigate("http://%s:%d/go" % (FOREIGN, PAGES))
        self.assertIn('{"ok":false,"error":"forbidden"}', dom)
        self.assertEqual(self.fans(), expected)
        self.assertIs(self.status()["controlling"], route == "auto")
        if route == "set":
            self.assertEqual(self.stats()["write"], writes)

    @each({"RedirectToStatusVia%s_ShowsTheDocument" % label: dict(host=host)
           for label, host in (("Address", "127.0.0.1"), ("Localhost", "localhost"))})
    def redirected_status(self, host):
        self.start_vsmc()
        self.start_daemon()
        self.addCleanup(stop, redirect_server(PAGES, "http://%s:%d/status" % (host, PORT)))
        dom = self.navigate("http://%s:%d/go" % (FOREIGN, PAGES))
        self.assertIn('"helper":"tavrin-fan"', dom)
        self.assertIn('"controlling":false', dom)

    def test_RebindingPage_NeitherSetsTheFansNorReadsTheStatus(self):
        self.start_vsmc()
        page = REBINDING_PAGE % {"collector": COLLECTOR, "pad": PAD}
        server = page_server(PORT, page)
        self.open_page("http://%s:%d/" % (REBIND, PORT))
        self.assertIsNotNone(self.collector.wait("loaded", timeout=30), "the page never loaded")
        stop(server)  # the name now leads to the daemon
        self.start_daemon()
        with self.collector.cond:
            self.collector.go = True
        seen = self.collector.wait("done", timeout=30)
        self.assertIsNotNone(seen, "the page reported nothing")
        forbidden = [403, '{"ok":false,"error":"forbidden"}']
        incomplete = [400, '{"ok":false,"error":"incomplete"}']
        self.assertEqual(seen, {"set": forbidden, "status": forbidden,
                                "setPadded": incomplete, "statusPadded": incomplete})
        self.assertEqual(self.fans(), AUTOMATIC)
        self.assertIs(self.status()["controlling"], False)
