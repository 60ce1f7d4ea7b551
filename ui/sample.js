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
document.getElementById("list-button").onclick =
    () => show("packages", ask("Nabto.GetDDList"));
