// Drives `tovrin code --acp` with the real editor-protocol client library
// (@agentclientprotocol/sdk, ClientSideConnection) over the child's standard
// input and output, and prints one JSON report of what the editor saw.
//
//   node acp_driver.mjs SDK_DIR SCENARIO PROGRAM [ARGS...]
//
// SDK_DIR holds node_modules with the pinned library. Every line the program
// writes to standard output is kept, so the report says whether each was JSON.
import "./stand_in_life.cjs"; // first: the script ends with the process that started it
import { spawn } from "node:child_process";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [sdkDir, scenario, program, ...args] = process.argv.slice(2);
const acp = await import(
  pathToFileURL(path.join(sdkDir, "node_modules", "@agentclientprotocol", "sdk", "dist", "acp.js")).href
);

const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
// A child that ended first makes ending its input fail; that is no failure of the run.
child.stdin.on("error", () => {});
const report = { scenario, lines: [], notJson: [], updates: [], permissions: [], steps: {}, stderr: "" };
child.stderr.on("data", (d) => (report.stderr += d.toString()));
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? 128)));

// Every line of the child's output, as it came, besides what the client reads.
let partial = "";
const seen = new TransformStream({
  transform(chunk, controller) {
    partial += Buffer.from(chunk).toString();
    let nl;
    while ((nl = partial.indexOf("\n")) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      if (!line.trim()) continue;
      report.lines.push(line.length > 2000 ? line.slice(0, 2000) : line);
      try {
        JSON.parse(line);
      } catch {
        report.notJson.push(line.slice(0, 200));
      }
    }
    controller.enqueue(chunk);
  },
});
const input = Readable.toWeb(child.stdout).pipeThrough(seen);
const output = Writable.toWeb(child.stdin);

// What the editor answers to permission requests, by scenario.
let onPermission = async () => ({ outcome: { outcome: "cancelled" } });
let permissionSeen;
const permissionArrived = new Promise((resolve) => (permissionSeen = resolve));

const client = new acp.ClientSideConnection(
  () => ({
    async sessionUpdate(params) {
      report.updates.push(params);
    },
    async requestPermission(params) {
      report.permissions.push(params);
      permissionSeen(params);
      return onPermission(params);
    },
    async readTextFile() {
      throw new Error("not offered");
    },
    async writeTextFile() {
      throw new Error("not offered");
    },
  }),
  acp.ndJsonStream(output, input),
);

async function step(name, call) {
  current = name;
  try {
    report.steps[name] = { result: await call() };
  } catch (e) {
    report.steps[name] = { error: { code: e?.code, message: e?.message, data: e?.data } };
  }
}

const cwd = process.cwd();
// A step that never ends: the report so far, with the step it stopped at.
let current = "";
const deadline = setTimeout(() => {
  report.timedOut = current;
  child.kill("SIGKILL");
  process.stdout.write(JSON.stringify(report) + "\n");
  process.exit(0);
}, 60000);

