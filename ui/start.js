// The start page: devices on this network and the packages that hold their
// pages. It talks to the host only through window.cefQuery; its texts and
// formats come from i18n.js.
"use strict";

const SEARCH_EVERY_MS = 30000;
// A fetch stays unanswered while remote access is not running; the page
// must not wait for it for ever.
const FETCH_LIMIT_MS = 15000;

const $ = (id) => document.getElementById(id);

class Declined extends Error {}

function ask(request, limitMs) {
  return new Promise((resolve, reject) => {
    if (typeof window.cefQuery !== "function") {
      reject(new Error(t("host.onlyInside")));
      return;
    }
    let timer = 0;
    if (limitMs) {
      timer = setTimeout(() => reject(new Error(t("host.noAnswer"))), limitMs);
    }
    window.cefQuery({
      request: request,
      persistent: false,
      onSuccess: (text) => { clearTimeout(timer); resolve(text); },
      onFailure: (code, message) => {
        clearTimeout(timer);
        reject(new Declined(code + " " + message));
      },
    });
  });
}

const pad = (n) => String(n).padStart(2, "0");

// Package versions are six digits MMmmxx; people read them as 1.02.05.
function versionNumber(text) {
  const n = parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}
function versionText(text) {
  const n = versionNumber(text);
  return Math.floor(n / 10000) + "." + pad(Math.floor(n / 100) % 100) + "." +
      pad(n % 100);
}
function folderOf(version) {
  const n = versionNumber(version);
  return "FW_" + Math.floor(n / 10000) + "_" + pad(Math.floor(n / 100) % 100);
}

function setStatus(element, text, isError) {
  element.textContent = text;
  element.classList.toggle("error", Boolean(isError));
}

// ---------------------------------------------------------------- devices

const devices = new Map();  // id -> what the page knows about the device
let searching = false;
let lastSearch = 0;

// Devices seen before, with the names people gave them, kept in the page's
// own storage (device pages read the names too, for their titles).
const STORE_KEY = "varno.devices";
// Past this many devices a filter box helps find one.
const FILTER_FROM = 6;

function storedDevices() {
  try {
    const stored = JSON.parse(localStorage.getItem(STORE_KEY) || "{}");
    return stored && typeof stored === "object" ? stored : {};
  } catch (error) {
    return {};
  }
}

function remember(device) {
  const stored = storedDevices();
  const entry = {};
  if (device.name) entry.name = device.name;
  if (device.lastSeen) entry.lastSeen = device.lastSeen.getTime();
  stored[device.id] = entry;
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(stored));
  } catch (error) {
    // A full or refused storage only loses the memory, not the page.
  }
}

for (const [id, entry] of Object.entries(storedDevices())) {
  if (typeof id !== "string" || !id) continue;
  devices.set(id, {
    id: id, model: "", firmware: "", online: false,
    name: entry && typeof entry.name === "string" ? entry.name : "",
    lastSeen: entry && Number.isFinite(entry.lastSeen) ?
        new Date(entry.lastSeen) : null,
  });
}

// "1.00" from the device -> the firmware number the host wants (major in
// bits 8-15, minor in bits 0-7) and the package folder that serves it.
function parseFirmware(text) {
  const match = /^\s*(\d{1,3})\.(\d{1,2})\b/.exec(text || "");
  if (!match) return null;
  const major = Number(match[1]);
  const minor = Number(match[2]);
  if (major > 255 || minor > 99) return null;
  return {number: major * 256 + minor, folder: "FW_" + major + "_" + pad(minor)};
}

function fetchErrorText(reply) {
  if (reply === "Failed") return t("device.programCouldNotAsk");
  const header = reply.error && reply.error.header;
  if (header === "No reply" || header === "Device not found") {
    return t("device.didNotAnswer");
  }
  // The header is the device's own word, shown as it came.
  return header ? t("device.couldNotTell", {header: header}) :
      t("device.couldNotTellUnexpected");
}

async function readDeviceInfo(device) {
  let reply;
  try {
    const text = await ask("Nabto.Fetch:nabto://" + device.id +
                           "/get_device_info.json", FETCH_LIMIT_MS);
    reply = text === "Failed" ? text : JSON.parse(text);
  } catch (error) {
    reply = "Failed";
  }
  if (reply !== "Failed" && reply.response) {
    device.model = reply.response.model || "";
    device.firmware = reply.response.firmware || "";
    device.message = "";
    device.online = true;
    device.lastSeen = new Date();
    remember(device);
    return;
  }
  device.message = fetchErrorText(reply);
  if (reply === "Failed" || (reply.error && reply.error.event >= 4)) {
    device.online = false;
  }
}

