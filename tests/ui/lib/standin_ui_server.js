// STAND-IN for the UI port of qyx-client, used until the client serves the page itself.
//
// It answers what the page needs of the UI port and nothing more: the assets by the names of
// client/assets/asset_table.tsv ("/" is index.html, "/favicon.ico" favicon.png, "/vendor/..."
// the vendor entries), the generated "/config.js", and POST /api/local/clientlog appended to a
// log file in the client log's line form. Everything else answers 404.
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "application/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

function readAssetTable(assetsDir) {
  const table = new Map();
  for (const line of fs.readFileSync(path.join(assetsDir, "asset_table.tsv"), "utf8").split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const [name, file] = line.split("\t");
    table.set(name, path.join(assetsDir, file));
  }
  return table;
}

function startStandinUi({ root, serverUrl, assetsDir }) {
  const table = readAssetTable(assetsDir);
  const logFile = path.join(root, "qyx_agent.log");
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const p = url.pathname;
    const send = (status, type, body, extra) => {
      res.writeHead(status, Object.assign({ "Content-Type": type }, extra || {}));
      res.end(body);
    };
    if (req.method === "GET" && p === "/config.js") {
      return send(200, "application/javascript; charset=utf-8", "window.QYX_SERVER = " + JSON.stringify(serverUrl) + ";", { "Cache-Control": "no-store" });
    }
    if (req.method === "POST" && p === "/api/local/clientlog") {
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (d) => { body += d; });
      req.on("end", () => {
        let rec;
        try { rec = JSON.parse(body); } catch (e) { return send(400, "text/plain; charset=utf-8", "bad json"); }
        const source = String(rec.source ?? "").trim().slice(0, 80) || "ui";
        fs.appendFileSync(logFile, "[" + Math.floor(Date.now() / 1000) + "] UI " + source + " " + String(rec.message ?? "") + "\n");
        send(200, "application/json", '{"ok":true}');
      });
      return;
    }
    if (req.method !== "GET" && req.method !== "HEAD") return send(404, "text/plain", "");
    let name = null;
    if (p === "/") name = "index.html";
    else if (p === "/app.js" || p === "/style.css" || p === "/icon.svg") name = p.slice(1);
    else if (p === "/favicon.ico") name = "favicon.png";
    else if (p.startsWith("/vendor/") && p.length > 8) name = p.slice(1);
    if (name === null) return send(404, "text/plain", "");
    const file = table.get(name);
    const type = TYPES[path.extname(name)] || "application/octet-stream";
    const noStore = name === "index.html" || name === "app.js" || name === "style.css" ? { "Cache-Control": "no-store" } : {};
    if (!file) return send(200, type, "", noStore);
    fs.readFile(file, (err, data) => (err ? send(200, type, "", noStore) : send(200, type, data, noStore)));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const port = server.address().port;
      resolve({
        port,
        url: "http://127.0.0.1:" + port,
        clientLog: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8") : ""),
        stop: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

module.exports = { startStandinUi, readAssetTable };