if (scenario === "basics") {
  await step("initialize", () =>
    client.initialize({ protocolVersion: 7, clientCapabilities: { fs: { readTextFile: true } } }),
  );
  await step("authenticate", () => client.authenticate({ methodId: "password" }));
  await step("new", () =>
    client.newSession({ cwd, mcpServers: [{ name: "files", command: "/bin/true", args: [], env: [] }] }),
  );
  const id = report.steps.new.result?.sessionId ?? "";
  await step("missingFolder", () => client.newSession({ cwd: path.join(cwd, "no-such-folder"), mcpServers: [] }));
  await step("imageOnly", () =>
    client.prompt({ sessionId: id, prompt: [{ type: "image", mimeType: "image/png", data: "iVBORw0KGgo=" }] }),
  );
  await step("blank", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "  \n " }] }),
  );
  await step("blankWide", () =>
    client.prompt({ sessionId: id, prompt: [{ type: "text", text: "\u00a0\u3000\u2003" }] }),
  );
  await step("unknownSession", () => client.prompt({ sessionId: "nope", prompt: [{ type: "text", text: "hi" }] }));
  await step("go", () => client.setSessionMode({ sessionId: id, modeId: "go" }));
  await step("goAhead", () => client.setSessionMode({ sessionId: id, modeId: "go-ahead" }));
  await step("askFirst", () => client.setSessionMode({ sessionId: id, modeId: "ask-first" }));
  await step("badMode", () => client.setSessionMode({ sessionId: id, modeId: "Plan" }));
  await step("prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "say hello" }] }));
  await client.cancel({ sessionId: "nope" });
  await step("closeUnknown", () => client.closeSession({ sessionId: "nope" }));
  await step("close", () => client.closeSession({ sessionId: id }));
  await step("afterClose", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "hi" }] }));
  // A second session is still open when the input ends: it is closed on the way out.
  await step("another", () => client.newSession({ cwd, mcpServers: [] }));
} else if (scenario === "edit") {
  onPermission = async (p) => ({ outcome: { outcome: "selected", optionId: "yes" } });
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  const id = report.steps.new.result?.sessionId ?? "";
  await step("prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "change a.txt" }] }));
} else if (scenario === "goEdit") {
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  const id = report.steps.new.result?.sessionId ?? "";
  await step("go", () => client.setSessionMode({ sessionId: id, modeId: "go" }));
  const readme = { type: "resource_link", uri: pathToFileURL(path.join(cwd, "README.md")).href, name: "README.md" };
  const prompt = [{ type: "text", text: "make " }, { type: "text", text: "the change in" }, readme, { type: "text", text: ", please" }];
  await step("prompt", () => client.prompt({ sessionId: id, prompt }));
} else if (scenario === "modeMidTurn") {
  // The editor switches to plan while the turn's first change waits on its card, then says yes.
  let id = "";
  onPermission = async () => {
    await step("plan", () => client.setSessionMode({ sessionId: id, modeId: "plan" }));
    return { outcome: { outcome: "selected", optionId: "yes" } };
  };
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  id = report.steps.new.result?.sessionId ?? "";
  await step("prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "change a, write b" }] }));
} else if (scenario === "outside") {
  onPermission = async () => ({ outcome: { outcome: "selected", optionId: "no" } });
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  const id = report.steps.new.result?.sessionId ?? "";
  await step("go", () => client.setSessionMode({ sessionId: id, modeId: "go" }));
  await step("prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "raise left-pad" }] }));
} else if (scenario === "signal") {
  // Two sessions, each idle after a prompt, then SIGTERM while the editor's side is still open.
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  for (const name of ["new", "another"]) {
    await step(name, () => client.newSession({ cwd, mcpServers: [] }));
    const id = report.steps[name].result?.sessionId ?? "";
    await step(name + "Prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "say hi" }] }));
  }
  child.kill("SIGTERM");
  await exited;
} else if (scenario === "twoPrompts") {
  // Two prompts of one session, then its close.
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  const id = report.steps.new.result?.sessionId ?? "";
  await step("go", () => client.setSessionMode({ sessionId: id, modeId: "go" }));
  await step("prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "one" }] }));
  await step("second", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "two" }] }));
  await step("close", () => client.closeSession({ sessionId: id }));
} else if (scenario === "cancel") {
  onPermission = () => new Promise(() => {});  // never answered: the cancel ends the card
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  const id = report.steps.new.result?.sessionId ?? "";
  const running = step("prompt", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "make b" }] }));
  await permissionArrived;
  await step("second", () => client.prompt({ sessionId: id, prompt: [{ type: "text", text: "again" }] }));
  await client.cancel({ sessionId: id });
  await running;
} else if (scenario === "cancelAtOnce") {
  // A cancel sent right behind its prompt, which names a file of the project: it stops that prompt.
  await step("initialize", () => client.initialize({ protocolVersion: 1, clientCapabilities: {} }));
  await step("new", () => client.newSession({ cwd, mcpServers: [] }));
  const id = report.steps.new.result?.sessionId ?? "";
  const readme = { type: "resource_link", uri: pathToFileURL(path.join(cwd, "README.md")).href, name: "README.md" };
  const running = step("prompt", () =>
    client.prompt({ sessionId: id, prompt: [{ type: "text", text: "look at" }, readme] }),
  );
  await client.cancel({ sessionId: id });
  await running;
}

child.stdin.end();
report.exit = await exited;
clearTimeout(deadline);
process.stdout.write(JSON.stringify(report) + "\n");
process.exit(0);