async function searchDevices() {
  if (searching) return;
  searching = true;
  lastSearch = Date.now();
  const status = $("devices-status");
  let ids;
  try {
    const text = await ask("Nabto.Search");
    $("raw-search").textContent = text;
    ids = JSON.parse(text).devices;
    if (!Array.isArray(ids)) throw new Error("no list");
  } catch (error) {
    searching = false;
    setStatus(status, t("devices.searchFailed"), true);
    return;
  }
  const found = new Set(ids);
  for (const id of ids) {
    if (!devices.has(id)) devices.set(id, {id: id, model: "", firmware: ""});
  }
  for (const device of devices.values()) {
    if (!found.has(device.id)) {
      device.online = false;
      device.message = "";
    }
  }
  await Promise.all(ids.map((id) => readDeviceInfo(devices.get(id))));
  searching = false;
  if (devices.size === 0) {
    setStatus(status, t("devices.noneFound"), true);
  } else {
    const online = [...devices.values()].filter((d) => d.online).length;
    setStatus(status, t("devices.answer", {count: online,
                                           time: timeText(new Date())}),
              false);
  }
  renderDevices();
}

function packageFor(folder) {
  const installed = packages.some((row) => versionNumber(row.fw_ver) > 0 &&
      (row.name === folder || folderOf(row.fw_ver) === folder));
  const offered = packages.find((row) => versionNumber(row.new_fw_ver) > 0 &&
      (row.name === folder || folderOf(row.new_fw_ver) === folder));
  return {installed: installed, offered: offered};
}

const shortName = (device) => device.name || device.id.split(".")[0];

function addTerm(list, term, value, className) {
  const dt = document.createElement("dt");
  dt.textContent = term;
  const dd = document.createElement("dd");
  dd.textContent = value;
  if (className) dd.className = className;
  list.append(dt, dd);
}

// Rebuilt only when something shown changed: a click must not land on a
// button that is being replaced by an identical one.
let shownDevices = "";
let shownPackages = "";

