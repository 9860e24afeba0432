// The viewer page in Chromium: starts the fixture server given as the first
// argument, drives Debian's Chromium headless through playwright-core and
// checks what a person sees and what the page sends. One line per case;
// exits non-zero when any case fails.
//
//   TOVRA_PLAYWRIGHT_CORE=<playwright-core folder> TOVRA_CHROMIUM=/usr/bin/chromium \
//     node viewer_browser.js <viewer_fixture_server>
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const readline = require("node:readline");

const { chromium } = require(process.env.TOVRA_PLAYWRIGHT_CORE);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startFixture(bin) {
  const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  let waiter = null;
  readline.createInterface({ input: child.stdout }).on("line", (l) => {
    if (waiter) {
      const w = waiter;
      waiter = null;
      w(l);
    } else {
      lines.push(l);
    }
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => { waiter = r; }));
  const exited = new Promise((r) => child.on("exit", r));
  const fx = JSON.parse(await next());
  fx.send = async (cmd) => {
    child.stdin.write(cmd + "\n");
    assert.equal(await next(), "ok " + cmd);
  };
  fx.stop = async () => {
    child.stdin.end();
    await exited;
  };
  return fx;
}

// A fresh browser context and page that records its /api requests, page
// errors and console errors.
async function open(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const rec = { context, page, api: [], pageErrors: [], consoleErrors: [] };
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) {
      rec.api.push({ path: u.pathname + u.search, auth: r.headers()["authorization"] });
    }
  });
  page.on("pageerror", (e) => rec.pageErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") rec.consoleErrors.push(m.text()); });
  if (url) await page.goto(url);
  return rec;
}

// Console errors other than the browser's own note of a refused request.
function scriptErrors(rec) {
  return rec.consoleErrors.filter((t) => !/^Failed to load resource/.test(t));
}

const cardPids = (page) =>
  page.$$eval("main .cards .card", (cs) => cs.filter((c) => !c.classList.contains("hidden")).map((c) => c.dataset.rootPid));
const sessionRequests = (rec) => rec.api.filter((a) => a.path.startsWith("/api/es/sessions")).length;

