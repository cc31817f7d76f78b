#!/usr/bin/env python3
"""The statistics page in a real browser.

Headless Chromium loads the HTML page of a running stater whose process names carry markup,
reads the tables back cell by cell and shows that none of that markup ran. Python's json module
reads the JSON page field by field. Two probe pages, one on a loopback origin and one on a
foreign name mapped to 127.0.0.1, try to read the JSON page with fetch: only the loopback one
may, and the foreign name cannot reach the page itself either (DNS rebinding).

Usage: browser_test.py PATH_TO_stats_page_server
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARROW = " \u21a3 "
SCRIPT_NAME = "<script>window.__pwned=1</script>"
IMG_NAME = '<img src=x onerror="window.__pwned=2">'
HEADER = ["Process", "Network", "Duration", "Local Addr", "Remote Addr", "Upload Bytes",
          "Download Bytes", "Response Time", "Extra", "Outbound"]


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def find_program(names, setting):
    if os.environ.get(setting):
        return os.environ[setting]
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    fail("none of %s found on PATH (or set %s)" % (names, setting))


def start_probe_server(stats_port):
    """Serves /probe.html: a page that tries to read the JSON page cross-origin."""
    page = ("<html><body><script>window.result='pending';"
            "fetch('http://127.0.0.1:%d/stats/session/json')"
            ".then(r=>r.json()).then(j=>{window.result='read '+j.activeSessions.length})"
            ".catch(e=>{window.result='blocked'});</script></body></html>" % stats_port).encode()

    class Probe(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Probe)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def new_browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = find_program(["chromium", "chromium-browser"], "CHROMIUM")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1400,900",
                 # A foreign name for the loopback address, as a rebinding attacker's DNS gives.
                 "--host-resolver-rules=MAP evil.test 127.0.0.1"]:
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    service = Service(find_program(["chromedriver"], "CHROMEDRIVER"))
    return webdriver.Chrome(service=service, options=opts)


def table_rows(table):
    return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")] for tr in table.find_elements(By.TAG_NAME, "tr")]


def check_html(driver, port):
    driver.get("http://127.0.0.1:%d/stats/session/plain" % port)
    paragraphs = [p.text for p in driver.find_elements(By.TAG_NAME, "p")]
    check(paragraphs == ["Active sessions 2", "Recently completed sessions 1"], "paragraphs %r" % paragraphs)
    tables = driver.find_elements(By.TAG_NAME, "table")
    check(len(tables) == 2, "%d tables" % len(tables))
    active, completed = table_rows(tables[0]), table_rows(tables[1])
    check(len(active) == 3 and len(completed) == 2, "rows %d and %d" % (len(active), len(completed)))
    for rows in (active, completed):
        check(rows[0] == HEADER, "header %r" % rows[0])
        for r in rows[1:]:
            check(len(r) == 10, "row of %d cells: %r" % (len(r), r))

    web, dns = active[1], active[2]  # earliest start first
    check(web[0] == "terminal" + ARROW + "bash & co" + ARROW + SCRIPT_NAME, "process chain %r" % web[0])
    check(web[1] == "tcp", web[1])
    check(re.fullmatch(r"1m[5-9]s|1m[1-5][0-9]s", web[2]), "duration %r" % web[2])
    check(web[3:5] == ["10.0.0.2:40000", "example.com:443"], "addresses %r" % web[3:5])
    # 1,234,567 at the start, growing by 1,000 every 50 ms.
    check(re.fullmatch(r"\d{1,3}(,\d{3})+", web[5]) and int(web[5].replace(",", "")) >= 1234567,
          "grouped upload %r" % web[5])
    check(web[6] == "89", web[6])
    check(re.fullmatch(r"1m[45]s|1m4\.\d+s|1m5\.\d+s", web[7]), "response time %r" % web[7])
    check(web[8:] == ["", "direct"], "extra and outbound %r" % web[8:])
    check(dns[0] == IMG_NAME and dns[1] == "udp", "dns flow %r" % dns[:2])
    check(dns[7] == "0s", "response time before the first chunk %r" % dns[7])
    check(dns[8:] == ["TypeA:a&b.example", "dns-out"], "dns extra %r" % dns[8:])
    done = completed[1]
    # Its response time runs from the start three seconds back to its removal a moment later: a
    # loaded machine shows the moment (3.008s).
    check(done[:7] + done[8:] == ["sh" + ARROW + "curl", "tcp", "3s", "10.0.0.2:40002", "10.0.0.9:80", "5", "10", "",
                                  "block"] and re.fullmatch(r"3s|3\.0\d{0,2}s", done[7]), "completed row %r" % done)

    # The socket owner is highlighted; the names are text, not markup.
    spans = tables[0].find_elements(By.CSS_SELECTOR, "span.highlight")
    check([s.text for s in spans] == [SCRIPT_NAME, IMG_NAME], "highlights %r" % [s.text for s in spans])
    check(int(spans[0].value_of_css_property("font-weight")) >= 700, "highlight not bold")
    check(driver.execute_script("return typeof window.__pwned") == "undefined", "markup from a process name ran")
    check(driver.execute_script("return document.scripts.length + document.images.length") == 0,
          "markup from a process name became elements")

    # An active flow's counters and duration move on reload; the completed one's stay.
    driver.refresh()
    again = table_rows(driver.find_elements(By.TAG_NAME, "table")[0])[1]
    check(int(again[5].replace(",", "")) > int(web[5].replace(",", "")), "upload did not grow: %r" % again[5])
    if os.environ.get("STATS_SCREENSHOT"):
        driver.save_screenshot(os.environ["STATS_SCREENSHOT"])


def check_json(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/stats/session/json" % port, timeout=10) as r:
        check(r.headers["Content-Type"] == "application/json", r.headers["Content-Type"])
        check(r.headers["Access-Control-Allow-Headers"] == "*", "allow-headers")
        check(r.headers.get("Access-Control-Allow-Origin") is None, "no origin, yet allow-origin sent")
        raw = r.read().decode()
    check(raw.endswith("}\n"), "no final line feed")
    check("<" not in raw and ">" not in raw and "&" not in raw, "unescaped markup characters in JSON")
    page = json.loads(raw)
    check(list(page) == ["activeSessions", "completedSessions"], "top-level keys %r" % list(page))
    keys = ["uploadBytes", "downloadBytes", "processes", "network", "localAddr", "remoteAddr", "sessionStart",
            "sessionEnd", "extra", "outboundTag", "firstChunkDuration"]
    rfc3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")
    web, dns = page["activeSessions"]
    for s in page["activeSessions"] + page["completedSessions"]:
        check(list(s) == keys, "session keys %r" % list(s))
        check(rfc3339.fullmatch(s["sessionStart"]), "sessionStart %r" % s["sessionStart"])
    check(web["processes"] == [SCRIPT_NAME, "bash & co", "terminal"], "processes %r" % web["processes"])
    check(web["uploadBytes"] >= 1234567 and web["downloadBytes"] == 89, "counts %r" % web)
    check((web["network"], web["localAddr"], web["remoteAddr"]) == ("tcp", "10.0.0.2:40000", "example.com:443"),
          "addresses %r" % web)
    check(web["sessionEnd"] == "0001-01-01T00:00:00Z", "active sessionEnd %r" % web["sessionEnd"])
    check(re.fullmatch(r"1m[45](\.\d+)?s", web["firstChunkDuration"]), "firstChunkDuration %r" % web)
    check((web["extra"], web["outboundTag"]) == ("", "direct"), "web extra %r" % web)
    check(dns["processes"] == [IMG_NAME] and dns["extra"] == "TypeA:a&b.example", "dns %r" % dns)
    check(dns["firstChunkDuration"] == "" and dns["downloadBytes"] == 0, "dns before first chunk %r" % dns)
    (done,) = page["completedSessions"]
    check(done["processes"] == ["curl", "sh"] and done["outboundTag"] == "block", "completed %r" % done)
    check((done["uploadBytes"], done["downloadBytes"]) == (5, 10), "completed counts %r" % done)
    check(rfc3339.fullmatch(done["sessionEnd"]) and done["sessionEnd"] != "0001-01-01T00:00:00Z",
          "completed sessionEnd %r" % done["sessionEnd"])


def check_cross_origin(driver, port, probe_port):
    def probe(url):
        driver.get(url)
        WebDriverWait(driver, 10).until(lambda d: d.execute_script("return window.result") != "pending")
        return driver.execute_script("return window.result")

    got = probe("http://localhost:%d/probe.html" % probe_port)
    check(got == "read 2", "a loopback page could not read the JSON page: %r" % got)
    got = probe("http://evil.test:%d/probe.html" % probe_port)
    check(got == "blocked", "a foreign page read the JSON page: %r" % got)
    driver.get("http://evil.test:%d/stats/session/json" % port)
    body = driver.find_element(By.TAG_NAME, "body").text
    check(body.startswith("403"), "a rebound name reached the page: %r" % body[:80])


def main():
    if len(sys.argv) != 2:
        fail("usage: browser_test.py STATS_PAGE_SERVER")
    server = subprocess.Popen([sys.argv[1], "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    profile = tempfile.mkdtemp(prefix="corvane_stats_chromium_")
    driver = probe = None
    try:
        line = server.stdout.readline()
        check(line.startswith("port "), "server said %r" % line)
        port = int(line.split()[1])
        probe = start_probe_server(port)
        check_json(port)
        driver = new_browser(profile)
        driver.set_page_load_timeout(20)
        check_html(driver, port)
        check_cross_origin(driver, port, probe.server_address[1])
    finally:
        if driver:
            driver.quit()
        if probe:
            probe.shutdown()
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(profile, ignore_errors=True)
    print("stats page browser test: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