function renderDevices() {
  const filterBox = $("device-filter");
  filterBox.hidden = devices.size < FILTER_FROM;
  const filter = filterBox.hidden ? "" :
      $("device-filter-text").value.trim().toLowerCase();
  const shown = JSON.stringify([...devices.values()].map((d) => [
      d.id, d.online, d.model, d.firmware, d.message, d.messageIsError,
      d.name, d.renaming, d.lastSeen ? seenText(d.lastSeen) : ""])) +
      packageListText() + Boolean(run) + Boolean(deviceInstall) + filter;
  if (shown === shownDevices) return;
  shownDevices = shown;
  const list = $("device-list");
  // Re-rendering must not throw the keyboard user out of the list.
  const focused = document.activeElement && document.activeElement.dataset ?
      document.activeElement.dataset.key : null;
  list.textContent = "";
  // By name, then id: the order stays the same from run to run.
  const sorted = [...devices.values()].sort((a, b) =>
      shortName(a).localeCompare(shortName(b)) || a.id.localeCompare(b.id));
  const matching = sorted.filter((d) => !filter ||
      shortName(d).toLowerCase().includes(filter) ||
      d.id.toLowerCase().includes(filter));
  $("device-filter-count").textContent = filter ?
      t("devices.filterCount", {count: matching.length, total: devices.size}) :
      "";
  for (const device of matching) {
    const item = document.createElement("li");
    item.className = "card" + (device.online ? "" : " stale");
    item.dataset.device = device.id;
    const title = document.createElement("h3");
    title.textContent = shortName(device);
    const id = document.createElement("span");
    id.className = "id";
    id.textContent = device.id;
    const facts = document.createElement("dl");
    // In words, not by colour alone.
    const state = device.online ? t("device.online") :
        device.lastSeen ?
            t("device.notAnsweringSince", {time: seenText(device.lastSeen)}) :
            t("device.notAnswering");
    addTerm(facts, t("device.state"), state,
            device.online ? "state-online" : "state-stale");
    addTerm(facts, t("device.model"), device.model || t("device.notKnownYet"));
    const firmware = parseFirmware(device.firmware);
    addTerm(facts, t("device.firmware"),
            device.firmware || t("device.notKnownYet"));
    let pkg = null;
    if (firmware) {
      pkg = packageFor(firmware.folder);
      addTerm(facts, t("device.page"), pkg.installed ?
              t("device.pageInstalled") : pkg.offered ?
              t("device.pageOffered") : t("device.pageNotInstalled"));
    }
    item.append(title, id);
    if (device.renaming) item.append(renameForm(device));
    item.append(facts);

    const message = document.createElement("p");
    message.className = "message" + (device.messageIsError ? " error" : "");
    message.setAttribute("role", "status");
    // Always there, empty or not: a message coming or going must not move
    // the buttons below it under the pointer.
    message.textContent = device.message || "";
    item.append(message);

    const buttons = document.createElement("div");
    buttons.className = "buttons";
    const open = document.createElement("button");
    open.type = "button";
    open.textContent = t("device.open");
    open.dataset.key = "open:" + device.id;
    open.setAttribute("aria-label", t("device.openLabel", {device: device.id}));
    // Without a page for its firmware there is nothing to open.
    const noPage = Boolean(firmware) && Boolean(pkg) && !pkg.installed;
    open.disabled = !firmware || noPage;
    open.title = !firmware ? t("device.noFirmwareYet") :
        !noPage ? "" : t(pkg.offered ? "device.noPageInstallFirst" :
                         "device.noPage", {firmware: device.firmware});
    open.onclick = () => openDevice(device);
    buttons.append(open);
    const rename = document.createElement("button");
    rename.type = "button";
    rename.className = "secondary";
    rename.textContent = t("device.rename");
    rename.dataset.key = "rename:" + device.id;
    rename.setAttribute("aria-label",
                        t("device.renameLabel", {device: device.id}));
    rename.hidden = Boolean(device.renaming);
    rename.onclick = () => {
      device.renaming = true;
      renderDevices();
      const field = document.getElementById("name-" + device.id);
      if (field) field.focus();
    };
    buttons.append(rename);
    if (firmware && pkg && !pkg.installed && pkg.offered) {
      const install = document.createElement("button");
      install.type = "button";
      install.className = "secondary";
      install.textContent = t("device.installPage");
      install.setAttribute("aria-label",
                           t("device.installPageLabel", {device: device.id}));
      install.dataset.key = "install:" + device.id;
      install.disabled = Boolean(run) || Boolean(deviceInstall);
      install.onclick = () => installDevicePage(device, firmware.folder);
      buttons.append(install);
    }
    item.append(buttons);
    list.append(item);
  }
  if (focused) {
    const again = list.querySelector('[data-key="' + CSS.escape(focused) + '"]');
    if (again && !again.disabled) again.focus();
  }
}

// A name of the person's own for `device`: shown on its card and, through
// the page's storage, in its window's title. Empty goes back to the id.
function renameForm(device) {
  const form = document.createElement("form");
  form.className = "rename";
  const label = document.createElement("label");
  label.textContent = t("device.name");
  const field = document.createElement("input");
  field.type = "text";
  field.id = "name-" + device.id;
  field.maxLength = 60;
  field.value = device.name || "";
  field.placeholder = device.id.split(".")[0];
  label.htmlFor = field.id;
  const save = document.createElement("button");
  save.type = "submit";
  save.textContent = t("device.save");
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "secondary";
  cancel.textContent = t("device.cancel");
  const done = () => {
    device.renaming = false;
    renderDevices();
    const again = document.querySelector(
        '[data-key="' + CSS.escape("rename:" + device.id) + '"]');
    if (again) again.focus();
  };
  cancel.onclick = done;
  field.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      done();
    }
  });
  form.onsubmit = (event) => {
    event.preventDefault();
    device.name = field.value.trim();
    remember(device);
    done();
  };
  form.append(label, field, save, cancel);
  return form;
}

async function openDevice(device) {
  const firmware = parseFirmware(device.firmware);
  if (!firmware) return;
  try {
    await ask("Nabto.Zuvizuv:" + device.id + ":" + firmware.number);
    device.message = t("device.opened");
    device.messageIsError = false;
  } catch (error) {
    device.message = error instanceof Declined ?
        t("device.noPageForItsFirmware", {firmware: device.firmware}) :
        error.message;
    device.messageIsError = true;
    await loadPackages();
  }
  renderDevices();
}

