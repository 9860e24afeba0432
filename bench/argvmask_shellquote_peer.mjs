// The tokenizer peer of bench/argvmask_bench.cc: shell-quote's parse over
// the same lines in one Node process.
//
//   node argvmask_shellquote_peer.mjs <shell-quote folder> <lines.json>
//
// lines.json: {"min_seconds": s, "lines": [line...]}. Warm-up passes first
// (one second's worth, so the JIT has settled), then whole passes until
// min_seconds have gone by, each call timed on its own; prints one JSON
// object: the passes timed, the mean seconds per pass, the p50 and p99 of
// one call in nanoseconds and the tokens parse returns per pass.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [peerDir, linesPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { parse } = require(path.resolve(peerDir, "index.js"));
const corpus = JSON.parse(readFileSync(linesPath, "utf8"));
const lines = corpus.lines;

let sink = 0;
const warmEnd = process.hrtime.bigint() + 1000000000n;
while (process.hrtime.bigint() < warmEnd) for (const l of lines) sink += parse(l).length;

let tokens = 0;
for (const l of lines) tokens += parse(l).length;

const samples = [];
let passes = 0;
let elapsed = 0;
const start = process.hrtime.bigint();
while (passes < 1 || elapsed < corpus.min_seconds) {
  for (const l of lines) {
    const t0 = process.hrtime.bigint();
    sink += parse(l).length;
    samples.push(Number(process.hrtime.bigint() - t0));
  }
  passes++;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
}
samples.sort((a, b) => a - b);
const at = (p) => samples[Math.min(samples.length - 1, Math.round(p * (samples.length - 1)))];
process.stdout.write(
  JSON.stringify({ passes, seconds_per_pass: elapsed / passes, p50_ns: at(0.5), p99_ns: at(0.99), tokens, sink }),
);
