// The virtual site's page: polls /api/state and draws both lanes; buttons post actions.
"use strict";

const POLL_MS = 400;
const lanes = {};        // key -> {root, field(name)}
const shown = new Map(); // element -> last HTML, so unchanged parts are not redrawn

function esc(text) {
  return String(text ?? "").replace(/[&<>"']/g, c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c]));
}

function setHtml(el, html) {
  if (shown.get(el) === html) return;
  shown.set(el, html);
  el.innerHTML = html;
}

function rupiah(n) {
  return "Rp " + Number(n).toLocaleString("id-ID");
}

// A QR code from its module matrix (rows of "1"/"0"), with a quiet zone of 4 modules.
function qrSvg(matrix, size, label) {
  if (!matrix || !matrix.length) return "";
  const n = matrix.length, q = 4, total = n + 2 * q;
  let path = "";
  matrix.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) if (row[x] === "1") path += `M${x + q} ${y + q}h1v1h-1z`;
  });
  return `<svg class="qr-code" data-qr="${esc(label)}" width="${size}" height="${size}" viewBox="0 0 ${total} ${total}" shape-rendering="crispEdges">` +
    `<rect width="${total}" height="${total}" fill="#fff"/><path d="${path}" fill="#000"/></svg>`;
}

const FIELDS = {
  payment: [["license_plate", "Plat nomor"], ["time_in", "Masuk"], ["time_out", "Keluar"], ["duration", "Durasi"],
            ["price", "Biaya"], ["fine", "Denda"], ["total_price", "Total"], ["qris_message", "QRIS"]],
  gate_in: [["member_name", "Member"], ["license_plate", "Plat nomor"], ["time_in", "Masuk"]],
  gate_out: [["member_name", "Member"], ["prepaid_balance", "Saldo"], ["license_plate", "Plat nomor"], ["time_in", "Masuk"],
             ["time_out", "Keluar"], ["duration", "Durasi"], ["price", "Biaya"], ["total_price", "Total"]],
};

function displayHtml(screen) {
  if (screen.error) return `<div class="standby">${esc(screen.error)}</div>`;
  const body = screen.body || {};
  const name = screen.screen || "";
  if (!name) return `<div class="standby">(no screen yet)</div>`;
  if (name === "standby") return `<div class="standby" data-testid="standby">Selamat datang<br><span class="small">standby · advertising</span></div>`;
  let html = "";
  if (body.message !== undefined) {
    html += `<div class="message">${String(body.message).split("\n").map(l => `<div>${esc(l)}</div>`).join("")}</div>`;
  }
  if (body.icon_url) html += `<div class="icon">icon: ${esc(body.icon_url.split("/").pop())}</div>`;
  const rows = (FIELDS[name] || []).filter(([k]) => body[k] !== undefined && body[k] !== "")
    .map(([k, label]) => `<tr><td>${label}</td><td data-k="${k}">${esc(body[k])}</td></tr>`).join("");
  if (rows) html += `<table class="fields">${rows}</table>`;
  if (screen.qris && screen.qris.text) {
    html += `<div class="qr">${qrSvg(screen.qris.matrix, 150, screen.qris.text)}</div>`;
  }
  return html;
}

// The advertising the display shows now: its images, or why there are none.
function advertHtml(body) {
  if (!body || body.ads_source === undefined) return "";
  if (!body.ads_status) return `<span data-advert="off">advertising off</span>`;
  const names = (body.ads_source || []).map(u => String(u).split("/").pop());
  return `advert ${body.ads_width}×${body.ads_height}: ` + (body.ads_source || []).map((u, i) =>
    `<img src="${esc(u)}" alt=""><span data-advert="${esc(names[i])}">${esc(names[i])}</span>`).join(" ") +
    ` <span class="small">${esc(body.mode || "")}</span>`;
}

const INDICATORS = [["loop_1", "loop 1"], ["loop_2", "loop 2"], ["limit_top", "limit top"], ["limit_down", "limit down"],
  ["button_1", "ticket button"], ["button_2", "help button"], ["payment_reader", "card reader"],
  ["qr_reader", "QR scanner"], ["printer", "printer"], ["network", "network"]];

function indicatorsHtml(record) {
  if (!record) return `<span class="small">no indicator record yet</span>`;
  return INDICATORS.map(([k, label]) => `<span data-ind="${k}" class="${record[k] ? "on" : ""}">${label}</span>`).join("");
}

