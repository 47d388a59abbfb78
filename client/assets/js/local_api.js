// Requests to the client's local API on the page's own origin.

// ------------------------------------------------------------------ the client's local API
// One request to the page's own origin: the status and the body, as JSON when it is JSON.
async function local(path, opts) {
  const o = Object.assign({ cache: "no-store" }, opts || {});
  if (o.json !== undefined) {
    o.method = o.method || "POST";
    o.headers = { "Content-Type": "application/json" };
    o.body = JSON.stringify(o.json);
    delete o.json;
  }
  const r = await fetch(path, o);
  const text = await r.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
  return { ok: r.ok, status: r.status, statusText: r.statusText, text, json };
}
const jsonError = (a) => (a.json && typeof a.json === "object" && a.json.error ? String(a.json.error) : "");
// A failure answer's JSON `error`, else its body text, else its status text.
const answerText = (a) => jsonError(a) || a.text || a.statusText || "HTTP " + a.status;
const failed = (a) => !a.ok || !!jsonError(a);
// A change on this machine: the answer, or a throw with the failure's text.
async function localDo(path, body) {
  const a = await local(path, { json: body });
  if (failed(a)) throw new Error(answerText(a));
  return a;
}

export { local, jsonError, answerText, failed, localDo };
