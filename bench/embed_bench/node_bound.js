// The bound for the embedding benchmark: the same model and the same token ids through
// onnxruntime-node's own binding, timed per call as the C++ side times its batches.
//   node node_bound.js MODEL IDS_JSON   (IDS_JSON: {"<texts>": [[ids...], ...]})
// Prints {"<texts>": milliseconds per call of that many texts, in batches of 32}.
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, idsFile] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model);
  const sets = JSON.parse(fs.readFileSync(idsFile, 'utf8'));
  const out = {};
  for (const [n, rows] of Object.entries(sets)) {
    const feeds = [];
    for (let i = 0; i < rows.length; i += 32) {
      const batch = rows.slice(i, i + 32);
      const len = Math.max(...batch.map((r) => r.length));
      const ids = new BigInt64Array(batch.length * len).fill(1n);
      const mask = new BigInt64Array(batch.length * len);
      batch.forEach((r, b) => r.forEach((id, t) => { ids[b * len + t] = BigInt(id); mask[b * len + t] = 1n; }));
      const f = {
        input_ids: new ort.Tensor('int64', ids, [batch.length, len]),
        attention_mask: new ort.Tensor('int64', mask, [batch.length, len]),
      };
      if (session.inputNames.includes('token_type_ids'))
        f.token_type_ids = new ort.Tensor('int64', new BigInt64Array(batch.length * len), [batch.length, len]);
      feeds.push(f);
    }
    const call = async () => { for (const f of feeds) await session.run(f); };
    await call();  // warm
    const times = [];
    const until = performance.now() + 2000;
    do {
      const t0 = performance.now();
      await call();
      times.push(performance.now() - t0);
    } while (performance.now() < until && times.length < 50);
    times.sort((a, b) => a - b);
    out[n] = times[Math.floor(times.length / 2)];
  }
  console.log(JSON.stringify(out));
}
main().catch((e) => { console.error(e); process.exit(1); });
