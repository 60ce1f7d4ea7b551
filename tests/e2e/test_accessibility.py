"""The start page and the demo device page for people who use a keyboard or
a screen reader: axe-core (pinned in axe/, brought by scripts/axe) checks
them in both languages and both palettes, and the main tasks are done with
real key presses alone."""

import json
import os
import sys
import time
import unittest

import harness
from test_start_page import DEV1, DEV2, StartPageFixture, events

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "axe",
                   "node_modules", "axe-core", "axe.min.js")

ITALIAN = {"LANG": "it_IT.UTF-8", "LANGUAGE": "it"}
ENGLISH = {"LANG": "en_US.UTF-8"}
# Fails the test; the rest are printed.
BLOCKING = ("serious", "critical")

# A device the page remembers but cannot reach: its card is greyed and its
# state in red words.
REMEMBERED = "gone0001.zuv.example"


def axe_violations(page):
    """axe-core's violations on the page as it is now: [(rule id, impact,
    [selector, ...]), ...]."""
    if not page.evaluate("typeof axe === 'object'"):
        with open(AXE) as f:
            page.evaluate(f.read() + "\n;true")
    return page.evaluate(
        "axe.run(document, {resultTypes: ['violations']}).then((r) => "
        "r.violations.map((v) => [v.id, v.impact, "
        "v.nodes.map((n) => n.target.join(' '))]))")


