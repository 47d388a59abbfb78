// The page's module graph as its import lines draw it: every import names a module that is there
// and in the asset table as text/javascript, and no module reaches itself through its imports.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");

const ASSETS = path.join(process.env.QYX_SOURCE_DIR || path.resolve(__dirname, "../.."), "client/assets");
const JS = path.join(ASSETS, "js");

// The relative imports of one module: `import … from "./x.js"` and `import "./x.js"`, an import
// list running over several lines included.
function importsOf(text) {
  const out = [];
  const re = /^\s*import\s+(?:[^"';]*?\s+from\s+)?["']([^"']+)["']/gm;
  let m;
  while ((m = re.exec(text))) out.push(m[1]);
  return out;
}

// The first cycle found, as a list of names that starts and ends with the same module; null
// when the graph has none.
function findCycle(graph) {
  const mark = new Map();
  const stack = [];
  function visit(v) {
    mark.set(v, 1);
    stack.push(v);
    for (const w of graph.get(v) || []) {
      if (mark.get(w) === 1) return stack.slice(stack.indexOf(w)).concat(w);
      if (!mark.has(w)) {
        const c = visit(w);
        if (c) return c;
      }
    }
    stack.pop();
    mark.set(v, 2);
    return null;
  }
  for (const v of graph.keys()) {
    if (mark.has(v)) continue;
    const c = visit(v);
    if (c) return c;
  }
  return null;
}

function moduleGraph() {
  const graph = new Map();
  for (const f of fs.readdirSync(JS).filter((n) => n.endsWith(".js")).sort()) {
    graph.set(f, importsOf(fs.readFileSync(path.join(JS, f), "utf8")).map((s) => {
      assert.match(s, /^\.\/[a-z0-9_]+\.js$/, f + " imports " + s + ": only modules beside it");
      return s.slice(2);
    }));
  }
  return graph;
}

test("the cycle finder sees a cycle and a clean graph", () => {
  assert.deepEqual(findCycle(new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]]])), ["a", "b", "c", "a"]);
  assert.deepEqual(findCycle(new Map([["a", ["a"]]])), ["a", "a"]);
  assert.equal(findCycle(new Map([["a", ["b", "c"]], ["b", ["c"]], ["c", []]])), null);
  assert.deepEqual(importsOf('import { a,\n  b } from "./x.js";\nimport "./y.js";\nconst s = "import z";\n'), ["./x.js", "./y.js"]);
});

test("the page's modules import each other without a cycle", () => {
  const graph = moduleGraph();
  assert.ok(graph.size > 1);
  for (const [f, deps] of graph) for (const d of deps) assert.ok(graph.has(d), f + " imports missing " + d);
  const cycle = findCycle(graph);
  assert.equal(cycle, null, "import cycle: " + (cycle || []).join(" -> "));
});

test("the entry and every module are in the asset table as text/javascript", () => {
  const rows = new Map();
  for (const line of fs.readFileSync(path.join(ASSETS, "asset_table.tsv"), "utf8").split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const [name, file, type] = line.split("\t");
    rows.set(name, { file, type });
  }
  for (const f of moduleGraph().keys()) {
    const row = rows.get("js/" + f);
    assert.ok(row, "js/" + f + " is not in the asset table");
    assert.equal(row.file, "js/" + f);
    assert.equal(row.type, "text/javascript", "js/" + f);
  }
  const entry = importsOf(fs.readFileSync(path.join(ASSETS, "app.js"), "utf8"));
  assert.ok(entry.length > 0);
  for (const s of entry) assert.ok(rows.has(s.replace(/^\.\//, "")), "app.js imports " + s + " outside the table");
});

// The entry names every module, so the browser fetches them all at once, in the order they run.
test("the entry imports every module, each after the modules it imports", () => {
  const graph = moduleGraph();
  const entry = importsOf(fs.readFileSync(path.join(ASSETS, "app.js"), "utf8")).map((s) => s.replace(/^\.\/js\//, ""));
  assert.deepEqual([...entry].sort(), [...graph.keys()].sort());
  entry.forEach((f, i) => {
    for (const d of graph.get(f)) assert.ok(entry.indexOf(d) < i, "app.js imports " + f + " before " + d);
  });
});
