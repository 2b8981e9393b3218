"""A small WebDriver client over HTTP (W3C protocol), standard library only."""

import json
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, url, capabilities, timeout=60):
        self.url = url.rstrip("/")
        value = self._call("POST", "/session", {"capabilities": capabilities}, timeout=timeout)
        self.id = value["sessionId"]

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read().decode() or "{}")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {e.code} {text}") from None
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=30):
        return self._call(method, f"/session/{self.id}{path}", body, timeout)

    def quit(self):
        try:
            self._call("DELETE", f"/session/{self.id}", timeout=10)
        except Exception:
            pass

    # --- Page ---------------------------------------------------------------

    def script(self, body, *args, timeout=30):
        return self.cmd("POST", "/execute/sync", {"script": body, "args": list(args)}, timeout)

    def async_script(self, body, *args, timeout=30):
        return self.cmd("POST", "/execute/async", {"script": body, "args": list(args)}, timeout)

    def find(self, css):
        value = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, next(iter(value.values())))

    def screenshot_png(self):
        import base64
        return base64.b64decode(self.cmd("GET", "/screenshot"))

    def wait_for(self, predicate_js, timeout=30, message=""):
        """Waits until the script `return (...)` gives a truthy value; gives it."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.script("return (" + predicate_js + ");")
            except WebDriverError as e:
                last = str(e)
                last = None
            if last:
                return last
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {message or predicate_js} (last: {last!r})")


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def click(self):
        self.session.cmd("POST", f"/element/{self.id}/click", {})

    def text(self):
        return self.session.cmd("GET", f"/element/{self.id}/text")