// CPU and memory in percent and the temperature in degrees, one line each over the last samples.
function resourcesHtml(samples) {
  if (!samples || !samples.length) return `<span class="small">no resource record yet</span>`;
  const w = 300, h = 70, n = samples.length;
  const line = key => samples.map((s, i) =>
    `${(n === 1 ? w : i * w / (n - 1)).toFixed(1)},${(h - 2 - Math.min(100, Math.max(0, Number(s[key]))) * (h - 4) / 100).toFixed(1)}`).join(" ");
  const last = samples[n - 1];
  return `<svg viewBox="0 0 ${w} ${h}" preserveAspectRatio="none">` +
    ["cpu", "memory", "temperature"].map(k => `<polyline class="${k}" points="${line(k)}"/>`).join("") + `</svg>` +
    `<div class="legend"><b class="cpu">cpu ${last.cpu.toFixed(2)} %</b> · <b class="memory">memory ${last.memory.toFixed(2)} %</b>` +
    ` · <b class="temperature">${last.temperature.toFixed(2)} °C</b> <span class="small">(${n} samples, every 10 s)</span></div>`;
}

function paperHtml(job) {
  let html = `<div class="job">${esc(job.name)}</div>`;
  for (const item of job.items) {
    if (item.kind === "text") {
      html += `<div class="${item.align} ${item.bold ? "bold" : ""}">${esc(item.text) || " "}</div>`;
    } else if (item.kind === "qr") {
      html += `<div class="qr">${qrSvg(item.matrix, 110, item.data)}</div><div class="qr-text">${esc(item.data)}</div>`;
    } else if (item.kind === "feed") {
      html += "<div> </div>".repeat(Math.min(item.lines, 3));
    } else if (item.kind === "unknown") {
      html += `<div class="bad">?? ${esc(item.hex)}</div>`;
    }
  }
  return `<div class="paper" data-job="${esc(job.name)}">${html}</div>`;
}

function listHtml(items, fmt, empty) {
  if (!items || !items.length) return `<li class="small">${empty}</li>`;
  return items.slice().reverse().map(i => `<li>${fmt(i)}</li>`).join("");
}

function carsSvg(vehicles) {
  const X = {loop1: 65, both: 160, loop2: 255};
  return vehicles.map(v => `<g class="vehicle" data-pos="${v.pos}"><rect class="car" x="${X[v.pos]}" y="92" width="80" height="36" rx="8"/>` +
    `<text x="${X[v.pos] + 40}" y="115" class="label" fill="#fff">car ${v.id}</text></g>`).join("");
}

