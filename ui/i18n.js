// The start page's language, its messages and the one place that formats
// numbers, times and sizes for it. Loaded after messages_*.js and before
// start.js.
"use strict";

const MESSAGES = {en: MESSAGES_EN, it: MESSAGES_IT};

// The first preferred language the page has texts for; English otherwise.
function pickLanguage(preferred) {
  for (const tag of preferred || []) {
    const primary = String(tag).split("-")[0].toLowerCase();
    if (Object.hasOwn(MESSAGES, primary)) return primary;
  }
  return "en";
}

const LANGUAGE = pickLanguage(navigator.languages);
document.documentElement.lang = LANGUAGE;

const numberFormat = new Intl.NumberFormat(LANGUAGE);
const pluralRules = new Intl.PluralRules(LANGUAGE);
// The 24-hour clock the page has always shown, in every language.
const timeFormat = new Intl.DateTimeFormat(LANGUAGE, {
  hour: "2-digit", minute: "2-digit", hourCycle: "h23"});
const dayAndTimeFormat = new Intl.DateTimeFormat(LANGUAGE, {
  day: "numeric", month: "short", hour: "2-digit", minute: "2-digit",
  hourCycle: "h23"});

// The message `key` with its placeholders filled; numbers are written the
// language's way. null when the key is unknown or a placeholder has no
// value, so that a caller can fall back.
function message(key, values = {}) {
  let text = MESSAGES[LANGUAGE][key];
  if (text && typeof text === "object") {
    // Italian has "many" for millions; a table that lacks a form uses
    // "other".
    text = text[pluralRules.select(values.count)] || text.other;
  }
  if (typeof text !== "string") return null;
  let complete = true;
  const filled = text.replace(/\{(\w+)\}/g, (whole, name) => {
    const value = values[name];
    if (value === undefined || value === null || value === "") {
      complete = false;
      return whole;
    }
    return typeof value === "number" ? numberFormat.format(value) :
        String(value);
  });
  return complete ? filled : null;
}

// For the page's own messages, which always exist: the key itself shows
// where one is missing rather than nothing.
const t = (key, values) => message(key, values) ?? key;

const timeText = (date) => timeFormat.format(date);
// "14:03" today, "12 Dec, 14:03" on another day.
function seenText(date) {
  return date.toDateString() === new Date().toDateString() ?
      timeText(date) : dayAndTimeFormat.format(date);
}

function unitFormat(unit, digits, display) {
  return new Intl.NumberFormat(LANGUAGE, {
    style: "unit", unit: unit, unitDisplay: display,
    minimumFractionDigits: digits, maximumFractionDigits: digits});
}
// Bytes as people read them: whole bytes and kB, MB to one decimal.
const SIZES = [[1e6, "megabyte", 1], [1e3, "kilobyte", 0], [1, "byte", 0]];
const sizeFormats = SIZES.map(([scale, unit, digits]) => [
    scale, unitFormat(unit, digits, unit === "byte" ? "long" : "short"),
    unitFormat(unit + "-per-second", digits,
               unit === "byte" ? "long" : "short")]);
function sizeText(bytes, perSecond) {
  const [scale, size, rate] = sizeFormats.find(([s]) => bytes >= s) ||
      sizeFormats[sizeFormats.length - 1];
  return (perSecond ? rate : size).format(bytes / scale);
}
const bytesText = (bytes) => sizeText(bytes, false);
const rateText = (bytesPerSecond) => sizeText(bytesPerSecond, true);

// A failure reason of the host's ({code, text, values}) in the page's
// language, by its code; the host's own words where the code is not known
// here or a value its message needs is missing.
function reasonText(reason) {
  const values = Object.assign({}, reason.values);
  for (const name of ["received", "expected"]) {
    if (Number.isFinite(values[name])) values[name] = bytesText(values[name]);
  }
  return message("reason." + reason.code, values) ??
      message("reason." + reason.code + ".partial", values) ?? reason.text;
}

// The page's fixed texts: data-text fills an element, data-label-text
// names it for a screen reader.
for (const element of document.querySelectorAll("[data-text]")) {
  element.textContent = t(element.dataset.text);
}
for (const element of document.querySelectorAll("[data-label-text]")) {
  element.setAttribute("aria-label", t(element.dataset.labelText));
}
