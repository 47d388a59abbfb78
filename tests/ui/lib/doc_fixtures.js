// Documents made at test time for the composer's file conversions: a PDF of text pages (each
// says "Page <n>" and the words) with a correct cross-reference table, and a DOCX from Markdown
// through pandoc.
"use strict";
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

function makePdf(pages, words) {
  const w = words === undefined ? "hello pdf" : words;
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>"];
  const kids = Array.from({ length: pages }, (_, i) => (4 + 2 * i) + " 0 R ").join("");
  objects.push("<< /Type /Pages /Kids [" + kids + "] /Count " + pages + " >>");
  objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (let i = 0; i < pages; i++) {
    objects.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 3 0 R >> >> /Contents " + (5 + 2 * i) + " 0 R >>");
    const content = "BT /F1 18 Tf 20 100 Td (Page " + (i + 1) + " " + w + ") Tj ET";
    objects.push("<< /Length " + content.length + " >>\nstream\n" + content + "\nendstream");
  }
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += (i + 1) + " 0 obj\n" + o + "\nendobj\n"; });
  const xref = out.length;
  out += "xref\n0 " + (objects.length + 1) + "\n0000000000 65535 f \n";
  for (const off of offsets) out += String(off).padStart(10, "0") + " 00000 n \n";
  out += "trailer\n<< /Size " + (objects.length + 1) + " /Root 1 0 R >>\nstartxref\n" + xref + "\n%%EOF\n";
  return Buffer.from(out, "latin1");
}

function makeDocx(markdown) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qyx-ui-docx-"));
  try {
    const out = path.join(dir, "d.docx");
    execFileSync("pandoc", ["-f", "markdown", "-o", out], { input: markdown });
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { makePdf, makeDocx };
