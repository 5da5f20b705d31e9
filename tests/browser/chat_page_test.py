"""The chat page in a real browser: headless Chromium driven through
chromedriver, against a real chathub on free loopback ports. Two people in
two pages and one person at the terminal programs chat in one room both ways;
/msg, /join and the refusals the page makes itself; a text that looks like
HTML shows as text and runs nothing; the page loads with no Content Security
Policy violation; at a phone's width nothing scrolls sideways; and the server
restarted under the pages, which say so and reconnect. Screenshots of the
page in use are left in ARTIFACT_DIR.

    chat_page_test.py CHATHUB SENDER RECEIVER ARTIFACT_DIR

Exits 77 (skipped) where chromium, chromedriver or selenium is absent.
"""

import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIPPED = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Every wait is bounded: a page or a program that has not done what is
# awaited in this long has failed, on however busy a host.
WAIT_SECONDS = 30
# The reconnection back-off of the page grows to 15 s; two of its attempts
# fit in this.
RECONNECT_SECONDS = 60
# Attempts at starting the server on ports found free, which another
# program may take in between.
START_ATTEMPTS = 5

# The window of the screenshot that the README shows, and a phone's.
DESKTOP_SIZE = (900, 600)
PHONE_SIZE = (390, 760)

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


class Failure(Exception):
    pass


STARTED = time.monotonic()


def step(text):
    print("[%5.1f s] %s" % (time.monotonic() - STARTED, text), flush=True)


