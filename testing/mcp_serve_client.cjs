// Drives `tovrin mcp serve` with the official MCP client library, over stdio.
// Usage: node mcp_serve_client.cjs PACKAGES TOVRIN [ARGS...] < steps.json
// PACKAGES is the folder whose node_modules holds @modelcontextprotocol/sdk.
// The steps are a JSON list; each prints one JSON line on standard output:
//   {"connect": true}                 the library's own connect (initialize, initialized)
//   {"open": true}                    the transport alone, with no initialize
//   {"initialize": "VERSION"}         an initialize request asking for VERSION
//   {"request": METHOD, "params": {}} any request; its result or its error
//   {"call": NAME, "arguments": {}}   client.callTool
//   {"list_tools": true}              client.listTools
//   {"raw": TEXT} / {"raw_bytes": N}  bytes straight onto the server's input
//                                     (N bytes of "x" and a line feed)
//   {"close": true}                   ends the input; prints the exit status
// At the end it prints {"unread": [...]} (error answers without an id, to
// lines that were no request), {"errors": [...]} (what the client couldn't
// read, such as a line on standard output that isn't a message) and
// {"stderr": "..."}.
require('./stand_in_life.cjs'); // first: the script ends with the process that started it
const path = require('path');

const [packages, program, ...args] = process.argv.slice(2);
const sdk = path.join(packages, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { Client } = require(path.join(sdk, 'client', 'index.js'));
const { StdioClientTransport } = require(path.join(sdk, 'client', 'stdio.js'));
const { Protocol } = require(path.join(sdk, 'shared', 'protocol.js'));
const types = require(path.join(sdk, 'types.js'));

function say(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function failure(e) {
  if (e && typeof e.code === 'number') {
    // The library puts "MCP error CODE: " before the server's message.
    const prefix = `MCP error ${e.code}: `;
    const message = e.message.startsWith(prefix) ? e.message.slice(prefix.length) : e.message;
    return { error: { code: e.code, message, data: e.data } };
  }
  return { error: { code: null, message: String(e && e.message ? e.message : e) } };
}

async function main() {
  const steps = JSON.parse(require('fs').readFileSync(0, 'utf8'));
  const transport = new StdioClientTransport({ command: program, args, stderr: 'pipe', env: process.env });
  let stderr = '';
  const unread = [];
  const errors = [];
  const client = new Client({ name: 'tovrin-tests', version: '1.0.0' }, { capabilities: {} });
  client.onerror = (e) => errors.push(String(e && e.message ? e.message : e));
  const watch = () => {
    const take = transport.onmessage;
    transport.onmessage = (m, extra) => {
      // An error without an id answers no request: kept aside, not handed on.
      if (m && m.error && (m.id === undefined || m.id === null)) unread.push(m);
      else take(m, extra);
    };
  };
  const started = () => {
    const s = transport.stderr;
    if (s) s.on('data', (d) => (stderr += d.toString()));
  };
  let exitStatus = null;
  for (const step of steps) {
    try {
      if (step.connect) {
        await client.connect(transport);
        started();
        watch();
        say({ connected: client.getServerVersion(), instructions: client.getInstructions() });
      } else if (step.open) {
        // The library's connect without its initialize: the protocol layer alone.
        await Protocol.prototype.connect.call(client, transport);
        started();
        watch();
        say({ opened: true });
      } else if (step.initialize) {
        const result = await client.request(
          {
            method: 'initialize',
            params: { protocolVersion: step.initialize, capabilities: {}, clientInfo: { name: 'tovrin-tests', version: '1.0.0' } },
          },
          types.InitializeResultSchema,
        );
        await client.notification({ method: 'notifications/initialized' });
        say({ result });
      } else if (step.request) {
        const message = { method: step.request };
        if (step.params !== undefined) message.params = step.params;
        say({ result: await client.request(message, types.ResultSchema.passthrough()) });
      } else if (step.call) {
        const params = { name: step.call };
        if (step.arguments !== undefined) params.arguments = step.arguments;
        say({ result: await client.callTool(params) });
      } else if (step.list_tools) {
        say({ result: await client.listTools() });
      } else if (step.raw !== undefined) {
        transport._process.stdin.write(step.raw);
        say({ wrote: step.raw.length });
      } else if (step.raw_bytes) {
        const chunk = Buffer.alloc(1 << 20, 'x');
        let left = step.raw_bytes;
        const stdin = transport._process.stdin;
        while (left > 0) {
          const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
          left -= piece.length;
          if (!stdin.write(piece)) await new Promise((r) => stdin.once('drain', r));
        }
        stdin.write('\n');
        say({ wrote: step.raw_bytes + 1 });
      } else if (step.close) {
        const child = transport._process;
        const ended = new Promise((r) => child.once('exit', (code, signal) => r(signal ? 128 : code)));
        child.stdin.end();
        exitStatus = await ended;
        say({ exit: exitStatus });
      }
    } catch (e) {
      say(failure(e));
    }
  }
  say({ unread });
  say({ errors });
  say({ stderr });
  if (exitStatus === null) await transport.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    say(failure(e));
    process.exit(1);
  },
);
