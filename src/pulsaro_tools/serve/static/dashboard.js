// The live dashboard of `pulsaro serve`: every stream's last answer and a
// sparkline of its last five minutes, kept current from the server's event
// feed. Only the rows in view exist in the document (a pool of row elements
// moved as the list scrolls), so a thousand streams cost what a screenful does.
"use strict";

(() => {
  const WINDOW = 300;        // seconds of history a sparkline shows
  const OVERSCAN = 4;        // rows drawn beyond each edge of the view
  const HISTORY_AT_ONCE = 4; // history requests in flight at a time
  const REFRESH = 15000;     // ms between refreshes of the stream list
  const MAX_BACKOFF = 10000; // ms, longest wait before reconnecting

  const $ = (id) => document.getElementById(id);
  const view = $("rows"), spacer = $("spacer"), empty = $("empty");
  const filterBox = $("filter"), statusLine = $("status"), tokenButton = $("token");
  const styles = getComputedStyle(document.documentElement);
  const rowHeight = parseFloat(styles.getPropertyValue("--row")) || 34;
  const colours = { hr: styles.getPropertyValue("--exact").trim(), tracker_hr: styles.getPropertyValue("--tracked").trim() };
  const LIVE_DRAW = 250;     // ms between redraws for the feed's answers alone
  const RETRY_HISTORY = 10000; // ms before a failed history read is tried again

  const streams = new Map(); // id -> stream record (see track())
  let ids = [];              // every id, sorted
  let shown = [];            // the ids that pass the filter, sorted
  let pool = [];             // row elements, reused as the view scrolls
  let token = null;
  let dropped = 0;
  let historyQueue = [], historyBusy = 0;
  let drawPending = false, liveTimer = null, feedAbort = null, refreshTimer = null, listTimer = null;

  // ---- the token: from the address's fragment, the session, or a prompt
  function readToken() {
    const fragment = new URLSearchParams(location.hash.slice(1));
    const given = fragment.get("token");
    if (given) {
      sessionStorage.setItem("pulsaro-token", given);
      fragment.delete("token");
      const rest = fragment.toString();
      history.replaceState(null, "", location.pathname + location.search + (rest ? "#" + rest : ""));
      return given;
    }
    return sessionStorage.getItem("pulsaro-token");
  }

  function askToken() {
    const typed = window.prompt("Bearer token of this server");
    if (typed) {
      sessionStorage.setItem("pulsaro-token", typed);
      token = typed;
      tokenButton.hidden = true;
      connect(0);
    }
  }

  class Refused extends Error {}

  async function api(path, options = {}) {
    const response = await fetch(path, {
      ...options,
      cache: "no-store",
      headers: { Authorization: "Bearer " + token },
    });
    if (response.status === 401 || response.status === 403) throw new Refused(String(response.status));
    if (!response.ok) throw new Error(path + ": HTTP " + response.status);
    return response;
  }

  // ---- the status line
  function setState(state, text) {
    statusLine.dataset.state = state;
    $("state").textContent = text;
    tokenButton.hidden = !(state === "refused" || state === "no-token");
  }

  function showCounts() {
    const total = ids.length;
    $("count").textContent = total === 1 ? "1 stream" :
      (shown.length === total ? total + " streams" : shown.length + " of " + total + " streams");
    $("dropped").textContent = dropped ? dropped + " events dropped" : "";
  }

  // ---- the streams
  function track(id) {
    let stream = streams.get(id);
    if (!stream) {
      // points: answers with their time, oldest first; history: whether the
      // server's five minutes were read since the feed last (re)opened; age:
      // seconds since the stream's last batch, as listed (or heard) at seenAt (performance.now())
      // version: counts the changes, so that a row is redrawn only after one
      stream = { id, last: null, points: [], history: "none", batches: 0, seenAt: 0, age: null,
                 version: 0, retryAt: 0, heardAt: 0 };
      streams.set(id, stream);
      const at = sortedIndex(ids, id);
      ids.splice(at, 0, id);
      if (passes(id)) shown.splice(sortedIndex(shown, id), 0, id);
      layout();
    }
    return stream;
  }

  function sortedIndex(list, id) {
    let lo = 0, hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid] < id) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function forget(id) {
    streams.delete(id);
    ids.splice(sortedIndex(ids, id), 1);
    const at = sortedIndex(shown, id);
    if (shown[at] === id) shown.splice(at, 1);
  }

  function trim(stream) {
    const points = stream.points;
    if (!points.length) return;
    const from = points[points.length - 1].time - WINDOW;
    let cut = 0;
    while (cut < points.length && points[cut].time < from) cut++;
    if (cut) points.splice(0, cut);
  }

  // one answer from the feed: newer than what the row has, or ignored (a
  // resent batch is answered, and so published, again)
  function answer(id, a) {
    if (!streams.has(id)) listSoon();
    const stream = track(id);
    if (stream.last && a.seq <= stream.last.seq) return;
    stream.last = a;
    stream.batches = Math.max(stream.batches, a.seq + 1);
    stream.heardAt = performance.now();
    stream.age = 0; // this answer is the stream's last batch
    stream.seenAt = stream.heardAt;
    stream.points.push(a);
    trim(stream);
    stream.version++;
    scheduleLive();
  }

  function passes(id) {
    const text = filterBox.value.trim().toLowerCase();
    return !text || id.toLowerCase().includes(text);
  }

  function applyFilter() {
    shown = ids.filter(passes);
    view.scrollTop = 0;
    layout();
  }

  // a stream first seen in the feed: the list (its age) is read again shortly
  function listSoon() {
    if (listTimer) return;
    listTimer = setTimeout(() => {
      listTimer = null;
      refreshList().catch((error) => { if (error instanceof Refused) refused(); });
    }, 1000);
  }

  async function refreshList() {
    const asked = performance.now();
    const response = await api("/v1/streams");
    const list = await response.json();
    const live = new Set();
    for (const item of list) {
      live.add(item.id);
      const stream = track(item.id);
      if (item.last && stream.last && item.last.seq < stream.last.seq) {
        stream.points = []; // the stream was deleted and opened anew
        stream.last = null;
        stream.history = "none";
        stream.version++;
      }
      if (item.last && (!stream.last || item.last.seq > stream.last.seq)) {
        stream.last = item.last;
        stream.points.push(item.last);
        trim(stream);
        stream.version++;
      }
      stream.batches = item.batches;
      stream.age = typeof item.age === "number" ? item.age : null;
      stream.seenAt = performance.now();
    }
    // gone from the list, and not heard of since it was asked for: deleted
    for (const [id, stream] of Array.from(streams)) if (!live.has(id) && stream.heardAt < asked) forget(id);
    layout();
  }

  // ---- history: the last five minutes of a row, read when it comes into view
  function wantHistory(stream) {
    if (stream.history !== "none" || performance.now() < stream.retryAt) return;
    stream.history = "queued";
    historyQueue.push(stream.id);
    pumpHistory();
  }

  function pumpHistory() {
    while (historyBusy < HISTORY_AT_ONCE && historyQueue.length) {
      const id = historyQueue.shift();
      const stream = streams.get(id);
      if (!stream) continue;
      historyBusy++;
      readHistory(stream).catch((error) => {
        if (stream.history === "loading") {
          stream.history = "none";
          stream.retryAt = performance.now() + RETRY_HISTORY;
        }
        if (error instanceof Refused) refused();
      }).finally(() => { historyBusy--; pumpHistory(); });
    }
  }

  async function readHistory(stream) {
    stream.history = "loading";
    const response = await api("/v1/streams/" + encodeURIComponent(stream.id) + "?last=" + WINDOW);
    const body = await response.json();
    if (stream.history !== "loading") return; // reset meanwhile
    const answers = Array.isArray(body.answers) ? body.answers : [];
    const newest = answers.length ? answers[answers.length - 1].seq : -1;
    stream.points = answers.concat(stream.points.filter((p) => p.seq > newest));
    if (answers.length && (!stream.last || newest > stream.last.seq)) stream.last = answers[answers.length - 1];
    trim(stream);
    stream.history = "done";
    stream.version++;
    schedule();
  }

  // ---- drawing: only the rows in view
  function layout() {
    spacer.style.height = shown.length * rowHeight + "px";
    // rows drawn past the new end still stretch the view until redrawn
    const end = Math.max(0, shown.length * rowHeight - view.clientHeight);
    if (view.scrollTop > end) view.scrollTop = end;
    empty.hidden = shown.length > 0;
    showCounts();
    schedule();
  }

  function scheduleLive() {
    if (!liveTimer) liveTimer = setTimeout(() => { liveTimer = null; schedule(); }, LIVE_DRAW);
  }

  function schedule() {
    if (!drawPending) {
      drawPending = true;
      requestAnimationFrame(draw);
    }
  }

  function makeRow() {
    const row = document.createElement("div");
    row.className = "row";
    for (const [name, kind] of [["id", "id"], ["hr", "num"], ["tracker_hr", "num"],
      ["tracker_confidence", "num"], ["worn", "flag"], ["moving", "flag"]]) {
      const cell = document.createElement("span");
      cell.className = kind;
      cell.dataset.field = name;
      row.appendChild(cell);
    }
    const spark = document.createElement("span");
    spark.className = "spark";
    const canvas = document.createElement("canvas");
    spark.appendChild(canvas);
    row.appendChild(spark);
    for (const name of ["batches", "age"]) {
      const cell = document.createElement("span");
      cell.className = "num";
      cell.dataset.field = name;
      row.appendChild(cell);
    }
    view.appendChild(row);
    return row;
  }

  function setCell(row, field, text, mark) {
    const cell = row.querySelector('[data-field="' + field + '"]');
    if (cell.textContent !== text) cell.textContent = text;
    const cls = cell.className.split(" ")[0] + (mark ? " " + mark : "");
    if (cell.className !== cls) cell.className = cls;
  }

  const rate = (v) => (typeof v === "number" && isFinite(v) ? v.toFixed(1) : "–");

  function fill(row, stream) {
    const a = stream.last || {};
    row.dataset.id = stream.id;
    setCell(row, "id", stream.id);
    row.firstChild.title = stream.id;
    setCell(row, "hr", rate(a.hr), a.hr == null ? "none" : "");
    setCell(row, "tracker_hr", rate(a.tracker_hr), a.tracker_hr == null ? "none" : "");
    const confidence = a.tracker_confidence;
    setCell(row, "tracker_confidence",
      typeof confidence === "number" && isFinite(confidence) ? Math.round(confidence * 100) + "%" : "–",
      confidence == null ? "none" : "");
    setCell(row, "worn", a.worn == null ? "–" : (a.worn ? "worn" : "off"), a.worn === false || a.worn === 0 ? "off" : "");
    setCell(row, "moving", a.moving == null ? "–" : (a.moving ? "moving" : "still"), a.moving ? "on" : "");
    setCell(row, "batches", String(stream.batches));
    const age = stream.age == null ? null : stream.age + (performance.now() - stream.seenAt) / 1000;
    setCell(row, "age", age == null ? "–" : age < 60 ? Math.floor(age) + " s" :
      age < 3600 ? Math.floor(age / 60) + " min" : Math.floor(age / 3600) + " h");
    if (row.drawn !== stream || row.drawnVersion !== stream.version) {
      row.drawn = stream;
      row.drawnVersion = stream.version;
      sparkline(row.querySelector("canvas"), stream);
    }
  }

  function sparkline(canvas, stream) {
    const scale = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 250, height = canvas.clientHeight || 26;
    if (canvas.width !== Math.round(width * scale)) canvas.width = Math.round(width * scale);
    if (canvas.height !== Math.round(height * scale)) canvas.height = Math.round(height * scale);
    const g = canvas.getContext("2d");
    g.setTransform(scale, 0, 0, scale, 0, 0);
    g.clearRect(0, 0, width, height);
    const points = stream.points;
    if (!points.length) return;
    const end = points[points.length - 1].time, start = end - WINDOW;
    let lo = Infinity, hi = -Infinity;
    for (const p of points) {
      for (const v of [p.hr, p.tracker_hr]) {
        if (typeof v === "number" && isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
      }
    }
    if (lo > hi) return;
    const middle = (lo + hi) / 2, span = Math.max(hi - lo, 20) / 2; // at least 20 bpm tall
    const x = (t) => ((t - start) / WINDOW) * (width - 2) + 1;
    const y = (v) => height - 2 - ((v - (middle - span)) / (2 * span)) * (height - 4);
    for (const field of ["tracker_hr", "hr"]) {
      g.strokeStyle = colours[field];
      g.lineWidth = 1.25;
      g.beginPath();
      let pen = false;
      for (const p of points) {
        const v = p[field];
        if (typeof v !== "number" || !isFinite(v)) { pen = false; continue; }
        if (pen) g.lineTo(x(p.time), y(v)); else g.moveTo(x(p.time), y(v));
        pen = true;
      }
      g.stroke();
    }
  }

  function draw() {
    drawPending = false;
    const first = Math.max(0, Math.floor(view.scrollTop / rowHeight) - OVERSCAN);
    const last = Math.min(shown.length, Math.ceil((view.scrollTop + view.clientHeight) / rowHeight) + OVERSCAN);
    const needed = Math.max(0, last - first);
    while (pool.length < needed) pool.push(makeRow());
    for (let i = 0; i < pool.length; i++) {
      const row = pool[i];
      if (i >= needed) {
        if (!row.hidden) { row.hidden = true; delete row.dataset.id; }
        continue;
      }
      const stream = streams.get(shown[first + i]);
      row.hidden = false;
      const top = (first + i) * rowHeight + "px";
      if (row.style.top !== top) row.style.top = top;
      fill(row, stream);
      wantHistory(stream);
    }
  }

  // ---- the feed: server-sent events read through fetch, with a bearer header
  function refused() {
    if (feedAbort) feedAbort.abort();
    clearInterval(refreshTimer);
    setState("refused", "token refused");
  }

  async function readFeed(signal, opened) {
    const response = await api("/v1/events", { signal });
    opened();
    setState("connected", "connected");
    await refreshList();
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5)).join("\n");
        if (!data) continue; // a comment: the feed's keep-alive
        let message;
        try { message = JSON.parse(data); } catch (error) { continue; }
        if (message.dropped) { dropped += message.dropped; showCounts(); }
        if (message.id && message.answer) answer(message.id, message.answer);
      }
    }
  }

  // attempt: how many tries in a row failed before this one (the backoff)
  async function connect(attempt) {
    if (feedAbort) feedAbort.abort();
    const control = new AbortController();
    feedAbort = control;
    setState(attempt ? "reconnecting" : "connecting", attempt ? "reconnecting" : "connecting");
    clearInterval(refreshTimer);
    refreshTimer = setInterval(() => {
      refreshList().catch((error) => { if (error instanceof Refused) refused(); });
    }, REFRESH);
    let failed = attempt + 1;
    try {
      await readFeed(control.signal, () => { failed = 1; });
    } catch (error) {
      if (feedAbort !== control) return; // replaced by a newer connection
      if (error instanceof Refused) { refused(); return; }
    }
    if (feedAbort !== control) return;
    // what the gap lost is in the server's history: read it again in view
    for (const stream of streams.values()) stream.history = "none";
    setState("reconnecting", "reconnecting");
    const wait = Math.min(MAX_BACKOFF, 500 * 2 ** Math.min(failed - 1, 5));
    setTimeout(() => { if (feedAbort === control) connect(failed); }, wait);
  }

  // ---- start
  view.addEventListener("scroll", schedule, { passive: true });
  window.addEventListener("resize", schedule);
  filterBox.addEventListener("input", applyFilter);
  tokenButton.addEventListener("click", askToken);
  setInterval(schedule, 1000); // the age column
  token = readToken();
  if (token) {
    connect(0);
  } else {
    setState("no-token", "no token");
    askToken();
  }
})();
