// The secret-scan peer of bench/classify_bench.cc: secretlint with its
// recommended preset, over the same texts in one Node process.
//
//   node classify_secretlint_peer.mjs <secretlint folder> <corpus.json>
//
// corpus.json: {"min_seconds": s, "groups": [{"name": n, "texts": [t...],
// "planted": [token or "" per text]}]}. Per group: one warm-up pass over all
// texts, then whole passes until min_seconds have gone by; prints one JSON
// object: per group the bytes, the passes timed, the mean seconds per pass,
// and per text whether a message's range overlaps the planted token.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peerDir, corpusPath] = process.argv.slice(2);
const mod = (p) => import(pathToFileURL(path.join(peerDir, "node_modules", p)).href);
const { lintSource } = await mod("@secretlint/core/module/index.js");
const { creator } = await mod("@secretlint/secretlint-rule-preset-recommend/module/index.js");
const config = { rules: [{ id: "@secretlint/secretlint-rule-preset-recommend", rule: creator }] };

const corpus = JSON.parse(readFileSync(corpusPath, "utf8"));

async function lintAll(texts) {
  const out = [];
  for (let i = 0; i < texts.length; i++) {
    out.push(
      await lintSource({
        source: { content: texts[i], filePath: `/corpus/text${i}.txt`, ext: ".txt", contentType: "text" },
        options: { config, noPhysicFilePath: true },
      }),
    );
  }
  return out;
}

const result = { groups: [] };
for (const g of corpus.groups) {
  const warm = await lintAll(g.texts);
  const found = g.texts.map((t, i) => {
    let token = g.planted[i];
    if (!token) return null;
    // A token with line feeds stands escaped in JSON text: look for its first line.
    if (t.indexOf(token) < 0) token = token.split("\n")[0];
    const at = t.indexOf(token);
    if (at < 0) return "";
    const hit = warm[i].messages.find((m) => m.range[0] < at + token.length && at < m.range[1]);
    return hit ? hit.ruleId : "";
  });
  const messages = warm.reduce((n, r) => n + r.messages.length, 0);
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (passes < 1 || elapsed < corpus.min_seconds) {
    await lintAll(g.texts);
    passes++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  const bytes = g.texts.reduce((n, t) => n + Buffer.byteLength(t), 0);
  result.groups.push({ name: g.name, bytes, passes, seconds_per_pass: elapsed / passes, messages, found });
}
process.stdout.write(JSON.stringify(result));
