// Approvals of risky commands and the changed files of a turn, against a server with approvals
// on. The diff view's local exec is answered here the way the client's local API answers it: the
// command run by /bin/sh -c in the folder given, the result as {ok, code, stdout, stderr, …}.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

let stack;
before(async () => { stack = await h.startStack({ serverEnv: { QYX_APPROVALS: "1" } }); });
after(async () => { if (stack) await stack.stop(); });

const risky = (id) => k.toolCall("job_start", { tool: "run_command", args: { cmd: "rm -rf build" } }, id);

describe("approvals", () => {
  for (const [button, allow] of [["#approvalAllow", true], ["#approvalDeny", false], ["#approvalClose", false]]) {
    test(button + " answers {allow: " + allow + "} once and the row finishes", async () => {
      await k.setChat(stack.llm, [risky("c" + button.length), k.text("дальше")]);
      const c = await k.createChat(stack.srv);
      const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
      const decisions = [];
      page.on("request", (r) => { if (r.url().includes("/api/approvals/")) decisions.push(r.postData()); });
      await k.typeAndSend(page, "почисти");
      await page.waitForSelector("#approvalModal:not(.hidden)");
      const text = await page.$eval("#approvalText", (e) => e.textContent);
      assert.equal(text, "⚠ опасная команда: rm -rf\n\nrm -rf build");
      assert.equal(await page.$eval(".toolrow[data-name='job_start']", (r) => !r.dataset.done), true);
      // The chat's row says it waits for the user, not that it runs.
      const row = '#chatList .item[data-id="' + c.id + '"]';
      await page.waitForSelector(row + " .dot.waiting");
      assert.equal(await page.$$eval(row + " .dot.working", (l) => l.length), 0);
      if (allow) {
        await page.screenshot({ path: h.screenshotPath("29/approval-dialog.png") });
        await page.evaluate(() => document.getElementById("approvalModal").classList.add("hidden"));
        await page.screenshot({ path: h.screenshotPath("29/mid-stream.png") });
        await page.evaluate(() => document.getElementById("approvalModal").classList.remove("hidden"));
      }
      await page.click(button);
      await page.evaluate((b) => document.querySelector(b).click(), button);
      await k.turnOver(page, 30000);
      assert.deepEqual(decisions, [JSON.stringify({ allow })]);
      assert.equal(await page.$eval(".toolrow[data-name='job_start']", (r) => r.dataset.done), "1");
      assert.equal(await page.$$eval(row + " .dot.waiting", (l) => l.length), 0);
      await ctx.close();
    });
  }
});

describe("changed files", () => {
  test("a write_file path shows once; its diff runs one quoted git diff and nothing else", async () => {
    const repo = fs.mkdtempSync(path.join(stack.root, "repo-"));
    const name = "a b'$(touch PWN);x.txt";
    execFileSync("git", ["init", "-q"], { cwd: repo });
    fs.writeFileSync(path.join(repo, name), "old\n");
    execFileSync("git", ["add", "."], { cwd: repo });
    execFileSync("git", ["-c", "user.email=t@t", "-c", "user.name=t", "commit", "-qm", "one"], { cwd: repo });
    fs.writeFileSync(path.join(repo, name), "new\n");
    await k.setChat(stack.llm, [
      { stream: [{ tool: [{ index: 0, id: "w1", name: "write_file", arguments: JSON.stringify({ path: name, content: "new\n" }) }] }, { done: true }] },
      { stream: [{ tool: [{ index: 0, id: "w2", name: "write_file", arguments: JSON.stringify({ path: name, content: "new\n" }) }] }, { done: true }] },
      k.text("записал"),
    ]);
    const c = await k.createChat(stack.srv);
    // The chat's folder is the repository, so the model's relative path lands there and nowhere else.
    await k.srvCall(stack.srv, "PATCH", "/api/chats/" + encodeURIComponent(c.id) + "/project", { project_path: repo });
    const execs = [];
    // The diff runs through the client's own exec route; the requests are only watched.
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    page.on("request", (r) => { if (/\/api\/local\/exec$/.test(r.url())) execs.push(JSON.parse(r.postData())); });
    await page.evaluate((p) => { window.__qyxState.current.project_path = p; }, repo);
    await k.typeAndSend(page, "запиши");
    await k.turnOver(page, 30000);
    assert.equal(await page.$eval("#changedChip", (e) => e.textContent), "✎ 1");
    await page.click("#changedChip");
    await page.click("#changedList .changed-path");
    await page.waitForSelector("#fileModal:not(.hidden)");
    assert.equal(await page.$eval("#fileTitle", (e) => e.textContent), "diff: " + name);
    const lines = await page.$$eval("#fileBody .dl", (l) => l.map((d) => d.className + "|" + d.textContent));
    assert.ok(lines.includes("dl add|+new"), JSON.stringify(lines));
    assert.ok(lines.includes("dl del|-old"), JSON.stringify(lines));
    assert.equal(execs.length, 1);
    assert.equal(execs[0].kind, "cmd");
    assert.equal(execs[0].cwd, repo);
    assert.equal(fs.existsSync(path.join(repo, "PWN")), false);
    // Without a project folder the file preview opens instead.
    await page.keyboard.press("Escape");
    await page.evaluate(() => { window.__previewed = []; window.previewFile = (p) => window.__previewed.push(p); window.__qyxState.current.project_path = ""; });
    await page.click("#changedChip");
    await page.click("#changedList .changed-path");
    assert.deepEqual(await page.evaluate(() => window.__previewed), [name]);
    assert.equal(execs.length, 1);
    // Another chat starts a list of its own.
    const other = await k.createChat(stack.srv);
    await page.evaluate((id) => window.openChat(id), other.id);
    await k.openedChat(page, other.id);
    assert.equal(await page.$eval("#changedChip", (e) => e.classList.contains("hidden")), true);
    await ctx.close();
  });
});
