// The baseline for bench_mcp: the official MCP client library driving the same
// server the same way. Prints {"handshake_ms", "calls_ms"}: the handshake with
// the tool list, and the small calls in a row. Found through NODE_PATH.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

(async () => {
  const [server, calls] = [process.argv[2], Number(process.argv[3] ?? 1000)];
  const transport = new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" });
  const client = new Client({ name: "baseline", version: "0.1.0" });
  let t = performance.now();
  await client.connect(transport);
  await client.listTools();
  const handshake = performance.now() - t;
  t = performance.now();
  for (let i = 0; i < calls; ++i) await client.callTool({ name: "echo", arguments: { message: "x" } });
  const spent = performance.now() - t;
  await client.close();
  console.log(JSON.stringify({ handshake_ms: handshake, calls_ms: spent }));
})();
