// Talks to the host only through window.cefQuery, as every page must.
"use strict";

function ask(request) {
  return new Promise((resolve, reject) => {
    if (typeof window.cefQuery !== "function") {
      reject(new Error("no host bridge in this page"));
      return;
    }
    window.cefQuery({
      request: request,
      persistent: false,
      onSuccess: resolve,
      onFailure: (code, message) => reject(new Error(code + " " + message)),
    });
  });
}

function show(id, promise) {
  const element = document.getElementById(id);
  promise.then(
      (text) => { element.textContent = text; element.classList.remove("muted"); },
      (error) => { element.textContent = error.message; element.classList.add("muted"); });
}

// The host calls these two.
function RefreshAllProdStatus(which) {
  console.log("RefreshAllProdStatus(" + which + ")");
}

function ProgressUpdate(percent, text) {
  document.getElementById("progress").textContent = percent + "% " + text;
}

document.getElementById("search").textContent = location.search || "(none)";
show("version", ask("Nabto.GetVersion"));
show("folder", ask("Nabto.GetWWWUrl"));
// Each device found gets a button that opens its page in a new window.
function listDevices(text) {
  const list = document.getElementById("device-list");
  list.textContent = "";
  let devices = [];
  try {
    devices = JSON.parse(text).devices || [];
  } catch (error) {
    return;
  }
  for (const id of devices) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.textContent = "Connect";
    button.onclick = () => {
      const firmware = document.getElementById("firmware").value.trim();
      show("devices", ask("Nabto.Zuvizuv:" + id + ":" + firmware));
    };
    item.append(id + " ", button);
    list.append(item);
  }
}

document.getElementById("search-button").onclick = () => {
  const search = ask("Nabto.Search");
  show("devices", search);
  search.then(listDevices, () => {});
};
// One message over a device stream; the answer is what came back within
// about 5 seconds ("echo" lines are echoed, "command" lines answered).
document.getElementById("stream-button").onclick = () => {
  const device = document.getElementById("stream-device").value.trim();
  const message = document.getElementById("stream-message").value;
  show("stream-answer", ask("Nabto.Stream:" + device + "?" + message));
};

// The package list as the host gives it; the update flags are the user's.
let packages = [];

function renderPackages() {
  const table = document.getElementById("package-table");
  table.textContent = "";
  const head = table.insertRow();
  for (const title of ["package", "installed", "on server", "update", ""]) {
    const cell = document.createElement("th");
    cell.textContent = title;
    head.append(cell);
  }
  packages.forEach((item) => {
    const row = table.insertRow();
    row.insertCell().textContent = item.name;
    row.insertCell().textContent = item.fw_ver;
    row.insertCell().textContent = item.new_fw_ver;
    const mark = document.createElement("input");
    mark.type = "checkbox";
    mark.checked = item.upd_en === 1;
    mark.onchange = () => { item.upd_en = mark.checked ? 1 : 0; };
    row.insertCell().append(mark);
    const remove = document.createElement("button");
    remove.textContent = "Remove";
    remove.disabled = item.fw_ver === "000000";
    remove.onclick = () => {
      show("packages", ask("Nabto.RemoveDDFld:" + item.name));
      setTimeout(listPackages, 300);
    };
    row.insertCell().append(remove);
  });
}

// The host reads the list back in exactly this shape.
function packageListText() {
  return '{ "html_dd" : [' + packages.map((item) =>
      '{"name":"' + item.name + '","fw_ver":"' + item.fw_ver +
      '","new_fw_ver":"' + item.new_fw_ver + '","upd_en":' + item.upd_en +
      "}").join(",") + "]}";
}

function listPackages() {
  const listing = ask("Nabto.GetDDList");
  show("packages", listing);
  listing.then((text) => {
    try {
      packages = JSON.parse(text).html_dd || [];
    } catch (error) {
      packages = [];
    }
    renderPackages();
  }, () => {});
}

document.getElementById("list-button").onclick = listPackages;
document.getElementById("update-button").onclick = () => {
  const run = ask("Nabto.StartDDUpdt:" + packageListText());
  show("packages", run);
  run.then(listPackages, () => {});
};
document.getElementById("stop-button").onclick =
    () => show("packages", ask("Nabto.StopDDUpdt"));