class AccessibilityTest(StartPageFixture):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(AXE):
            raise AssertionError(f"{AXE} is missing: run scripts/axe")
        super().setUpClass()

    def check(self, page, where):
        found = axe_violations(page)
        for rule, impact, targets in found:
            print(f"  axe {where}: {rule} ({impact}): {', '.join(targets)}",
                  file=sys.stderr)
        blocking = [v for v in found if v[1] in BLOCKING]
        self.assertEqual(blocking, [], where)

    def test_the_checker_finds_a_planted_fault(self):
        """Guards the checks below against passing on nothing: axe is in
        the page and reports what a page gets wrong."""
        _, page = self.start_app(env=ENGLISH)
        self.packages_read(page)
        page.evaluate(
            "document.querySelector('main').insertAdjacentHTML('beforeend',"
            " '<p style=\"color:#aaa;background:#fff\">faint</p>"
            "<input id=\"unnamed\" type=\"text\">')")
        found = {(rule, impact) for rule, impact, _ in axe_violations(page)}
        self.assertLessEqual({("color-contrast", "serious"),
                              ("label", "critical")}, found)

    def test_no_serious_violation_in_either_language_or_palette(self):
        for language, env in (("it", ITALIAN), ("en", ENGLISH)):
            for scheme in ("light", "dark"):
                with self.subTest(language=language, scheme=scheme):
                    self.check_every_state(language, env, scheme)

    def check_every_state(self, language, env, scheme):
        where = f"{language}/{scheme}"
        _, address1, _ = self.start_device(DEV1)
        _, address2, _ = self.start_device(DEV2, firmware="2.05")
        wid, page = self.start_app(devices=(address1, address2), env=env,
                                   args=["--color-scheme=" + scheme])
        self.assertEqual(page.evaluate(
            "matchMedia('(prefers-color-scheme: dark)').matches"),
            scheme == "dark")
        try:
            self.check_states(where, wid, page)
        finally:
            # The next language's window must not open under this one.
            self.app.kill()

    def check_states(self, where, wid, page):
        page.evaluate(
            "(() => { localStorage.setItem('varno.devices', JSON.stringify("
            "{%s: {lastSeen: Date.now() - 86400000}})); location.reload(); "
            "})()" % json.dumps(REMEMBERED))
        self.packages_read(page)
        page.wait_for("document.querySelectorAll('#device-list .card')"
                      ".length === 3 && /1\\.00/.test(document.querySelector("
                      "%s).innerText)" % json.dumps(self.card(DEV1)),
                      what="three cards, the first read")
        # Everything folded away is opened, so that it is checked too.
        page.evaluate("document.querySelectorAll('details').forEach("
                      "(d) => { d.open = true; })")
        self.check(page, where + " devices and packages")

        self.click(page, wid, "#update-button")
        page.wait_for("!document.getElementById('run').hidden && "
                      "document.getElementById('run-bar').value > 0",
                      what="a run under way")
        self.check(page, where + " run")
        page.wait_for("!document.getElementById('run-summary').hidden",
                      timeout=60, what="the run's end")
        self.click(page, wid, self.row("FW_2_00") + " button")
        page.wait_for("document.getElementById('confirm-remove').open",
                      what="the question before removing")
        self.check(page, where + " remove question")
        harness.xdotool(self.xvfb, "key", "Escape")

        device_wid, device = self.open_device_page(
            lambda: self.click(page, wid, self.card(DEV1) + " button"))
        # An error showing: a value out of range.
        self.click(device, device_wid, "#new-setpoint")
        harness.xdotool(self.xvfb, "type", "--delay", "50", "99")
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for("document.getElementById('setpoint-result')"
                        ".classList.contains('error')", what="the error")
        self.check(device, where + " device page")
        self.shot("device_page_" + where.replace("/", "_"), device_wid)
        device.close()

    def test_keyboard_alone_does_the_main_tasks(self):
        """In Italian: search, open a device, set it, run an update and
        remove a package, with Tab, Return and typed keys only; the focus
        shows at every stop and moves in the page's order."""
        _, address, log = self.start_device(DEV1)
        wid, page = self.start_app(devices=(address,), env=ITALIAN)
        self.packages_read(page)
        page.wait_for("/Demo thermostat/.test(document.querySelector(%s)"
                      ".innerText)" % json.dumps(self.card(DEV1)),
                      what="the card")
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(wid))

        def tab_to(debugger, target, what, key="Tab", limit=40):
            """Tab (or `key`) until `target` (a script expression) holds,
            checking that each stop shows its focus and follows the one
            before in the page's order (backwards with Shift)."""
            step = -1 if key.startswith("shift") else 1
            order = -step * 10**9
            for _ in range(limit):
                harness.xdotool(self.xvfb, "key", key)
                stop = debugger.evaluate(
                    "(() => { const e = document.activeElement; return ["
                    "[...document.querySelectorAll('*')].indexOf(e), "
                    "getComputedStyle(e).outlineStyle, e.id || e.tagName]; "
                    "})()")
                self.assertNotEqual(stop[1], "none",
                                    f"no visible focus on {stop[2]}")
                self.assertGreater(stop[0] * step, order * step,
                                   f"{key} jumped to {stop[2]}")
                order = stop[0]
                if debugger.evaluate(target):
                    return
            self.fail("Tab never reached " + what)

        # Search again.
        searched = page.evaluate("lastSearch")
        tab_to(page, "document.activeElement.id === 'search-button'",
               "the search button")
        harness.xdotool(self.xvfb, "key", "Return")
        page.wait_for("lastSearch > %d" % searched, what="a new search")

        # Open the device and set it.
        tab_to(page, "document.activeElement.getAttribute('aria-label') === "
               "%s" % json.dumps("Apri " + DEV1), "the Open button")
        device_wid, device = self.open_device_page(
            lambda: harness.xdotool(self.xvfb, "key", "Return"))
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(device_wid))
        tab_to(device, "document.activeElement.id === 'new-setpoint'",
               "the setpoint box")
        harness.xdotool(self.xvfb, "type", "--delay", "50", "21,5")
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for("document.getElementById('setpoint-result').innerText"
                        " === 'Salvato: la temperatura impostata ora è "
                        "21,5 °C.'", what="21,5 saved")
        self.assertIn(215, [e["request"].get("setpoint") for e in events(log)
                            if e.get("query") == "set_setpoint.json"])

        # Back on the start page: an update run.
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(wid))
        tab_to(page, "document.activeElement.id === 'update-button'",
               "the update button")
        harness.xdotool(self.xvfb, "key", "Return")
        page.wait_for("!document.getElementById('run-summary').hidden",
                      timeout=90, what="the run's end")
        self.assertEqual(page.text("#run-summary"),
                         "Aggiornamento terminato: installati 3, non "
                         "riusciti 0, saltati 0.")

        # Remove a package, back up the table from the update button: the
        # question comes with the safe answer focused; Tab, then Return
        # removes.
        tab_to(page, "document.activeElement.getAttribute('aria-label') === "
               "'Rimuovi FW_2_00'", "the Remove button of FW_2_00",
               key="shift+Tab")
        harness.xdotool(self.xvfb, "key", "Return")
        page.wait_for("document.getElementById('confirm-remove').open && "
                      "document.activeElement.id === 'confirm-cancel'",
                      what="the question, Keep focused")
        harness.xdotool(self.xvfb, "key", "Tab")
        self.assertEqual(page.evaluate("document.activeElement.id"),
                         "confirm-ok")
        harness.xdotool(self.xvfb, "key", "Return")
        page.wait_for("document.getElementById('run-summary').innerText === "
                      "'Il pacchetto FW_2_00 è stato rimosso.'",
                      what="removed")
        deadline = time.monotonic() + 10
        while os.path.exists(os.path.join(self.data, "FW_2_00")):
            self.assertLess(time.monotonic(), deadline, "FW_2_00 stays")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