def check(condition, text):
    if not condition:
        raise Failure(text)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Server:
    """One chathub with its chat port and its web port on loopback."""

    def __init__(self, program, log_path):
        self.program = program
        self.log_path = log_path
        self.process = None
        self.port = None
        self.web_port = None

    def start(self):
        """Starts on free ports, the first time; on the same ports later."""
        fresh = self.port is None
        for _ in range(START_ATTEMPTS):
            if fresh:
                self.port, self.web_port = free_port(), free_port()
            if self.start_once():
                return
        raise Failure("chathub did not start; see " + self.log_path)

    def start_once(self):
        log = open(self.log_path, "a")
        self.process = subprocess.Popen(
            [self.program, "--listen", "127.0.0.1", "--web-port", str(self.web_port),
             "--web-listen", "127.0.0.1", str(self.port)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                return False
            if accepts(self.port) and accepts(self.web_port):
                return True
            time.sleep(0.05)
        self.stop()
        return False

    def stop(self):
        if self.process is None:
            return
        process, self.process = self.process, None
        process.terminate()
        try:
            process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def url(self):
        return "http://127.0.0.1:%d/" % self.web_port


class LineReader:
    """The lines a program writes, gathered by a thread as they come."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self.pump, args=(stream,), daemon=True)
        self.thread.start()

    def pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def until(self, wanted):
        """The lines up to and including wanted; fails at the end or in time."""
        seen = []
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(0.0, left))
            except queue.Empty:
                line = None
            if line is None:
                raise Failure("no line %r; got %r" % (wanted, seen))
            seen.append(line)
            if line == wanted:
                return seen


class Terminal:
    """One person at the terminal programs: a receiver in a room and a
    sender that has joined it, both fed and read through pipes."""

    def __init__(self, sender, receiver, port, name, room):
        self.receiver = subprocess.Popen(
            [receiver, "127.0.0.1", str(port), name, room],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.shown = LineReader(self.receiver.stdout)
        self.sender = subprocess.Popen(
            [sender, "127.0.0.1", str(port), name],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            text=True)
        self.say("/join " + room)

    def say(self, line):
        self.sender.stdin.write(line + "\n")
        self.sender.stdin.flush()

    def stop(self):
        for process in (self.sender, self.receiver):
            if process.poll() is None:
                process.terminate()
            try:
                process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def wait_until_terminal_hears(port, terminal, room):
    """Returns once the terminal's receiver is in room: a probe says lines
    there until one comes out of it."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as probe:
        replies = probe.makefile("r", encoding="utf-8", newline="\n")

        def request(line):
            probe.sendall((line + "\n").encode())
            return replies.readline().rstrip("\n")

        check(request("slogin:probe").startswith("ok:"), "the probe could not log in")
        check(request("join:" + room).startswith("ok:"), "the probe could not join")
        for attempt in range(WAIT_SECONDS * 10):
            request("sendall:probe %d" % attempt)
            try:
                line = terminal.shown.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            check(line is not None, "the terminal receiver ended")
            check(line.startswith("probe: probe"), "the terminal receiver showed %r" % line)
            who = request("who:")
            request("quit:bye")
            return who.startswith("ok:")
    raise Failure("the terminal receiver never showed the probe's lines")


class Page:
    """One person's browser: a headless Chromium of its own, with an empty
    profile, showing the chat page."""

    def __init__(self, profile_root, name):
        self.name = name
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync"):
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix=name, dir=profile_root))
        options.add_argument("--window-size=%d,%d" % DESKTOP_SIZE)
        # The browser's own sandbox cannot start as root; anyone else keeps it.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # The driver is on loopback: reached directly, whatever proxy the
        # environment names.
        options.ignore_local_proxy_environment_variables()
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                                       options=options)
        self.driver.set_page_load_timeout(WAIT_SECONDS)
        self.console = []

    def wait(self, condition, what, seconds=WAIT_SECONDS):
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.1).until(
                lambda driver: condition())
        except TimeoutException:
            raise Failure("%s's page: %s; the log shows %r" % (self.name, what, self.lines()))

    def focused_id(self):
        return self.driver.switch_to.active_element.get_attribute("id")

    def fill_in(self, url, name, room):
        """Fills in the join form and presses Join with the keyboard alone,
        from the field that has the focus when the page has loaded."""
        self.driver.get(url)
        self.wait(lambda: self.focused_id() == "name", "the Name field has no focus")
        field = self.driver.switch_to.active_element
        check(field.accessible_name == "Name", "the first field is labelled %r" % field.accessible_name)
        field.send_keys(name, Keys.TAB)
        field = self.driver.switch_to.active_element
        check(field.accessible_name == "Room", "the second field is labelled %r" % field.accessible_name)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(room, Keys.TAB)
        button = self.driver.switch_to.active_element
        check(button.accessible_name == "Join", "the focus went from Room to %r" % button.accessible_name)
        button.send_keys(Keys.ENTER)

    def join(self, url, room):
        self.fill_in(url, self.name, room)
        self.wait(lambda: self.focused_id() == "message", "the Message field has no focus after joining")
        field = self.driver.switch_to.active_element
        check(field.accessible_name == "Message", "the message field is labelled %r" % field.accessible_name)
        log = self.driver.find_element(By.ID, "log")
        check(log.get_attribute("role") == "log", "the lines are not in a role=log element")
        check(log.get_attribute("aria-live") == "polite", "the log is not a live region")

    def type(self, text):
        """Types a line into the Message field and presses Enter."""
        field = self.driver.find_element(By.ID, "message")
        field.send_keys(text, Keys.ENTER)

    def field_text(self):
        return self.driver.find_element(By.ID, "message").get_property("value")

    def clear_field(self):
        self.driver.find_element(By.ID, "message").clear()

    def lines(self):
        """The log's lines without their times: "name: text" and notices."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#log li'),"
            " li => li.textContent.replace(/^\\d\\d:\\d\\d /, ''));")

    def wait_line(self, line):
        self.wait(lambda: line in self.lines(), "no line %r" % line)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def members(self):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#members li'), li => li.textContent);")

    def drain_console(self):
        self.console += self.driver.get_log("browser")
        return self.console

    def quit(self):
        self.driver.quit()


def csp_violations(pages):
    return [(page.name, entry["message"]) for page in pages for entry in page.drain_console()
            if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]]


def check_headers(url):
    """The page's own answer carries the policy that the violation check is about."""
    # Straight to the server, whatever proxy the environment names.
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(url, timeout=WAIT_SECONDS) as answer:
        policy = answer.headers.get("Content-Security-Policy", "")
    check("script-src 'self'" in policy and "unsafe-inline" not in policy,
          "the page's Content-Security-Policy is %r" % policy)


