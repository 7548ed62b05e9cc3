# SPDX-License-Identifier: Apache-2.0
"""The page: its style, the inline script that renders the table and the views, and the frame.

Everything the page shows comes from one JSON blob (``<script type="application/json"
id="report-data">``); the table renders only the rows in sight, so a page of 100,000 files
answers at once. plotly.js is inlined once. The Content-Security-Policy lets the page load
nothing from anywhere: a figure that tried would be refused by the browser.
"""

from __future__ import annotations

import html
import json
from typing import Any

# Audio plays from the page's own data: URIs; a file: link is a navigation, which this leaves alone.
CSP = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "img-src data: blob:; font-src data:; media-src data:")

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1400px; padding: 0 1em; color: #222; }
p, figcaption { overflow-wrap: anywhere; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.8em; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { border: 1px solid #ddd; padding: 2px 6px; text-align: left; }
#summary th { font-weight: normal; color: #555; } #summary td { text-align: right; }
.controls { display: flex; gap: 1em; align-items: center; margin: 0.5em 0; flex-wrap: wrap; }
#filter { width: 28em; max-width: 100%; box-sizing: border-box; padding: 4px 6px; font-size: 0.95em; }
#files-count { color: #444; }
#folder-chip[hidden] { display: none; }
#folder-chip { background: #e8eef8; border-radius: 3px; padding: 2px 6px; }
#folder-chip button { border: 0; background: none; cursor: pointer; }
#files-scroll { height: 60vh; overflow: auto; border: 1px solid #ccc; }
#files { table-layout: fixed; width: 100%; border-collapse: separate; border-spacing: 0; }
#files th, #files td { box-sizing: border-box; }
#files th { position: sticky; top: 0; background: #f3f3f3; cursor: pointer; z-index: 1;
            user-select: none; border-width: 0 1px 1px 0; vertical-align: bottom;
            font-weight: 600; }
#files th.sorted-asc::after { content: " \\25B2"; font-size: 0.8em; }
#files th.sorted-desc::after { content: " \\25BC"; font-size: 0.8em; }
#files td { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; height: 20px;
            line-height: 20px; padding: 0 6px; border-width: 0 1px 1px 0; }
#files td.num { text-align: right; font-variant-numeric: tabular-nums; }
#files tr.row { cursor: pointer; } #files tr.row:hover td { background: #eef3fb; }
#files tr.failed td.state { color: #a02a1c; }
#files td.bad { background: #f6d5d1; font-weight: bold; }
#files tr.spacer td { padding: 0; border: 0; height: auto; }
#files tr.selected td { outline: 1px solid #1f3b73; }
#detail { border: 1px solid #bbb; border-radius: 4px; padding: 0.6em 1em; margin: 1em 0;
          background: #fcfcfc; }
#detail[hidden] { display: none; }
#detail h3 { margin: 0.2em 0; font-size: 1.05em; word-break: break-all; }
#detail .close { float: right; }
#detail table { margin: 0.5em 0; display: block; max-width: 100%; overflow-x: auto; }
#detail td.bad { background: #f6d5d1; font-weight: bold; }
#detail .note { color: #555; font-size: 0.9em; }
#detail .unreadable { color: #a02a1c; }
#folders-scroll { max-height: 22em; overflow: auto; }
#configurations code { word-break: break-all; }
#folders tr { cursor: pointer; } #folders tr:hover td { background: #eef3fb; }
#folders td.num { text-align: right; }
figure { margin: 1.2em 0; } figcaption { font-size: 0.88em; color: #444; max-width: 60em; }
.figures { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(560px, 100%), 1fr));
           gap: 0 1.5em; }