function renderLane(lane, state) {
  const f = lane.field;
  const c = state.controller;
  const status = f("controller-status");
  status.textContent = `controller ${c.status}${c.pid ? " (pid " + c.pid + ")" : ""}${c.note ? " — " + c.note : ""}`;
  status.className = "status " + (c.running ? "running" : "ended");
  f("version").textContent = state.version ? `version ${state.version}` : "";
  f("releases").textContent = state.releases.length ? `offered: ${state.releases[state.releases.length - 1]}` : "offers the running version";

  f("speaker-level").textContent = `kiosk speaker ${state.speaker_level > 300 ? "sounding" : "quiet"} (rms ${state.speaker_level})`;

  const screen = state.screen || {};
  f("screen-name").textContent = screen.screen || "—";
  f("custom-code").textContent = (screen.body && screen.body.custom_code) || "";
  f("display").classList.toggle("dark", (screen.body && screen.body.mode) === "dark");
  setHtml(f("display-body"), displayHtml(screen));
  setHtml(f("advert"), advertHtml(screen.body));

  const bridge = state.bridge || {};
  f("bridge-time").textContent = bridge.indicator ? `last indicator record ${bridge.indicator.timestamp}` : "";
  setHtml(f("indicators"), indicatorsHtml(bridge.indicator));
  setHtml(f("resources"), resourcesHtml(bridge.resources));

  const b = state.board;
  f("loop1-shape").classList.toggle("on", b.loop1);
  f("loop2-shape").classList.toggle("on", b.loop2);
  const rad = b.angle * Math.PI / 180;
  const arm = f("arm");
  arm.setAttribute("x2", (200 - 150 * Math.cos(rad)).toFixed(1));
  arm.setAttribute("y2", (62 - 150 * Math.sin(rad) * 0.35).toFixed(1));
  f("light-shape").setAttribute("class", "light " + b.light);
  setHtml(f("cars"), carsSvg(b.vehicles));
  f("barrier").textContent = b.limit_down ? "down" : b.limit_top ? "up" : (b.motion > 0 ? "rising" : b.motion < 0 ? "lowering" : "stopped");
  f("angle").textContent = Math.round(b.angle);
  f("light").textContent = b.light;
  f("loop1").textContent = b.loop1 ? "occupied" : "free";
  f("loop2").textContent = b.loop2 ? "occupied" : "free";

  const reader = state.reader;
  f("reader").textContent = state.has_reader
    ? (reader ? (reader.card ? `on reader: ${reader.card.number} (${rupiah(reader.card.balance)})` : "reader: no card") : "reader not answering")
    : "reported by the card service";

  setHtml(f("events"), state.events.slice(-3).reverse().map(e =>
    `<div class="${e.ok ? "" : "bad"}">${esc(e.time)} ${esc(e.text)}</div>`).join(""));
  setHtml(f("paper"), state.jobs.length ? state.jobs.slice().reverse().map(paperHtml).join("") : `<span class="small">nothing printed yet</span>`);
  setHtml(f("prompts"), listHtml(state.prompts, p => `${esc(p.time.slice(11, 19))} <b>${esc(p.file)}</b>`, "none yet"));
  setHtml(f("screens"), listHtml(state.screens, s => `${esc(s.time)} <b>${esc(s.screen)}</b> ${esc(s.custom_code)} ${esc(String(s.message).replace(/\n/g, " | "))}`, "none yet"));
  setHtml(f("help"), listHtml(state.help, h => `${esc(String(h.date || "").slice(11, 19))} <b>${esc(h.type)}</b> ${esc(h.title || "")} — ${esc(h.message || "")}`, "none"));
  f("folder").textContent = state.folder;
  const log = f("log");
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  const text = state.log.join("\n");
  if (log.textContent !== text) {
    log.textContent = text;
    if (atBottom) log.scrollTop = log.scrollHeight;
  }
}

function fillSelect(select, options) {
  const key = JSON.stringify(options);
  if (select.dataset.key === key) return;
  const keep = select.value;
  select.dataset.key = key;
  select.innerHTML = options.map(([value, label]) => `<option value="${esc(value)}">${esc(label)}</option>`).join("");
  if (options.some(([v]) => v === keep)) select.value = keep;
}

function renderSite(data) {
  const tbody = document.querySelector("#wallet tbody");
  setHtml(tbody, data.wallet.map((c, i) => `<tr><td>${i + 1}</td><td>${esc(c.name)}</td><td>${esc(c.number)}</td><td>${rupiah(c.balance)}</td></tr>`).join(""));
  setHtml(document.querySelector("#visits tbody"), data.visits.slice().reverse().map(v =>
    `<tr data-trx="${esc(v.transaction_id)}"><td>${esc(v.transaction_id)}</td><td>${esc(v.plate)}</td><td class="state">${esc(v.state)}</td>` +
    `<td>${esc(v.ticket_id || v.card_number)}</td><td>${esc(v.in_date || "")}</td><td>${esc(v.out_date || "")}</td>` +
    `<td class="rate">${v.rate === null ? "" : rupiah(v.rate)}</td><td class="payment">${esc(v.payment)}</td></tr>`).join("") ||
    `<tr><td colspan="8" class="small">no visits yet</td></tr>`);
  const cards = data.wallet.map((c, i) => [String(i), `${c.name} …${c.number.slice(-4)} (${rupiah(c.balance)})`]);
  const tickets = data.tickets.map(t => [t.data, `${t.lane} ${t.job}: ${t.data}`]);
  const answers = [["slow", "back end slow (12 s)"], ["drop", "back end drops the request"]]
    .concat(Object.entries(data.backend_answers).map(([code, text]) => [code, `${code} ${text}`]));
  for (const key in lanes) {
    fillSelect(lanes[key].field("backend-choice"), answers);
    fillSelect(lanes[key].field("card-choice"), cards);
    fillSelect(lanes[key].field("ticket-choice"), tickets.length ? tickets : [["", "(no ticket printed yet)"]]);
  }
  document.getElementById("site-status").textContent =
    `${data.time} · ${data.cloud_error || "cloud up"} · lanes in ${data.root}`;
}

