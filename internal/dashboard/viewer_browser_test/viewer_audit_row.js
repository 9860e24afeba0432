// One running daemon's viewer page in Chromium: opens <url>/viewer?token=<token>
// headless, switches to the Audit Log tab and waits for the row that the
// expected cells describe (exact Tool, Dir, Agent and Verdict, an Args cell
// holding the given text). Prints what it saw; exits non-zero when the row
// does not show, a request went out without the bearer, or the page failed.
//
//   TOVRA_PLAYWRIGHT_CORE=<playwright-core folder> TOVRA_CHROMIUM=/usr/bin/chromium \
//     node viewer_audit_row.js <url> <token> '{"tool":"Bash","dir":"request","agent":"...","verdict":"allow","args":"..."}'
"use strict";

const assert = require("node:assert/strict");

const { chromium } = require(process.env.TOVRA_PLAYWRIGHT_CORE);

async function main() {
  const [base, token, wantText] = process.argv.slice(2);
  const want = JSON.parse(wantText);
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: process.env.TOVRA_CHROMIUM, headless: true, args });
  const page = await (await browser.newContext()).newPage();
  const api = [];
  const errors = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) api.push({ path: u.pathname + u.search, auth: r.headers()["authorization"] });
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    const audit = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/audit");
    await page.goto(base + "/viewer?token=" + encodeURIComponent(token));
    assert.equal(await page.title(), "Tovra Live Events");
    await page.click('#tabs button[data-tab="audit"]');
    assert.equal((await audit).status(), 200);
    await page.waitForSelector("main tbody tr");
    assert.deepEqual(await page.$$eval("main th", (t) => t.map((x) => x.textContent)),
                     ["Time", "Method", "Dir", "Agent", "Tool", "Args", "Response", "Verdict"]);
    const rows = await page.$$eval("main tbody tr", (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
    console.log("audit rows: " + JSON.stringify(rows));
    const row = rows.find((r) => r[4] === want.tool && r[5].includes(want.args));
    assert.ok(row, "no audit row with tool " + want.tool + " and args holding " + JSON.stringify(want.args));
    assert.deepEqual([row[2], row[3], row[7]], [want.dir, want.agent, want.verdict]);
    assert.match(row[0], /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
    assert.equal(await page.textContent("#stats"), "Entries: " + rows.length);
    assert.ok(api.length > 0 && api.every((a) => a.auth === "Bearer " + token), JSON.stringify(api));
    assert.deepEqual(errors, []);
    console.log("ok - the audit table shows the hook call's row");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.log("not ok - " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
