// Page side of the query router: window.cefQuery and window.cefQueryCancel
// with the calling convention pages were written for, carried to the host
// over the web channel. Also reports focus moving to or from editable fields.
(function() {
  "use strict";
  if (window.cefQuery) {
    return;
  }

  // Filled in by the host: the data folder's paths (as given and with its
  // links resolved), origins served besides (benchmarks only) and this
  // page's key, which the host asks of every query.
  // Only documents from the data folder get the bridge; the host checks
  // again, links included, since a document elsewhere may still reach the
  // channel itself.
  const localFolders = /*localFolders*/[];
  const localOrigins = /*localOrigins*/[];
  const channelKey = /*channelKey*/"";

  function isLocalDocument() {
    if (localOrigins.includes(location.origin)) {
      return true;
    }
    if (location.protocol !== "file:" || location.host !== "") {
      return false;
    }
    let path;
    try {
      path = decodeURIComponent(location.pathname);
    } catch (error) {
      return false;
    }
    return localFolders.some((folder) => path.startsWith(folder));
  }
  const local = isLocalDocument();

  // Answers carry the token of the document that asked, so a document never
  // sees answers meant for the one it replaced.
  const token = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const pending = new Map();
  const outbox = [];
  let router = null;
  let nextId = 1;

  function send(call) {
    if (router) {
      call(router);
    } else {
      outbox.push(call);
    }
  }

  function report(callback, args) {
    if (typeof callback !== "function") {
      return;
    }
    try {
      callback.apply(null, args);
    } catch (error) {
      // A throwing page callback must not break delivery of the others.
      setTimeout(() => { throw error; });
    }
  }

  function cefQuery(options) {
    if (!options || typeof options.request !== "string") {
      throw new TypeError("cefQuery expects {request: string, ...}");
    }
    const id = nextId++;
    const persistent = !!options.persistent;
    pending.set(id, {
      onSuccess: options.onSuccess,
      onFailure: options.onFailure,
      persistent: persistent,
    });
    const request = options.request;
    // Answers the host gives at once come back with the call itself.
    send((r) => r.query(channelKey, token, id, request, persistent,
                        (answers) => {
      for (const [success, code, text] of answers) {
        answered(token, id, success, code, text);
      }
    }));
    return id;
  }

  function cefQueryCancel(id) {
    if (pending.delete(id)) {
      send((r) => r.cancel(token, id));
    }
  }

  if (local) {
    window.cefQuery = cefQuery;
    window.cefQueryCancel = cefQueryCancel;
  }

  function answered(answerToken, id, success, code, text) {
    if (answerToken !== token) {
      return;
    }
    const query = pending.get(id);
    if (!query) {
      return;
    }
    if (!success || !query.persistent) {
      pending.delete(id);
    }
    if (success) {
      report(query.onSuccess, [text]);
    } else {
      report(query.onFailure, [code, text]);
    }
  }

  const textInputTypes = new Set([
    "", "text", "search", "url", "tel", "email", "password", "number",
    "date", "datetime-local", "month", "time", "week",
  ]);

  function isEditable(node) {
    if (!node || node.nodeType !== Node.ELEMENT_NODE) {
      return false;
    }
    if (node.isContentEditable) {
      return true;
    }
    if (node.readOnly || node.disabled) {
      return false;
    }
    if (node.tagName === "TEXTAREA") {
      return true;
    }
    return node.tagName === "INPUT" &&
        textInputTypes.has((node.getAttribute("type") || "").toLowerCase());
  }

  let lastEditable = false;
  function focusMoved() {
    const editable = isEditable(document.activeElement);
    if (editable !== lastEditable) {
      lastEditable = editable;
      send((r) => r.focusChanged(editable));
    }
  }
  document.addEventListener("focusin", focusMoved, true);
  // After focusout the new element is not active yet.
  document.addEventListener("focusout", () => setTimeout(focusMoved, 0), true);

  // Areas marked with -webkit-app-region drag the window; the host needs
  // their rectangles, in document order so no-drag holes follow their
  // drag parents.
  let lastRegions = "[]";
  let regionsQueued = false;
  function regionOf(element) {
    const style = getComputedStyle(element);
    return style.getPropertyValue("-webkit-app-region") ||
        style.getPropertyValue("app-region");
  }
  function reportRegions() {
    regionsQueued = false;
    const regions = [];
    for (const element of document.querySelectorAll("*")) {
      const region = regionOf(element);
      if (region !== "drag" && region !== "no-drag") {
        continue;
      }
      const box = element.getBoundingClientRect();
      if (box.width > 0 && box.height > 0) {
        regions.push([Math.round(box.left), Math.round(box.top),
                      Math.round(box.width), Math.round(box.height),
                      region === "drag"]);
      }
    }
    const text = JSON.stringify(regions);
    if (text !== lastRegions) {
      lastRegions = text;
      send((r) => r.draggableRegionsChanged(text));
    }
  }
  function queueRegions() {
    if (!regionsQueued) {
      regionsQueued = true;
      requestAnimationFrame(reportRegions);
    }
  }
  addEventListener("load", queueRegions);
  addEventListener("resize", queueRegions);
  document.addEventListener("DOMContentLoaded", () => {
    queueRegions();
    new MutationObserver(queueRegions).observe(document.documentElement, {
      subtree: true, childList: true, attributes: true,
    });
  });

  function connect() {
    if (!(window.qt && window.qt.webChannelTransport)) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, (channel) => {
      router = channel.objects.cefQueryRouter;
      router.answered.connect(answered);
      for (const call of outbox.splice(0)) {
        call(router);
      }
    });
  }
  connect();
})();