async function main() {
  const fx = await startFixture(process.argv[2]);
  const base = fx.url;
  const tokenPath = fx.data_dir + "/dashboard-token";
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: process.env.TOVRA_CHROMIUM, headless: true, args });
  const withToken = base + "/viewer?token=" + fx.token;
  let good = null;  // the page most cases share

  const cases = [
    ["the page is served whole, without the token, the same every time", async () => {
      const a = await fetch(base + "/viewer");
      const body = await a.text();
      const again = await (await fetch(base + "/viewer")).text();
      assert.equal(a.status, 200);
      assert.equal(a.headers.get("content-type"), "text/html; charset=utf-8");
      assert.equal(again, body);
      assert.ok(!body.includes(fx.token));
      assert.ok(!body.includes("TOVRA_HIDDEN_RANGES") && !body.includes("__TOVRA_DASHBOARD_TOKEN_PATH__"));
      assert.ok(fx.data_dir.includes('"') && fx.data_dir.includes("\\"));
      assert.ok(body.includes("const TOKEN_PATH = " + JSON.stringify(tokenPath) + ";"));
    }],
    ["without a token: the instruction with the path, nothing fetched", async () => {
      const rec = await open(browser, base + "/viewer");
      assert.equal(await rec.page.title(), "Tovra Live Events");
      await sleep(3500);
      assert.equal(rec.api.length, 0);
      assert.equal(await rec.page.textContent("main"),
                   "No token. Add ?token=YOUR_TOKEN to the URL. Get token: cat " + tokenPath);
      await rec.context.close();
    }],
    ["?token= is stored, sent as the bearer, and reused after a reload without it", async () => {
      good = await open(browser, withToken);
      await good.page.waitForSelector('main .card[data-root-pid="4101"]');
      assert.equal(await good.page.evaluate(() => localStorage.getItem("tovra_token")), fx.token);
      const before = good.api.length;
      await good.page.goto(base + "/viewer");
      await good.page.waitForSelector('main .card[data-root-pid="4101"]');
      assert.ok(good.api.length > before);
      assert.ok(good.api.every((a) => a.auth === "Bearer " + fx.token), JSON.stringify(good.api));
    }],
    ["a wrong token: 401s, nothing rendered, no script errors", async () => {
      const rec = await open(browser);
      const refused = rec.page.waitForResponse((r) => r.url().includes("/api/es/sessions"));
      await rec.page.goto(base + "/viewer?token=WRONG");
      assert.equal((await refused).status(), 401);
      await sleep(300);
      assert.deepEqual(await cardPids(rec.page), []);
      assert.ok(!(await rec.page.isVisible("text=No sessions detected yet.")));
      assert.ok(!(await rec.page.textContent("main")).includes("No token."));
      assert.deepEqual(rec.pageErrors, []);
      assert.deepEqual(scriptErrors(rec), []);
      await rec.context.close();
    }],
    ["a refused refresh leaves the view as it was", async () => {
      const rec = await open(browser, withToken);
      await rec.page.waitForSelector('main .card[data-root-pid="4303"]');
      const shown = await rec.page.textContent("main .cards");
      await rec.page.route("**/api/**", (route) =>
        route.continue({ headers: { ...route.request().headers(), authorization: "Bearer WRONG" } }));
      const refused = rec.page.waitForResponse((r) => r.url().includes("/api/es/sessions"));
      await rec.page.click("#refresh");
      assert.equal((await refused).status(), 401);
      await sleep(300);
      assert.equal(await rec.page.textContent("main .cards"), shown);
      assert.deepEqual(await cardPids(rec.page), ["4101", "4202", "4303"]);
      assert.deepEqual(rec.pageErrors, []);
      assert.deepEqual(scriptErrors(rec), []);
      await rec.context.close();
    }],
    ["cards newest first, ended and idle ones marked, one node per root PID", async () => {
      const page = good.page;
      assert.deepEqual(await cardPids(page), ["4101", "4202", "4303"]);
      const titleA = await page.textContent('.card[data-root-pid="4101"] .card-title');
      assert.match(titleA, /^claude-code · ~\/W\/proj<U\+202E><U\+200B>x\ty · (just now|\d+s ago)$/);
      assert.match(await page.textContent('.card[data-root-pid="4303"] .card-title'), /^\(ended\) · 1h ago$/);
      assert.equal(await page.textContent('.card[data-root-pid="4101"] .count'), "12 events");
      assert.ok(await page.$eval('.card[data-root-pid="4202"]', (c) => c.classList.contains("dim")));
      assert.match(await page.textContent('.card[data-root-pid="4101"] .card-meta'), /claude 01234567/);
      await page.evaluate(() => { document.querySelector('.card[data-root-pid="4101"]').__seen = true; });
      await page.waitForResponse((r) => r.url().includes("/api/es/sessions"), { timeout: 5000 });
      await sleep(300);
      assert.ok(await page.$eval('.card[data-root-pid="4101"]', (c) => c.__seen === true));
      await fx.send("empty");
      await page.click("#refresh");
      await page.waitForSelector("text=No sessions detected yet.");
      assert.deepEqual(await cardPids(page), []);
      await fx.send("full");
      await page.click("#refresh");
      await page.waitForSelector('main .card[data-root-pid="4101"]');
    }],
    ["markup in data is shown as text and never runs", async () => {
      const page = good.page;
      assert.ok((await page.textContent('.card[data-root-pid="4202"]')).includes("<img src=x onerror=window.__x=1>"));
      assert.equal(await page.$$eval("img", (i) => i.length), 0);
      assert.equal(await page.evaluate(() => typeof window.__x), "undefined");
    }],
    ["ES/NE Events and Audit Log tables", async () => {
      const page = good.page;
      await page.click('#tabs button[data-tab="events"]');
      await page.waitForSelector("main tbody tr");
      assert.deepEqual(await page.$$eval("main th", (t) => t.map((x) => x.textContent)),
                       ["Time", "Source", "Action", "Platform", "Tool/Path", "Decision", "Session", "Labels"]);
      const rows = await page.$$eval("main tbody tr", (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
      assert.deepEqual(rows.map((r) => r[2]), ["LLM_CONNECTION", "MCP_TOOL_CALL", "EXEC"]);
      assert.equal(rows[1][4], "<img src=x onerror=window.__x=1>");
      assert.equal(rows[1][6], "9f8e7d6c...");
      assert.equal(rows[0][7], "path=/tmp/file3");
      assert.equal(await page.$$eval("img", (i) => i.length), 0);
      await page.click('#tabs button[data-tab="audit"]');
      await page.waitForSelector("main tbody tr");
      assert.deepEqual(await page.$$eval("main th", (t) => t.map((x) => x.textContent)),
                       ["Time", "Method", "Dir", "Agent", "Tool", "Args", "Response", "Verdict"]);
      const audit = await page.$$eval("main tbody tr", (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
      assert.equal(audit.length, 4);
      assert.equal(audit[0][5].length, 200);
      assert.ok(audit[0][5].startsWith('{"command":"aaa'));
      assert.equal(audit[0][6].length, 100);
      assert.equal(audit[0][7], "deny");
      assert.equal(audit[1][1], "http");
      assert.equal(audit[1][4], "<img src=x onerror=window.__x=1>");
      assert.equal(await page.textContent("#stats"), "Entries: 4");
    }],
    ["seven Tests cards with copy buttons, and the tab kept over a reload", async () => {
      const page = good.page;
      await page.click('#tabs button[data-tab="tests"]');
      assert.equal(await page.$$eval(".test-card", (c) => c.length), 7);
      assert.equal(await page.$$eval(".test-card .expect", (c) => c.filter((e) => e.textContent.startsWith("Expect: ")).length), 7);
      const button = page.locator(".test-card button").first();
      await button.click();
      assert.equal(await button.textContent(), "✓ Copied");
      await sleep(1700);
      assert.equal(await button.textContent(), "Copy command");
      await page.reload();
      await page.waitForSelector(".test-card");
      assert.equal(await page.evaluate(() => localStorage.getItem("tovra_tab")), "tests");
      assert.equal(await page.textContent("#tabs button.active"), "Tests");
      await page.click('#tabs button[data-tab="sessions"]');
      await page.waitForSelector('main .card[data-root-pid="4101"]');
    }],
    ["a session's page: back link, timeline rows, indented sub rows, Escape and Backspace", async () => {
      const page = good.page;
      const timelineRows = () => page.$$eval(".tl-row", (rs) => rs.map((r) => ({
        pad: getComputedStyle(r).paddingLeft, text: r.textContent,
        sub: r.querySelector(".tag.sub") ? r.querySelector(".tag.sub").textContent : "",
      })));
      await page.goto(base + "/viewer#/session/4101");
      await page.waitForSelector(".tl-row");
      assert.equal(await page.textContent("a.back"), "← all sessions");
      assert.match(await page.textContent(".session-head .card-title"), /^claude-code · /);
      // The request, the streamed answer decoded into its text and its tool
      // call, then the refused tool call: the rows of this one session id.
      const rows = await timelineRows();
      assert.equal(rows.length, 4);
      assert.deepEqual(rows.map((r) => [r.pad, r.sub]), [["0px", ""], ["0px", ""], ["0px", ""], ["0px", ""]]);
      assert.ok(rows[0].text.includes("POST https://api.anthropic.com/v1/messages"));
      assert.ok(rows[1].text.includes("Reading the hosts file."));
      assert.ok(rows[2].text.includes('Read({"file_path":"/etc/hosts"})') && rows[2].text.includes("high 70"));
      assert.ok(rows[3].text.includes('Bash({"command":"aaa') && !rows[3].text.includes("low"));
      assert.match(await page.textContent(".tl-info"), /^4 events · PID 4101/);
      // A nested subagent's own session: its rows carry the id with two sub
      // segments.
      await page.evaluate(() => { location.hash = "#/session/4303"; });
      await page.waitForSelector(".tl-info");
      assert.match(await page.textContent(".session-head .card-title"), /^\(ended\) · 1h ago$/);
      const sub = await timelineRows();
      assert.equal(sub.length, 1);
      assert.deepEqual([sub[0].pad, sub[0].sub], ["44px", "sub · 2"]);
      assert.ok(sub[0].text.includes('Grep({"pattern":"TODO"})') && sub[0].text.includes("src/main.cc:12: TODO"));
      assert.match(await page.textContent(".tl-info"), /^1 events · PID 4303/);
      await page.keyboard.press("Escape");
      await page.waitForSelector('main .cards .card[data-root-pid="4101"]');
      assert.equal(await page.evaluate(() => location.hash), "#/");
      await page.evaluate(() => { location.hash = "#/session/9999"; });
      await page.waitForSelector(".session-heading");
      const heading = await page.textContent(".session-heading");
      assert.ok(heading.includes("PID 9999") && heading.includes("no live metadata"), heading);
      await page.waitForSelector("text=No captured LLM events for this session yet.");
      await page.keyboard.press("Backspace");
      await page.waitForSelector('main .cards .card[data-root-pid="4101"]');
    }],
    ["refreshes about every 3 s, none while unchecked or while search has focus", async () => {
      const rec = await open(browser, withToken);
      await rec.page.waitForSelector('main .card[data-root-pid="4101"]');
      let from = sessionRequests(rec);
      await sleep(7000);
      const n = sessionRequests(rec) - from;
      assert.ok(n >= 2 && n <= 3, "requests in 7 s: " + n);
      await rec.page.uncheck("#auto");
      from = sessionRequests(rec);
      await sleep(4000);
      assert.equal(sessionRequests(rec) - from, 0);
      await rec.page.check("#auto");
      await rec.page.focus("#search");
      from = sessionRequests(rec);
      await sleep(4000);
      assert.equal(sessionRequests(rec) - from, 0);
      await rec.page.keyboard.press("Escape");
      from = sessionRequests(rec);
      await sleep(3500);
      assert.ok(sessionRequests(rec) - from >= 1);
      await rec.context.close();
    }],
    ["filters, and / to search", async () => {
      const page = good.page;
      await page.click("h1");
      await page.keyboard.press("/");
      assert.equal(await page.evaluate(() => document.activeElement.id), "search");
      await page.keyboard.type("CURSOR");
      assert.deepEqual(await cardPids(page), ["4202"]);
      await page.fill("#search", "");
      await page.selectOption("#platform-filter", "ended");
      assert.deepEqual(await cardPids(page), ["4303"]);
      await page.selectOption("#platform-filter", "");
      await page.fill("#pid-filter", "4101");
      assert.deepEqual(await cardPids(page), ["4101"]);
      await page.fill("#pid-filter", "");
      await page.click('#tabs button[data-tab="events"]');
      await page.waitForSelector("main tbody tr");
      await page.selectOption("#type-filter", "exec");
      assert.deepEqual(await page.$$eval("main tbody tr", (rs) => rs.filter((r) => !r.classList.contains("hidden")).length), 1);
      await page.fill("#pid-filter", "4101");
      assert.deepEqual(await page.$$eval("main tbody tr", (rs) => rs.filter((r) => !r.classList.contains("hidden")).length), 0);
      assert.deepEqual(good.pageErrors, []);
      assert.deepEqual(scriptErrors(good), []);
    }],
  ];

  let failed = 0;
  for (const [name, run] of cases) {
    try {
      await run();
      console.log("ok - " + name);
    } catch (e) {
      failed++;
      console.log("not ok - " + name + "\n" + (e && e.stack ? e.stack : e));
    }
  }
  await browser.close();
  await fx.stop();
  console.log(failed ? failed + " of " + cases.length + " cases failed" : "all " + cases.length + " cases passed");
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log("not ok - the browser test did not run\n" + (e && e.stack ? e.stack : e));
  process.exit(1);
});