async function post(key, action, body) {
  const answer = await fetch(`/api/lanes/${key}/${action}`, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body || {})});
  return answer.json();
}

function wire(key) {
  const lane = lanes[key];
  const f = lane.field;
  lane.root.querySelectorAll("button[data-a]").forEach(button => {
    const a = button.dataset.a;
    button.id = `${key}-btn-${a}`;
    button.addEventListener("click", () => {
      let action = a, body = {};
      if (a === "card") body = {card: Number(f("card-choice").value)};
      else if (a === "scan-ticket") { action = "scan"; body = {text: f("ticket-choice").value}; }
      else if (a === "scan-text") { action = "scan"; body = {text: f("scan-text").value}; }
      else if (a === "camera") body = {plate: f("plate").value};
      else if (a === "unreadable") { action = "camera"; body = {plate: null}; }
      else if (a === "backend") body = {answer: f("backend-choice").value, plate: f("plate").value};
      post(key, action, body).then(poll);
    });
  });
}

// The operator's side of an intercom call, from the page: microphone (or the browser's fake
// device), an offer with every candidate in it (the lane's signalling takes no trickle), the
// lane's answer through the site, and the lane's audio on the page's <audio>.
const calls = {};
window.intercomCalls = calls;

function waitGathered(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise(resolve => {
    const done = () => { if (pc.iceGatheringState === "complete") resolve(); };
    pc.addEventListener("icegatheringstatechange", done);
    setTimeout(resolve, 5000);  // what has been gathered by then will do
  });
}

async function startCall(key) {
  const status = lanes[key].field("call-status");
  hangUp(key);
  try {
    status.textContent = "calling…";
    const stream = await navigator.mediaDevices.getUserMedia({audio: true, video: false});
    const pc = new RTCPeerConnection({iceServers: []});
    calls[key] = {pc, stream, state: "new"};
    stream.getTracks().forEach(track => pc.addTrack(track, stream));
    pc.ontrack = event => { lanes[key].field("call-audio").srcObject = event.streams[0] || new MediaStream([event.track]); };
    pc.onconnectionstatechange = () => {
      calls[key] && (calls[key].state = pc.connectionState);
      status.textContent = `call ${pc.connectionState}`;
    };
    await pc.setLocalDescription(await pc.createOffer());
    await waitGathered(pc);
    const answer = await (await fetch(`/api/lanes/${key}/intercom`, {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({sdp: btoa(pc.localDescription.sdp)})})).json();
    if (answer.code !== 200) throw new Error(answer.message || `code ${answer.code}`);
    await pc.setRemoteDescription({type: "answer", sdp: atob(answer.sdp)});
  } catch (error) {
    hangUp(key);
    status.textContent = "call failed: " + error.message;
  }
}

function hangUp(key) {
  const call = calls[key];
  if (!call) return;
  delete calls[key];
  call.pc.close();
  call.stream.getTracks().forEach(track => track.stop());
  lanes[key].field("call-status").textContent = "hung up";
}

function ensureLanes(states) {
  const main = document.getElementById("lanes");
  for (const state of states) {
    if (lanes[state.key]) continue;
    const root = document.getElementById("lane-template").content.firstElementChild.cloneNode(true);
    root.id = `lane-${state.key}`;
    root.querySelector(".lane-title").textContent =
      `${state.kind === "in" ? "Entry" : "Exit"} lane "${state.key}" — ${state.name} (${state.gate_id})`;
    const fields = {};
    root.querySelectorAll("[data-f]").forEach(el => {
      fields[el.dataset.f] = el;
      el.id = `${state.key}-${el.dataset.f}`;
    });
    lanes[state.key] = {root, field: name => fields[name]};
    main.appendChild(root);
    wire(state.key);
    root.querySelectorAll("button[data-call]").forEach(button => {
      button.id = `${state.key}-btn-${button.dataset.call}`;
      button.addEventListener("click", () => (button.dataset.call === "call" ? startCall : hangUp)(state.key));
    });
  }
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const answer = await fetch("/api/state", {cache: "no-store"});
    const data = await answer.json();
    ensureLanes(data.lanes);
    data.lanes.forEach(state => renderLane(lanes[state.key], state));
    renderSite(data);
  } catch (error) {
    document.getElementById("site-status").textContent = "site not answering: " + error;
  } finally {
    polling = false;
  }
}

poll();
setInterval(poll, POLL_MS);
