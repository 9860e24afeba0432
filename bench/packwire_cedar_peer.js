// The pack benchmark's peer: Cedar (the @cedar-policy/cedar-wasm build for
// Node) judging the benchmark's equivalent policy set over the same calls.
// Started by packwire_bench with the module path and an input file
// {"policies": {id: text}, "calls": [{"tool", "context"}], "reps", "rounds"};
// prints one JSON line with the load times, the per-call median of the
// repetitions' means, and the policies each call fired.
'use strict';
const fs = require('fs');

const now = () => process.hrtime.bigint();
const t0 = now();
const cedar = require(process.argv[2]);
const t1 = now();
const input = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const t2 = now();
const parsed = cedar.preparsePolicySet('pack', { staticPolicies: input.policies });
const t3 = now();
if (parsed.type !== 'success') {
  console.log(JSON.stringify({ error: parsed.errors }));
  process.exit(1);
}
const calls = input.calls.map((c) => ({
  principal: { type: 'Agent', id: 'agent' },
  action: { type: 'Action', id: 'tool_call' },
  resource: { type: 'Tool', id: c.tool },
  context: c.context,
  preparsedPolicySetId: 'pack',
  entities: [],
}));
const judge = (call) => {
  const a = cedar.statefulIsAuthorized(call);
  if (a.type !== 'success') throw new Error(JSON.stringify(a.errors));
  return a.response.diagnostics.reason;
};
const fired = calls.map((c) => judge(c).slice().sort());
for (let i = 0; i < 2000; i++) judge(calls[i % calls.length]);
const means = [];
for (let r = 0; r < input.reps; r++) {
  const n = input.rounds * calls.length;
  const s = now();
  for (let i = 0; i < n; i++) judge(calls[i % calls.length]);
  means.push(Number(now() - s) / 1000 / n);
}
const sorted = means.slice().sort((a, b) => a - b);
console.log(JSON.stringify({
  module_load_ms: Number(t1 - t0) / 1e6,
  preparse_ms: Number(t3 - t2) / 1e6,
  median_us: sorted[Math.floor(sorted.length / 2)],
  means_us: means,
  fired,
}));
