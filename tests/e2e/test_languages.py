"""The start page and the demo device page in English and Italian, picked
from the locale the program is started in (as a desktop session sets it),
against simulated thermostats and the local update server."""

import json
import os
import re
import sys
import unittest

import harness
from test_start_page import DEV1, StartPageFixture

FAILURE_REASONS = os.path.join(harness.ROOT, "packages", "failure_reason.cc")

# LANGUAGE alone is enough: the program reads it itself, with no locale
# generated on the system.
ITALIAN = {"LANGUAGE": "it"}
ENGLISH = {"LANG": "en_US.UTF-8"}

# A remembered device last seen on 5 March at 14:03 (local time): its card
# shows the day and the time the language's way.
REMEMBERED = "gone0001.zuv.example"
LAST_SEEN_JS = "new Date(2024, 2, 5, 14, 3).getTime()"

# What each language shows: (selector, text) pairs, then patterns.
LANGUAGES = [
    ("it", ITALIAN, {
        "#devices-title": "Dispositivi",
        "#packages-title": "Pagine dei dispositivi (pacchetti)",
        "#search-button": "Cerca di nuovo",
        "#check-button": "Cerca aggiornamenti",
        "#update-button": "Installa o aggiorna i selezionati",
        "#about-title": "Informazioni",
    }, {
        "#packages-status": r"^3 pacchetti installati\. "
                            r"3 aggiornamenti disponibili\.$",
        "#devices-status": r"^1 dispositivo risponde \(ultima ricerca alle "
                           r"\d\d:\d\d\)\.$",
        "card": r"non risponde \(visto l'ultima volta 5 mar, 14:03\)",
    }, {
        "#now-title": "Adesso",
        "#setpoint": "20,5 °C",
        "typed": "22,5",
        "saved": "Salvato: la temperatura impostata ora è 22,5 °C.",
        "title": "demo00000001 – Termostato dimostrativo",
    }),
    ("en", ENGLISH, {
        "#devices-title": "Devices",
        "#packages-title": "Device pages (packages)",
        "#search-button": "Search again",
        "#check-button": "Check for updates",
        "#update-button": "Install or update marked",
        "#about-title": "About",
    }, {
        "#packages-status": r"^3 packages are installed\. "
                            r"3 updates available\.$",
        "#devices-status": r"^1 device answers \(last search "
                           r"\d\d:\d\d\)\.$",
        "card": r"not answering \(last seen Mar 5, 14:03\)",
    }, {
        "#now-title": "Now",
        "#setpoint": "20.5 °C",
        "typed": "22.5",
        "saved": "Saved: the setpoint is now 22.5 °C.",
        "title": "demo00000001 – Demo thermostat",
    }),
]

# The host's failure reasons ({code, text, values}) and what the page makes
# of them: translated by code with the values filled in, the host's words
# where the code is new or a value the message needs is missing.
HOST_WORDS = "the host's own words"
REASONS = [
    ({"code": "cut-off", "values": {"received": 1500000,
                                    "expected": 20000000}},
     {"en": "the download was cut off after 1.5 MB of 20.0 MB",
      "it": "il download si è interrotto dopo 1,5 MB di 20,0 MB"}),
    ({"code": "cut-off", "values": {"received": 4000, "expected": None}},
     {"en": "the download was cut off after 4 kB",
      "it": "il download si è interrotto dopo 4 kB"}),
    ({"code": "cut-off"}, {"en": HOST_WORDS, "it": HOST_WORDS}),
    ({"code": "http-status", "values": {"status": 404}},
     {"en": "the server answered with HTTP status 404",
      "it": "il server ha risposto con lo stato HTTP 404"}),
    ({"code": "damaged-entry", "values": {"entry": 12345}},
     {"en": "entry 12,345 of the archive could not be unpacked",
      "it": "impossibile estrarre la voce 12.345 dell'archivio"}),
    # Technical detail stays as the host gave it.
    ({"code": "tls", "values": {"detail": "SSL certificate problem"}},
     {"en": "the secure connection failed (SSL certificate problem)",
      "it": "la connessione sicura non è riuscita (SSL certificate "
            "problem)"}),
    ({"code": "write-failed", "values": {"detail": ""}},
     {"en": HOST_WORDS, "it": HOST_WORDS}),
    ({"code": "signature-invalid", "values": {}},
     {"en": HOST_WORDS, "it": HOST_WORDS}),
    ({"code": "disk-full"}, {"en": "the disk is full",
                             "it": "il disco è pieno"}),
    ({"code": "a-code-from-a-newer-host", "values": {"detail": "x"}},
     {"en": HOST_WORDS, "it": HOST_WORDS}),
]

# navigator.languages -> the page's language.
PICKS = [
    (["it-IT", "en-US"], "it"),
    (["en-GB", "it"], "en"),
    (["de-DE", "fr", "it-CH"], "it"),
    (["IT"], "it"),
    (["de", "fr"], "en"),
    ([], "en"),
]

# count -> the Italian form; a million is "many" in Italian, which the
# tables leave to "other".
ITALIAN_COUNTS = [
    (1, "1 aggiornamento disponibile."),
    (0, "0 aggiornamenti disponibili."),
    (2, "2 aggiornamenti disponibili."),
    (1000000, "1.000.000 aggiornamenti disponibili."),
]


