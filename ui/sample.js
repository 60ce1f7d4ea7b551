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
document.getElementById("search-button").onclick =
    () => show("devices", ask("Nabto.Search"));
document.getElementById("list-button").onclick =
    () => show("packages", ask("Nabto.GetDDList"));