// One device page install at a time; its progress calls come here.
let deviceInstall = null;

async function installDevicePage(device, folder) {
  deviceInstall = device;
  device.message = t("device.installingPage", {firmware: device.firmware});
  device.messageIsError = false;
  renderDevices();
  let answer;
  try {
    answer = await ask("Nabto.DownloadHTML_DD:" + folder);
  } catch (error) {
    answer = "Failed";
  }
  deviceInstall = null;
  if (answer === "ok") {
    // The host leaves recording the new version to the page.
    const row = packages.find((r) => r.name === folder);
    if (row) {
      row.fw_ver = row.new_fw_ver;
      try { await ask("Nabto.SaveDDList:" + packageListText()); } catch (e) {}
    }
    device.message = t("device.pageNowInstalled", {firmware: device.firmware});
    device.messageIsError = false;
  } else {
    device.message = t("device.couldNotInstallPage",
                       {firmware: device.firmware});
    device.messageIsError = true;
  }
  await loadPackages();
}

// ---------------------------------------------------------------- packages

let packages = [];      // rows as the host lists them: strings as it sends
let removedNote = null;  // the package the summary says was removed
let results = new Map();  // name -> what the last run did to the package
let run = null;
// The host's word on the last look at the update server (null from a host
// that has no report), and what the server offered when last reached.
let serverState = null;
const lastOffered = new Map();  // name -> new_fw_ver

// A JSON answer of the host's, or null when there is none to be had.
async function askJson(request) {
  try {
    return JSON.parse(await ask(request, 5000));
  } catch (error) {
    return null;
  }
}

const readReport = () => askJson("Nabto.UpdateReport");

// When the server's list was not used, the list is the local one: it says
// nothing of what the server offers.
const serverUsed = () => !serverState || !serverState.checked ||
    serverState.reason === null;


function serverProblem() {
  if (serverUsed()) return "";
  const why = {reason: reasonText(serverState.reason)};
  const text = t(serverState.reached ? "server.notUsed" : "server.unreachable",
                 why);
  return serverState.lastSuccess ? text + " " + t("server.lastSuccess", {
    time: timeText(new Date(serverState.lastSuccess))}) : text;
}

function packageListText() {
  return '{ "html_dd" : [' + packages.map((row) =>
      '{"name":"' + row.name + '","fw_ver":"' + row.fw_ver +
      '","new_fw_ver":"' + row.new_fw_ver + '","upd_en":' +
      (row.upd_en ? 1 : 0) + "}").join(",") + "]}";
}

const hasUpdate = (row, index) => index > 0 &&
    versionNumber(row.fw_ver) < versionNumber(row.new_fw_ver);

// The host's package list (null when it could not be had) and then its
// report, which tells how that list was got.
async function readPackages() {
  let text = null;
  try {
    text = await ask("Nabto.GetDDList");
  } catch (error) {
    text = null;
  }
  return {text: text, report: await readReport()};
}

// Shows the packages from `read` (readPackages' answer), or from a fresh
// reading.
async function loadPackages(read = null) {
  const {text: listText, report} = read || await readPackages();
  const status = $("packages-status");
  try {
    if (listText === null) throw new Error("no answer");
    $("raw-packages").textContent = listText;
    const list = JSON.parse(listText).html_dd;
    if (!Array.isArray(list)) throw new Error("no list");
    packages = list;
  } catch (error) {
    setStatus(status, t("packages.couldNotRead"), true);
    renderPackages();
    renderDevices();
    return;
  }
  // "was removed" stops being true once the package is back.
  if (removedNote && packages.some((row) => row.name === removedNote &&
                                   versionNumber(row.fw_ver) > 0)) {
    $("run-summary").hidden = true;
    removedNote = null;
  }
  serverState = report ? report.server : null;
  if (serverUsed()) {
    lastOffered.clear();
    packages.forEach((row) => lastOffered.set(row.name, row.new_fw_ver));
  }
  const updates = packages.filter(hasUpdate).length;
  const installed = packages.filter((r) => versionNumber(r.fw_ver) > 0).length;
  const problem = serverProblem();
  // Two whole sentences, one after the other.
  const text = [installed === 0 ? t("packages.noneInstalled") :
                    t("packages.installed", {count: installed}),
                problem || (updates === 0 ? t("packages.noUpdates") :
                            t("packages.updates", {count: updates}))];
  setStatus(status, text.join(" "), Boolean(problem));
  renderPackages();
  renderDevices();
}