def reason_codes():
    """Every reason code the host's updater can give, from its source."""
    with open(FAILURE_REASONS) as f:
        source = f.read()
    # A code opens a reason; the values' names come later in it.
    return sorted(set(re.findall(
        r'(?:return \{|WithCurlText\()\s*"([a-z][a-z-]+)",', source)))


class LanguagesTest(StartPageFixture):
    def remember_a_gone_device(self, page):
        page.evaluate(
            "(() => { const s = JSON.parse(localStorage.getItem("
            "'varno.devices') || '{}'); s[%s] = {lastSeen: %s}; "
            "localStorage.setItem('varno.devices', JSON.stringify(s)); "
            "location.reload(); })()"
            % (json.dumps(REMEMBERED), LAST_SEEN_JS))
        page.wait_for("document.readyState === 'complete' && "
                      "document.querySelector(%s) !== null"
                      % json.dumps(self.card(REMEMBERED)),
                      what="the remembered device")

    def test_the_locale_picks_the_pages_language(self):
        for language, env, fixed, patterns, device_texts in LANGUAGES:
            with self.subTest(language):
                # A thermostat of its own: each starts at 20.5 °C.
                _, address, _ = self.start_device(DEV1)
                wid, page = self.start_app(devices=(address,), env=env)
                try:
                    self.check_language(language, wid, page, fixed,
                                        patterns, device_texts)
                finally:
                    # The next language's window must not open under
                    # this one.
                    self.app.kill()

    def check_language(self, language, wid, page, fixed, patterns,
                       device_texts):
        self.assertEqual(page.evaluate("navigator.languages[0]"),
                         language, "the locale did not reach the "
                         "engine")
        self.remember_a_gone_device(page)
        self.packages_read(page)
        page.wait_for("/\\d\\d:\\d\\d/.test(document.getElementById("
                      "'devices-status').innerText)",
                      what="the search's answer")
        self.assertEqual(page.evaluate(
            "document.documentElement.lang"), language)
        for selector, text in fixed.items():
            self.assertEqual(page.text(selector), text, selector)
        for selector, pattern in patterns.items():
            if selector == "card":
                selector = self.card(REMEMBERED)
            self.assertRegex(page.text(selector), pattern, selector)
        # Accessible names too, not only what shows.
        self.assertEqual(
            page.evaluate("document.querySelector(%s).getAttribute("
                          "'aria-label')" % json.dumps(
                              self.card(DEV1) + " button")),
            ("Apri " if language == "it" else "Open ") + DEV1)
        self.shot("start_page_" + language, wid)

        # The device page follows the same locale.
        device_wid, device = self.open_device_page(
            lambda: self.click(page, wid, self.card(DEV1) + " button"))
        self.assertEqual(device.evaluate(
            "document.documentElement.lang"), language)
        self.assertEqual(device.evaluate("document.title"),
                         device_texts["title"])
        for selector in ("#now-title", "#setpoint"):
            self.assertEqual(device.text(selector),
                             device_texts[selector])
        # A decimal typed the language's way is taken.
        self.click(device, device_wid, "#new-setpoint")
        harness.xdotool(self.xvfb, "type", "--delay", "50",
                        device_texts["typed"])
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for(
            "document.getElementById('setpoint-result').innerText"
            " === %s" % json.dumps(device_texts["saved"]),
            what="the setpoint saved")
        self.shot("device_page_" + language, device_wid)

    def test_reasons_plurals_and_the_language_choice(self):
        codes = reason_codes()
        self.assertIn("cut-off", codes)
        for language, env, *_ in LANGUAGES:
            with self.subTest(language):
                _, page = self.start_app(env=env)
                page.wait_for("typeof reasonText === 'function'")
                # Both tables hold the same messages, with the same plural
                # forms and the same placeholders.
                difference = page.evaluate("""(() => {
                  const shape = (m) => typeof m === 'string' ?
                      [...m.matchAll(/\\{(\\w+)\\}/g)].map((x) => x[1]).sort()
                          .join() :
                      Object.keys(m).sort().map((k) => k + ':' + shape(m[k]))
                          .join(';');
                  const out = [];
                  for (const key of new Set([...Object.keys(MESSAGES_EN),
                                             ...Object.keys(MESSAGES_IT)])) {
                    const en = MESSAGES_EN[key], it = MESSAGES_IT[key];
                    if (en === undefined || it === undefined ||
                        shape(en) !== shape(it)) out.push(key);
                  }
                  return out; })()""")
                self.assertEqual(difference, [])
                # Every code the host can give has its message.
                missing = page.evaluate(
                    "%s.filter((c) => !MESSAGES_EN['reason.' + c])"
                    % json.dumps(codes))
                self.assertEqual(missing, [])
                for reason, expected in REASONS:
                    shown = page.evaluate("reasonText(%s)" % json.dumps(
                        {"text": HOST_WORDS, **reason}))
                    self.assertEqual(shown, expected[language], reason)
                for preferred, picked in PICKS:
                    self.assertEqual(page.evaluate(
                        "pickLanguage(%s)" % json.dumps(preferred)), picked,
                        preferred)
                if language == "it":
                    for count, text in ITALIAN_COUNTS:
                        self.assertEqual(page.evaluate(
                            "t('packages.updates', {count: %d})" % count),
                            text)
                self.app.kill()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