.figures figure { min-width: 0; }
code { font-size: 0.95em; }
#reason-filter[hidden] { display: none; }
#detail .reasons { margin: 0.3em 0; } #detail .failed-policy { color: #a02a1c; }
#detail audio { display: block; margin: 0.4em 0; width: min(40em, 100%); }
#detail .group-members a { cursor: pointer; color: #1f3b73; text-decoration: underline; }
#duplicates-scroll { max-height: 26em; overflow: auto; }
#duplicates td.member { cursor: pointer; color: #1f3b73; } #duplicates td.member:hover { background: #eef3fb; }
#duplicates td.num { text-align: right; }
"""

SCRIPT = r"""
(function () {
  "use strict";
  const D = JSON.parse(document.getElementById("report-data").textContent);
  const N = D.rows.path.length, SLOTS = D.slots, NS = SLOTS.length;
  const $ = (id) => document.getElementById(id);
  const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"}[c]));
  const count = (n) => n.toLocaleString("en-US");
  const fmt = (v, digits) => (v === null || v === undefined || Number.isNaN(v)) ? "\u2013" : String(Number(v.toPrecision(digits || 6)));
  const withUnit = (v, unit, digits) => (v === null || v === undefined) ? "\u2013" : fmt(v, digits) + (unit ? "\u00a0" + unit : "");
  const shortLabel = (name) => name.replace(/^STATE_/, "");
  const root = D.root ? D.root.replace(/\/$/, "") + "/" : "";
  const full = (i) => root + D.rows.path[i];
  const labelOf = (i) => D.labels[D.rows.label[i]];
  const codeOf = (i) => D.label_codes[D.rows.label[i]];
  const slotState = (i, s) => D.rows.s[s].charCodeAt(i) - 48;  // -3 absent, 0 not evaluated, 1, 2
  // What the filter searches: the path from the common folder, the full path and the state name.
  const hay = new Array(N);
  for (let i = 0; i < N; i++) hay[i] = (full(i) + "\n" + labelOf(i)).toLowerCase();

  // --- the table -------------------------------------------------------------------------------
  const columns = [{key: "path", title: "path"}, {key: "state", title: "state"}];
  SLOTS.forEach((s, k) => columns.push({key: k, title: s.label + (s.unit && s.unit !== s.label ? " (" + s.unit + ")" : "")}));
  // The columns after the slots (evidence, policy, duplicates): only those some record fills.
  const EXTRA = D.extra;
  EXTRA.forEach((x) => columns.push({key: "x:" + x.key, extra: x, title: x.title}));
  const extraText = (x, v) => v === null || v === undefined ? "\u2013" :
    x.kind === "num" ? fmt(v, 5) : x.kind === "verdict" ? (v ? "passed" : "failed") : String(v);
  const extraBad = (x, v) => x.kind === "verdict" && v === false;
  const table = $("files"), body = table.tBodies[0], scroller = $("files-scroll");
  // Every state name and value whole: the state and value columns are as wide as their widest
  // text (in bold, as a failing value and the header are drawn; a header may wrap between
  // words); the path column takes the rest (at least PATH_MIN), and the table scrolls sideways
  // in its own box when the window is narrower.
  const PATH_MIN = 220, CELL_EXTRA = 14;  // padding and border of a cell (border-box)
  const ruler = document.createElement("canvas").getContext("2d"), font = getComputedStyle(table);
  ruler.font = `bold ${font.fontSize} ${font.fontFamily}`;
  const textWidth = (text) => ruler.measureText(text).width;
  const longest = (texts) => texts.reduce((a, b) => (b.length > a.length ? b : a), "");
  const widestWord = (title) => Math.max(...title.split(" ").map(textWidth));
  const widths = [null, Math.ceil(Math.max(textWidth(longest(D.labels.map(shortLabel))),
                                           widestWord(columns[1].title))) + CELL_EXTRA];
  for (let s = 0; s < NS; s++) {
    // Glyphs differ in width: every distinct text of the greatest length or one less is measured.
    const v = D.rows.v[s];
    let most = 0, texts = new Set();
    for (let i = 0; i < N; i++) {
      const t = withUnit(v[i], SLOTS[s].cell_unit, 5);
      if (t.length < most - 1) continue;
      if (t.length > most) {
        most = t.length;
        texts = new Set(Array.from(texts).filter((kept) => kept.length >= most - 1));
      }
      texts.add(t);
    }
    let widest = widestWord(columns[s + 2].title);
    for (const t of texts) widest = Math.max(widest, textWidth(t));
    widths.push(Math.max(48, Math.ceil(widest) + CELL_EXTRA));
  }
  for (const x of EXTRA) {
    let widest = widestWord(x.title);
    const seen = new Set();
    for (let i = 0; i < N; i++) {
      const t = extraText(x, x.v[i]);
      if (!seen.has(t) && seen.size < 2000) { seen.add(t); widest = Math.max(widest, textWidth(t)); }
    }
    widths.push(Math.min(320, Math.max(48, Math.ceil(widest) + CELL_EXTRA)));
  }
  table.style.minWidth = (PATH_MIN + widths.slice(1).reduce((a, b) => a + b, 0)) + "px";
  table.tHead.innerHTML = "<tr>" + columns.map((c, k) =>
    `<th data-col="${k}"${widths[k] === null ? "" : ` style="width:${widths[k]}px"`} title="sort by ${esc(c.title)}${c.extra && c.extra.note ? " (" + esc(c.extra.note) + ")" : ""}">${esc(c.title)}</th>`).join("") + "</tr>";
  // The policy's reasons by the rule they name: pick one, see the files that failed it.
  const reasonBox = $("reason-filter");
  if (D.rules.length) {
    const counts = D.rules.map(() => 0);
    for (const i in D.row_rules) for (const r of D.row_rules[i]) counts[r]++;
    reasonBox.innerHTML = `<option value="">every file, whatever the policy said</option>` +
      D.rules.map((r, k) => `<option value="${k}">failed: ${esc(r)} (${count(counts[k])} files)</option>`).join("");
    reasonBox.hidden = false;
  }
  let order = Array.from({length: N}, (_, i) => i), view = order, sortCol = -1, sortDir = 1;
  let folder = -1, rowHeight = 21, selected = -1;

  function sortBy(col) {
    sortDir = (col === sortCol) ? -sortDir : 1;
    sortCol = col;
    const c = columns[col], dir = sortDir, idx = Array.from({length: N}, (_, i) => i);
    if (c.key === "path") {
      const p = D.rows.path;
      idx.sort((a, b) => (p[a] < p[b] ? -dir : p[a] > p[b] ? dir : a - b));
    } else if (c.key === "state") {
      idx.sort((a, b) => (codeOf(a) - codeOf(b)) * dir || a - b);
    } else if (c.extra && c.extra.kind !== "num") {
      const v = c.extra.v, key = (x) => x === null || x === undefined ? null : String(x);
      idx.sort((a, b) => {
        const x = key(v[a]), y = key(v[b]);
        if (x === null || y === null) return (x === null) - (y === null) || a - b;
        return (x < y ? -dir : x > y ? dir : a - b);
      });
    } else {
      const v = c.extra ? c.extra.v : D.rows.v[c.key];
      idx.sort((a, b) => {  // rows without a value last, in either direction
        const x = v[a], y = v[b];
        if (x === null || y === null) return (x === null) - (y === null) || a - b;
        return (x - y) * dir || a - b;
      });
    }
    order = idx;
    for (const th of table.tHead.rows[0].cells) th.className = "";
    table.tHead.rows[0].cells[col].className = dir > 0 ? "sorted-asc" : "sorted-desc";
    applyFilter();
  }

  function applyFilter() {
    const q = $("filter").value.trim().toLowerCase();
    const f = D.rows.folder, rule = reasonBox.value === "" ? -1 : Number(reasonBox.value);
    if (!q && folder < 0 && rule < 0) view = order;
    else {
      const out = [];
      for (let k = 0; k < N; k++) {
        const i = order[k];
        if ((folder < 0 || f[i] === folder) && (!q || hay[i].indexOf(q) >= 0) &&
            (rule < 0 || (D.row_rules[i] || []).indexOf(rule) >= 0)) out.push(i);
      }
      view = out;
    }
    $("files-count").textContent = `${count(view.length)} of ${count(N)} files`;
    scroller.scrollTop = 0;
    render(true);
  }

  function rowHtml(i) {
    const cls = ["row"];
    if (codeOf(i) !== 0) cls.push("failed");
    if (i === selected) cls.push("selected");
    let cells = `<td title="${esc(full(i))}">${esc(D.rows.path[i])}</td><td class="state" title="${esc(labelOf(i))}">${esc(shortLabel(labelOf(i)))}</td>`;
    for (let s = 0; s < NS; s++) {  // five digits here, every digit in the file's view
      const bad = slotState(i, s) === 2 ? " bad" : "";
      cells += `<td class="num${bad}">${withUnit(D.rows.v[s][i], SLOTS[s].cell_unit, 5)}</td>`;
    }
    for (const x of EXTRA) {
      const v = x.v[i], t = extraText(x, v);
      cells += `<td class="${x.kind === "num" ? "num" : "text"}${extraBad(x, v) ? " bad" : ""}" title="${esc(t)}">${esc(t)}</td>`;
    }
    return `<tr class="${cls.join(" ")}" data-row="${i}">${cells}</tr>`;
  }

  let drawn = "";
  function render(force) {
    const first = Math.max(0, Math.floor(scroller.scrollTop / rowHeight) - 10);
    const last = Math.min(view.length, first + Math.ceil(scroller.clientHeight / rowHeight) + 30);
    // Redrawn only when other rows come into sight: a row stays the same element under the pointer.
    if (!force && drawn === first + ":" + last) return;
    drawn = first + ":" + last;
    let out = `<tr class="spacer"><td colspan="${columns.length}" style="height:${first * rowHeight}px"></td></tr>`;
    for (let k = first; k < last; k++) out += rowHtml(view[k]);
    out += `<tr class="spacer"><td colspan="${columns.length}" style="height:${(view.length - last) * rowHeight}px"></td></tr>`;
    body.innerHTML = out;
  }

  table.tHead.addEventListener("click", (e) => {
    const th = e.target.closest("th");
    if (th) sortBy(Number(th.dataset.col));
  });
  body.addEventListener("click", (e) => {
    const tr = e.target.closest("tr.row");
    if (tr) openDetail(Number(tr.dataset.row));
  });
  scroller.addEventListener("scroll", () => window.requestAnimationFrame(() => render(false)));
  $("filter").addEventListener("input", applyFilter);
  reasonBox.addEventListener("change", applyFilter);

  function chooseFolder(k) {
    folder = k;
    $("folder-chip").hidden = k < 0;
    $("folder-name").textContent = k < 0 ? "" : (D.folders[k] || D.root || "(top)");
    applyFilter();
  }
  $("folder-clear").addEventListener("click", () => chooseFolder(-1));
  const folders = $("folders");
  if (folders) folders.addEventListener("click", (e) => {
    const tr = e.target.closest("tr[data-folder]");
    if (tr) { chooseFolder(Number(tr.dataset.folder)); $("files-scroll").scrollIntoView(); }
  });

  // --- one file's view ----------------------------------------------------------------------------
  function openDetail(i) {
    selected = i;
    render(true);
    const d = D.detail[i] || null, box = $("detail");
    let h = `<button class="close" type="button">close</button><h3 class="path">${esc(full(i))}</h3>`;
    h += `<p><b>${esc(labelOf(i))}</b>`;
    const err = D.errors[i];
    if (err !== undefined) h += `: ${esc(err)}`;
    h += "</p>";
    if (err === undefined) {
      h += "<table class=\"values\"><thead><tr><th>check</th><th>value</th><th>passes when</th><th>state</th></tr></thead><tbody>";
      for (let s = 0; s < NS; s++) {
        const st = slotState(i, s), state = st === 2 ? "failed" : st === 1 ? "passed" : st === 0 ? "not evaluated" : "\u2013";
        h += `<tr><td>${esc(SLOTS[s].label)}</td><td class="${st === 2 ? "bad" : ""}">${withUnit(D.rows.v[s][i], SLOTS[s].cell_unit)}</td>` +
             `<td>${esc(SLOTS[s].limit || "not known (no --config)")}</td><td class="${st === 2 ? "bad" : ""}">${state}</td></tr>`;
      }
      h += "</tbody></table>";
    }
    if (d && d.details) {
      h += "<table class=\"details\"><thead><tr><th>channel</th>" +
           D.detail_fields.map((f) => `<th>${esc(f[0].replace(/_(dbfs|seconds)$/, "").replace(/_/g, " ") + (f[1] ? " (" + f[1] + ")" : ""))}</th>`).join("") +
           "</tr></thead><tbody>";
      d.details.forEach((c, k) => {
        h += `<tr><td>${k + 1}</td>` + D.detail_fields.map((f) => `<td>${fmt(c[f[0]] === undefined ? null : c[f[0]])}</td>`).join("") + "</tr>";
      });
      h += "</tbody></table>";
    }
    if (d && d.strict) h += `<p>strict: ${d.strict.failed ? "failed" : "passed"}${(d.strict.reasons || []).map((r) => "<br>\u2022 " + esc(r)).join("")}</p>`;
    const pol = D.policy[i];
    if (pol) h += `<p class="reasons policy${pol.passed ? "" : " failed-policy"}">policy${pol.name ? " " + esc(pol.name) : ""}: ${pol.passed ? "passed" : "failed"}${pol.reasons.map((r) => "<br>\u2022 " + esc(r)).join("")}</p>`;
    const g = D.group_of[i];
    if (g !== undefined) {
      const group = D.groups[g], x = (key) => { const c = EXTRA.find((e) => e.key === key); return c ? c.v[i] : null; };
      const score = x("duplicate_score");
      h += `<p class="group">duplicate group <b>${esc(group.id)}</b> (${esc(x("duplicate_kind") || "\u2013")}` +
           `${score === null ? "" : ", score " + fmt(score, 4)}): <span class="group-members">` +
           group.members.filter((m) => m !== i).map((m) => `<a data-row="${m}">${esc(D.rows.path[m])}</a>`).join(", ") + "</span></p>";
    }
    if (d && (d.file_uri || d.audio || d.audio_note)) {
      h += `<div class="listen">`;
      if (d.audio) h += `<audio class="player" controls preload="none" src="${d.audio}"></audio>`;
      if (d.file_uri) h += `<a class="file-link" href="${esc(d.file_uri)}">the file itself</a> (opens where the page is read on the machine that holds it)`;
      if (d.audio_note) h += ` <span class="note audio-note">Audio ${esc(d.audio_note)}.</span>`;
      h += "</div>";
    }
    if (d && d.unmeasured) h += `<p class="note">not measured: ${esc(d.unmeasured)}</p>`;
    if (d && d.fields) h += "<table class=\"fields\"><tbody>" + Object.entries(d.fields).map(([k, v]) =>
      `<tr><th>${esc(k.replace(/_/g, " "))}</th><td>${esc(v === null ? "\u2013" : Array.isArray(v) ? v.join("; ") : String(v))}</td></tr>`).join("") + "</tbody></table>";
    if (d && d.wave) h += "<div class=\"wave\"></div><p class=\"note\">" + esc(d.wave_note) + "</p>";
    if (d && d.power) h += "<div class=\"long-term-power\"></div><p class=\"note\">The long-term spectrum the evidence reads the bandwidth and the hum from (the library's own transform, 200 ms Hann frames; a full-scale sine reads 0 dB in its 5 Hz bin): the speech frames (solid) and the frames near the noise floor (dotted), the bandwidth edge (dashed) and the mains lines of any hum found (red).</p>";
    else if (d && d.unreadable) h += `<p class="unreadable">The recording can't be drawn: ${esc(d.unreadable)}. The values above are the record's.</p>`;
    else h += `<p class="note">No figure for this file: the report draws the ${count(D.detail_cap)} worst failing files and those named with --file.</p>`;
    box.innerHTML = h;
    box.hidden = false;
    box.querySelector(".close").addEventListener("click", () => { box.hidden = true; selected = -1; render(true); });
    if (d && d.wave) drawWave(box.querySelector(".wave"), d.wave, d.segments || [], d.power || []);
    if (d && d.power) drawPower(box.querySelector(".long-term-power"), d.power);
    for (const a of box.querySelectorAll(".group-members a")) a.addEventListener("click", () => openDetail(Number(a.dataset.row)));
    box.scrollIntoView({block: "nearest"});
  }

  function drawWave(el, w, segments, power) {
    const n = w.channels.length, data = [], shapes = [], layout = {
      height: 120 + 110 * n, margin: {l: 55, r: 15, t: 10, b: 40}, showlegend: false,
      hovermode: "closest", font: {family: "sans-serif"}};
    const columns = w.channels[0].lo.length, step = w.seconds / columns;
    const t = Array.from({length: columns}, (_, k) => (k + 0.5) * step);
    const back = t.slice().reverse();
    w.channels.forEach((c, k) => {
      const axis = k === 0 ? "y" : "y" + (k + 1), name = k === 0 ? "yaxis" : "yaxis" + (k + 1);
      const top = 1 - k / n, gap = n > 1 ? 0.04 : 0;
      layout[name] = {domain: [1 - (k + 1) / n + gap, top], range: [-1.05, 1.05], fixedrange: true,
                      title: {text: n > 1 ? "ch " + (k + 1) : "amplitude"}, zeroline: false};
      data.push({type: "scatter", mode: "lines", x: t.concat(back), y: c.hi.map((v) => v / 1000).concat(c.lo.slice().reverse().map((v) => v / 1000)),
                 fill: "toself", fillcolor: "#2c5d8f", line: {width: 0.6, color: "#2c5d8f"}, yaxis: axis, hoverinfo: "skip"});
      if (c.clips.length) data.push({type: "scatter", mode: "markers", x: c.clips, y: c.clips.map(() => 1.0), yaxis: axis,
                 marker: {color: "#c0392b", symbol: "triangle-down", size: 8}, hovertemplate: "clipped run near %{x:.3f} s<extra></extra>"});
      for (const seg of (segments[k] || [])) shapes.push({type: "rect", xref: "x", yref: axis + " domain", x0: seg[0], x1: seg[1],
                 y0: 0, y1: 1, fillcolor: "rgba(58,143,75,0.18)", line: {width: 0}, layer: "below"});
      // The channel's noise floor and speech level, drawn at the amplitude of their RMS.
      const levels = power[k] || {};
      for (const [name, color] of [["noise_floor_dbfs", "#777"], ["speech_level_dbfs", "#d9822b"]]) {
        const dbfs = levels[name];
        if (dbfs === null || dbfs === undefined) continue;
        const a = Math.pow(10, dbfs / 20);
        for (const y of [a, -a]) data.push({type: "scatter", mode: "lines", x: [0, w.seconds], y: [y, y], yaxis: axis,
          line: {dash: "dash", width: 1.2, color: color}, name: name, hovertemplate: `${name.replace(/_dbfs$/, "").replace(/_/g, " ")} ${fmt(dbfs, 4)} dBFS<extra></extra>`});
      }
    });
    layout.xaxis = {title: {text: "time (s)"}, range: [0, w.seconds], anchor: n === 1 ? "y" : "y" + n};
    layout.shapes = shapes;
    Plotly.newPlot(el, data, layout, {displaylogo: false, responsive: true});
  }

  function drawPower(el, power) {
    const data = [], shapes = [], colors = ["#2c5d8f", "#3a8f4b", "#8e44ad", "#b9770e"];
    power.slice(0, colors.length).forEach((p, k) => {
      if (!p) return;
      const color = colors[k], label = power.length > 1 ? "ch " + (k + 1) + " " : "";
      data.push({type: "scatter", mode: "lines", x: p.hz, y: p.speech, name: label + "speech frames", line: {color: color, width: 1.3},
                 hovertemplate: "%{x:.0f} Hz: %{y:.1f} dB<extra>" + label + "speech</extra>"});
      data.push({type: "scatter", mode: "lines", x: p.hz, y: p.noise, name: label + "noise frames", line: {color: color, width: 1, dash: "dot"},
                 hovertemplate: "%{x:.0f} Hz: %{y:.1f} dB<extra>" + label + "noise</extra>"});
      if (p.bandwidth_hz !== null) shapes.push({type: "line", xref: "x", yref: "paper", x0: p.bandwidth_hz, x1: p.bandwidth_hz, y0: 0, y1: 1,
                 line: {dash: "dash", color: color, width: 1.5}, name: "bandwidth"});
      if (p.hum_hz !== null) for (let m = 1; m <= 4; m++) shapes.push({type: "line", xref: "x", yref: "paper", x0: p.hum_hz * m, x1: p.hum_hz * m,
                 y0: 0, y1: 1, line: {color: "#c0392b", width: 1}, name: "hum"});
    });
    const first = power.find((p) => p) || {};
    const title = [first.bandwidth_hz !== null && first.bandwidth_hz !== undefined ? `bandwidth ${fmt(first.bandwidth_hz)} Hz` : "no bandwidth measured",
                   first.hum_hz !== null && first.hum_hz !== undefined ? `hum ${first.hum_hz} Hz, ${fmt(first.hum_db, 3)} dB over its neighbours` : "no hum"].join("; ");
    Plotly.newPlot(el, data, {height: 300, margin: {l: 55, r: 15, t: 30, b: 40}, title: {text: title, font: {size: 12}},
      xaxis: {title: {text: "frequency (Hz)"}, type: "log"}, yaxis: {title: {text: "dB (full-scale sine: 0)"}},
      shapes: shapes, legend: {orientation: "h"}, font: {family: "sans-serif"}}, {displaylogo: false, responsive: true});
  }

  const duplicates = $("duplicates");
  if (duplicates) duplicates.addEventListener("click", (e) => {
    const td = e.target.closest("td.member");
    if (td) { openDetail(Number(td.dataset.row)); $("detail").scrollIntoView({block: "nearest"}); }
  });

  // --- the figures ------------------------------------------------------------------------------
  for (const f of D.figures) {
    const el = document.querySelector(`#${f.id} .plot`);
    Plotly.newPlot(el, f.plot.data, f.plot.layout, {displaylogo: false, responsive: true});
    if (f.id === "report-states") el.on("plotly_click", (e) => {
      $("filter").value = e.points[0].y; chooseFolder(-1); $("files-scroll").scrollIntoView();
    });
    if (f.id === "report-duration-voice") el.on("plotly_click", (e) => {
      const p = e.points[0];
      if (p.customdata !== undefined) openDetail(p.customdata);
    });
  }

  const probe = document.createElement("tbody");  // the height of one row, as this browser draws it
  table.appendChild(probe);
  if (N) { probe.innerHTML = rowHtml(0); rowHeight = probe.rows[0].getBoundingClientRect().height || rowHeight; }
  table.removeChild(probe);
  applyFilter();
  document.body.dataset.ready = "1";
})();
"""


def blob(data: Any) -> str:
    """JSON that can sit inside a <script> element: ASCII only, no '<' to end it early."""
    return json.dumps(data, ensure_ascii=True, separators=(",", ":"), allow_nan=False
                      ).replace("<", "\\u003c")


def page(title: str, summary: list[tuple[str, str]], configuration_html: str, folders_html: str,
         figures_html: str, data: Any, plotly_js: str, duplicates_html: str = "") -> str:
    rows = "".join(f'<tr><th>{html.escape(k)}</th><td data-key="{html.escape(k)}">'
                   f"{html.escape(v)}</td></tr>" for k, v in summary)
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="{CSP}">
<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>
<h1>{html.escape(title)}</h1>
<table id="summary"><tbody>{rows}</tbody></table>
{configuration_html}
<h2>Files</h2>
<div id="files-section"><div class="controls"><input id="filter" type="search" placeholder="filter by path, folder or state"
 aria-label="filter by path, folder or state"><span id="files-count"></span>
<select id="reason-filter" aria-label="files failing a policy rule" hidden></select>
<span id="folder-chip" hidden>folder: <span id="folder-name"></span>
<button id="folder-clear" type="button" title="show every folder">&#x2715;</button></span>
<span class="note">Click a header to sort, a row to open the file.</span></div>
<div id="files-scroll"><table id="files"><thead></thead><tbody></tbody></table></div></div>
<section id="detail" hidden></section>
{duplicates_html}
<h2>Folders</h2>
{folders_html}
<h2>Figures</h2>
<div class="figures">{figures_html}</div>
<script>{plotly_js}</script>
<script type="application/json" id="report-data">{blob(data)}</script>
<script>{SCRIPT}</script>
</body></html>
"""