function cell(row, label, content, className) {
  const td = row.insertCell();
  td.dataset.label = label;
  if (className) td.className = className;
  if (content instanceof Node) td.append(content);
  else td.textContent = content;
  return td;
}

function rowState(row, index) {
  if (run) {
    const place = run.planned.indexOf(row);
    if (place >= 0) {
      return t(place < run.started - 1 ? "row.doneCheckedAtEnd" :
               place === run.started - 1 ? "row.installing" : "row.waiting");
    }
  }
  if (results.has(row.name)) return results.get(row.name);
  if (index === 0) return t("row.own");
  if (versionNumber(row.fw_ver) === 0) {
    // Without the server's list nothing is known to be gone from it.
    return t(versionNumber(row.new_fw_ver) > 0 || !serverUsed() ?
             "row.notInstalled" : "row.removed");
  }
  return t(hasUpdate(row, index) ? "row.updateAvailable" : "row.installed");
}

function availableText(row) {
  if (serverUsed()) {
    return versionNumber(row.new_fw_ver) > 0 ? versionText(row.new_fw_ver) :
        "—";
  }
  const offered = lastOffered.get(row.name);
  return offered && versionNumber(offered) > 0 ?
      t("version.lastCheck", {version: versionText(offered)}) :
      t("version.unknown");
}

function renderPackages() {
  const shown = JSON.stringify(packages) + JSON.stringify([...results]) +
      (run ? run.started : -1) + JSON.stringify(serverState);
  if (shown === shownPackages) return;
  shownPackages = shown;
  const body = $("package-table").tBodies[0];
  body.textContent = "";
  packages.forEach((item, index) => {
    const row = body.insertRow();
    row.dataset.package = item.name;
    const name = document.createElement("th");
    name.scope = "row";
    name.textContent = item.name;
    row.append(name);
    const installed = versionNumber(item.fw_ver) > 0;
    cell(row, t("column.installed"), installed ? versionText(item.fw_ver) :
         t("version.notInstalled"));
    cell(row, t("column.available"), availableText(item));
    if (index === 0) {
      cell(row, t("column.update"), t("row.neverByRun"), "own");
    } else {
      // Ticked only where there is something newer to install; the row's
      // own flag is kept as the list has it.
      const newer = hasUpdate(item, index);
      const mark = document.createElement("input");
      mark.type = "checkbox";
      mark.checked = Boolean(item.upd_en) && newer;
      mark.disabled = Boolean(run) || !newer;
      mark.title = newer ? "" : t("row.noNewer");
      mark.setAttribute("aria-label", t("row.updateLabel", {name: item.name}));
      mark.onchange = () => { item.upd_en = mark.checked ? 1 : 0; };
      cell(row, t("column.update"), mark);
    }
    cell(row, t("column.state"), rowState(item, index));
    if (index === 0) {
      cell(row, "", "");
    } else {
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "secondary";
      remove.textContent = t("remove.confirm");
      remove.setAttribute("aria-label", t("row.removeLabel", {name: item.name}));
      remove.disabled = !installed || Boolean(run);
      remove.onclick = () => confirmRemove(item);
      cell(row, "", remove);
    }
  });
  $("first-row-note").hidden = packages.length === 0;
  $("update-button").disabled = Boolean(run) || packages.length < 2;
  $("check-button").disabled = Boolean(run);
}

function confirmRemove(item) {
  const dialog = $("confirm-remove");
  $("confirm-text").textContent = t("remove.confirmText", {
    name: item.name, version: versionText(item.fw_ver)});
  dialog.returnValue = "";
  dialog.onclose = async () => {
    if (dialog.returnValue !== "remove") return;
    const summary = $("run-summary");
    summary.hidden = false;
    try {
      await ask("Nabto.RemoveDDFld:" + item.name);
      results.delete(item.name);
      setStatus(summary, t("remove.done", {name: item.name}), false);
      removedNote = item.name;
    } catch (error) {
      setStatus(summary, t("remove.failed", {name: item.name}), true);
    }
    await loadPackages();
  };
  dialog.showModal();
  $("confirm-cancel").focus();
}

// --------------------------------------------------------- update runs

