// The kit the chat turn's modules and the panels share: state, requests, storage and chat paths.
import { state, el, errText } from "./core.js";

const $ = (id) => document.getElementById(id);
const W = window;
const toast = (t, ms) => W.toast(t, ms);
const api = (p, o) => W.api(p, o);
function lsGet(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
function lsSet(k, v) { try { localStorage.setItem(k, v); return true; } catch (e) { return false; } }
function lsDel(k) { try { localStorage.removeItem(k); } catch (e) { /* nothing to drop */ } }
// A failure answer's JSON `error` when there is one, else its body text, else the status text.
async function failureText(r) {
  let body = "";
  try { body = await r.text(); } catch (e) { body = ""; }
  try { const j = JSON.parse(body); if (j && j.error) return String(j.error); } catch (e) { /* plain */ }
  return body || r.statusText || "HTTP " + r.status;
}
const enc = encodeURIComponent;
const curId = () => (state.current ? state.current.id : null);
const chatPath = (id, tail) => "/api/chats/" + enc(id) + (tail || "");
function post(path, body) {
  return api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
}
// Entry points of the modules above the composer, the queue and the statistics (turns, queue),
// handed over as those load: calls up the module graph go through here.
const late = {};
function provide(fns) { Object.assign(late, fns); }

// The helpers the panels below share, so each panel's body starts from the same kit.
// `panes` holds each settings pane's loading, set by the panel that owns the pane:
// panes[key] = { load() } (and `leave()` when the pane runs something while shown).
const panes = {};
const kit = { state, $, W, toast, api, lsGet, lsSet, lsDel, el, errText, failureText, enc, curId, chatPath, post, panes };
W.__qyxKit = kit;

export { state, el, errText, $, W, toast, api, lsGet, lsSet, lsDel, failureText, enc, curId,
  chatPath, post, late, provide, kit, panes };