def run(chathub, sender, receiver, artifacts):
    os.makedirs(artifacts, exist_ok=True)
    profile_root = tempfile.mkdtemp(prefix="chat-page-test-")
    server = Server(chathub, os.path.join(artifacts, "chathub.log"))
    pages = []
    terminal = None
    try:
        server.start()
        check_headers(server.url())

        step("carol at the terminal, alice and bob in pages, all in lobby")
        terminal = Terminal(sender, receiver, server.port, "carol", "lobby")
        has_who = wait_until_terminal_hears(server.port, terminal, "lobby")
        alice = Page(profile_root, "alice")
        pages.append(alice)
        bob = Page(profile_root, "bob")
        pages.append(bob)
        for name, room, said in (("al ice", "lobby", "did not receive valid login message"),
                                 ("alice", "bad-room", "invalid room name"),
                                 ("a" * 250, "lobby", "User name too long"),
                                 ("", "lobby", "Enter a name.")):
            alice.fill_in(server.url(), name, room)
            alice.wait(lambda: alice.text("join-error") == said,
                       "joining as %r in %r: the form says %r" % (name, room, alice.text("join-error")))
        alice.join(server.url(), "lobby")
        bob.join(server.url(), "lobby")

        step("chat in one room, both ways")
        alice.type("hello from alice")
        alice.wait_line("alice: hello from alice")  # own line, as sent
        bob.wait_line("alice: hello from alice")
        terminal.shown.until("alice: hello from alice")
        terminal.say("hi from carol")
        alice.wait_line("carol: hi from carol")
        bob.wait_line("carol: hi from carol")
        bob.type("hi both")
        alice.wait_line("bob: hi both")
        terminal.shown.until("bob: hi both")

        step("a text that looks like HTML shows as text")
        markup = "<img src=x onerror=alert(1)>"
        bob.type(markup)
        alice.wait_line("bob: " + markup)
        terminal.shown.until("bob: " + markup)
        for page in (alice, bob):
            check(page.driver.execute_script("return document.querySelectorAll('#log *').length")
                  == page.driver.execute_script(
                      "return document.querySelectorAll('#log li, #log time, #log span').length"),
                  "%s's log holds an element the page never makes" % page.name)

        step("/msg, and what the page refuses before sending")
        alice.type("/msg bob just for bob")
        bob.wait_line("alice: just for bob")
        alice.type("/msg bob meet at 10:30")
        alice.wait_line("A private text cannot hold a colon")
        check(alice.field_text() == "/msg bob meet at 10:30", "the refused line left the field")
        alice.clear_field()
        alice.type("x" * 300)
        alice.wait_line("Message too long")
        check(alice.field_text() == "x" * 300, "the refused long line left the field")
        alice.clear_field()
        alice.type("after the private line")
        bob.wait_line("alice: after the private line")
        heard = terminal.shown.until("alice: after the private line")
        check("alice: just for bob" not in heard, "carol got the private line: %r" % heard)
        check("alice: meet at 10:30" not in bob.lines(), "the refused private line was sent")

        if has_who:
            step("the member list")
            alice.wait(lambda: sorted(alice.members()) == ["alice", "bob", "carol"],
                       "the members are %r" % alice.members())
        else:
            step("the member list: not checked, this server has no who")

        step("screenshots of the page in use")
        alice.driver.save_screenshot(os.path.join(artifacts, "chat-page.png"))
        bob.driver.set_window_size(*PHONE_SIZE)
        bob.wait(lambda: bob.driver.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
            "the page scrolls sideways at a phone's width")
        check(bob.driver.find_element(By.ID, "message").is_displayed(),
              "the Message field is not shown at a phone's width")
        bob.driver.save_screenshot(os.path.join(artifacts, "chat-page-phone.png"))

        step("/join moves the page to another room")
        alice.type("/join bad-room")
        alice.wait_line("invalid room name")
        check(alice.text("room-title") == "Room lobby", "a refused join moved the page")
        alice.type("/join games")
        alice.wait_line("joined room games")
        check(alice.text("room-title") == "Room games", "the title shows %r" % alice.text("room-title"))
        bob.type("still in lobby")
        terminal.shown.until("bob: still in lobby")
        bob.type("/join games")
        bob.wait_line("joined room games")
        bob.type("in games too")
        alice.wait_line("bob: in games too")
        check("bob: still in lobby" not in alice.lines(), "alice got a line of the room she left")
        alice.type("alice in games")
        bob.wait_line("alice: alice in games")

        check(alice.driver.execute_script("return document.querySelectorAll('img').length") == 0,
              "an img element was made")
        for page in pages:
            try:
                page.driver.switch_to.alert
                raise Failure("%s's page opened an alert" % page.name)
            except NoAlertPresentException:
                pass

        step("the server restarted under the pages")
        terminal.stop()
        server.stop()
        for page in pages:
            page.wait_line("The connection to the server was lost.")
            page.wait(lambda: "Reconnecting" in page.text("status"), "the status does not say so")
        alice.type("while away")
        alice.wait_line("Not connected: the line was not sent.")
        check(alice.field_text() == "while away", "the line typed while away left the field")
        alice.clear_field()
        server.start()
        for page in pages:
            page.wait(lambda: "Connected again." in page.lines(), "no reconnection", RECONNECT_SECONDS)
            check("Connected again" in page.text("status"), "the status says %r" % page.text("status"))
        alice.type("back again")
        bob.wait_line("alice: back again")

        violations = csp_violations(pages)
        check(not violations, "Content Security Policy violations: %r" % violations)
    finally:
        for page in pages:
            page.quit()
        if terminal is not None:
            terminal.stop()
        server.stop()
        shutil.rmtree(profile_root, ignore_errors=True)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            print("skipped: %s is not installed" % path)
            return SKIPPED
    if webdriver is None:
        print("skipped: python3-selenium is not installed")
        return SKIPPED
    try:
        run(*sys.argv[1:])
    except Failure as failure:
        print("FAILED:", failure, file=sys.stderr)
        return 1
    print("passed; screenshots in", sys.argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main())