// A run installs, in table order, the marked rows after the first whose
// server version is newer; each starts with "Creating folder..". The
// host's step names are matched as it sends them; the page says each in
// its own words: in the run's step line and in a device card.
const STEPS = [
  {host: "Creating folder", name: "folder", part: () => 0},
  {host: "ZUVIZUVING TO SERVER", name: "connect", part: () => 0.03},
  {host: "DOWNLOADING", name: "download", part: (p) => 0.05 + 0.8 * p / 100},
  {host: "UNZIPPING", name: "unpack", part: (p) => 0.85 + 0.15 * p / 100},
];
const stepOf = (text) => STEPS.find((s) => text.startsWith(s.host));

function startRun() {
  removedNote = null;
  const planned = packages.filter((row, index) => row.upd_en &&
                                  hasUpdate(row, index));
  const summary = $("run-summary");
  summary.hidden = false;
  if (planned.length === 0) {
    const problem = serverProblem();
    setStatus(summary, problem ? t("run.nothingBecause", {problem: problem}) :
              t("run.nothing"), Boolean(problem));
    return;
  }
  run = {planned: planned, started: 0, stopping: false};
  results = new Map();
  summary.hidden = true;
  $("run").hidden = false;
  $("run-bar").value = 0;
  $("run-label").textContent = t("run.installingCount",
                                 {count: planned.length});
  $("run-step").textContent = t("run.starting");
  $("stop-button").disabled = false;
  $("stop-button").textContent = t("run.stop");
  renderPackages();
  renderDevices();
  ask("Nabto.StartDDUpdt:" + packageListText()).then(
      (answer) => finishRun(answer), (error) => finishRun(null));
  watchTransfer(run);
}

function ProgressUpdate(percent, text) {
  const step = stepOf(text);
  if (!run) {
    if (deviceInstall) {
      deviceInstall.message = t("device.step." + (step ? step.name : "other"),
                                {percent: percent});
      renderDevices();
    }
    return;
  }
  if (step === STEPS[0]) {
    run.started += 1;
    renderPackages();
  }
  const n = Math.min(Math.max(run.started, 1), run.planned.length);
  const total = run.planned.length;
  const part = step ? step.part(percent) : 0;
  $("run-bar").value = Math.round(100 * ((n - 1) + part) / total);
  $("run-label").textContent = t("run.installingOne", {
    number: n, total: total, name: run.planned[n - 1].name});
  run.step = step;
  run.percent = percent;
  // A step the page does not know is shown in the host's words.
  run.hostText = step ? "" : text;
  showStep();
}

// "Downloading, 45 % (1.2 MB of 20.0 MB, 300 kB/s)": a slow download
// still shows it moves.
function stepText() {
  if (!run.step) return run.hostText || t("run.starting");
  const transfer = run.step.name === "download" && run.transfer;
  if (!transfer) {
    return t("run.step." + run.step.name, {percent: run.percent});
  }
  const seconds = Math.max((Date.now() - transfer.startedAt) / 1000, 0.5);
  const values = {percent: run.percent, received: bytesText(transfer.received),
                  rate: rateText(transfer.received / seconds)};
  if (transfer.expected === null) {
    return t("run.step.downloadSoFar", values);
  }
  values.expected = bytesText(transfer.expected);
  return t("run.step.downloadOf", values);
}

function showStep() {
  if (!run) return;
  const step = stepText();
  $("run-step").textContent = run.stopping ?
      t("run.stepThenStopping", {step: step}) : step;
}

// The host's report, read while a run lasts, carries the bytes of the
// download under way.
async function watchTransfer(watched) {
  while (run === watched) {
    const report = await readReport();
    if (run !== watched) return;
    run.transfer = report ? report.transfer : null;
    showStep();
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

function stopRun() {
  if (!run || run.stopping) return;
  run.stopping = true;
  const stop = $("stop-button");
  stop.disabled = true;
  stop.textContent = t("run.stopping");
  showStep();
  ask("Nabto.StopDDUpdt").catch(() => {});
}

async function finishRun(answer) {
  const finished = run;
  const summary = $("run-summary");
  const read = await readPackages();
  let after = null;
  try {
    after = JSON.parse(read.text).html_dd;
  } catch (error) {
    after = null;
  }
  // The host's own word on each package, where it gives one.
  const report = read.report;
  const outcomes = report && report.run ? report.run.packages : [];
  let installed = 0, failed = 0, skipped = 0;
  finished.planned.forEach((row, index) => {
    const now = after && after.find((r) => r.name === row.name);
    const outcome = outcomes.find((o) => o.name === row.name);
    if (index < finished.started) {
      if (now && versionNumber(now.fw_ver) === versionNumber(row.new_fw_ver)) {
        installed += 1;
        results.set(row.name, t("row.installedVersion",
                                {version: versionText(row.new_fw_ver)}));
      } else {
        failed += 1;
        results.set(row.name, outcome && outcome.reason ?
                    t("row.failedBecause", {reason: reasonText(outcome.reason)}) :
                    t("row.failed"));
      }
    } else {
      skipped += 1;
      results.set(row.name, t(finished.stopping ? "row.skippedStopped" :
                                                  "row.skipped"));
    }
  });
  run = null;
  $("run").hidden = true;
  $("stop-button").disabled = true;
  $("stop-button").textContent = t("run.stop");
  summary.hidden = false;
  if (answer === null) {
    setStatus(summary, t("run.notAccepted"), true);
    results = new Map();
  } else if (answer === "Failed") {
    setStatus(summary, t("run.listNotWritten"), true);
    results = new Map();
  } else {
    setStatus(summary, t(finished.stopping ? "run.stopped" : "run.finished", {
      installed: installed, failed: failed, skipped: skipped}), failed > 0);
  }
  await loadPackages(read);
}

// ---------------------------------------------------------------- wiring

// The host calls this whenever one of its windows closed.
function RefreshAllProdStatus() {
  searchDevices();
  if (!run) loadPackages();
}

// ---------------------------------------------------------------- about

const readLog = () => askJson("Nabto.MessageLog");

function serverStateText() {
  if (!serverState || !serverState.checked) return t("about.notAsked");
  if (serverUsed()) {
    return t("about.serverRead", {time: timeText(new Date(serverState.at)),
                                  url: serverState.url});
  }
  return t(serverState.reached ? "about.serverNotUsed" :
           "about.serverUnreachable",
           {reason: reasonText(serverState.reason), url: serverState.url});
}

async function showAbout() {
  $("server-state").textContent = serverStateText();
  const log = await readLog();
  $("log-path").textContent = log && log.path ? log.path : t("about.noLog");
  $("log-lines").textContent = log && log.lines.length ?
      log.lines.join("\n") : t("none");
}

async function copyDiagnostics() {
  await showAbout();
  const text = [
    t("diagnostics.program", {version: $("version").textContent}),
    t("diagnostics.folder", {folder: $("folder").textContent}),
    t("diagnostics.server", {state: $("server-state").textContent}),
    t("diagnostics.log", {path: $("log-path").textContent}),
    $("log-lines").textContent].join("\n");
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (error) {
    // Without the clipboard interface: a selected text area and the
    // browser's own copy command.
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    copied = document.execCommand("copy");
    area.remove();
  }
  $("copy-result").textContent = t(copied ? "about.copied" :
                                     "about.notCopied");
}

// Kept current while it is open: a line may come at any time.
let aboutTimer = 0;
$("about").addEventListener("toggle", () => {
  clearInterval(aboutTimer);
  if (!$("about").open) return;
  showAbout();
  aboutTimer = setInterval(showAbout, 3000);
});
$("copy-diagnostics").onclick = copyDiagnostics;
$("search-button").onclick = searchDevices;
$("device-filter-text").addEventListener("input", renderDevices);
$("check-button").onclick = () => { results = new Map(); loadPackages(); };
$("update-button").onclick = startRun;
$("stop-button").onclick = stopRun;
$("parameters").textContent = location.search || t("none");
ask("Nabto.GetVersion").then(
    (text) => { $("version").textContent = text.replace(/^SW /, ""); },
    () => { $("version").textContent = t("notKnown"); });
ask("Nabto.GetWWWUrl").then(
    (text) => { $("folder").textContent = text; },
    () => { $("folder").textContent = t("notKnown"); });

setInterval(() => {
  if (document.visibilityState === "visible" &&
      Date.now() - lastSearch >= SEARCH_EVERY_MS) {
    searchDevices();
  }
}, 1000);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" &&
      Date.now() - lastSearch >= SEARCH_EVERY_MS) {
    searchDevices();
  }
});
loadPackages().then(searchDevices);
