// Speaks to the program's MCP relay child with the official MCP client, as a
// CLI would: node mcp_client.mjs <program> <helper descriptor>. Prints one JSON
// object with what the server answered.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, descriptor] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: program,
  args: ["--cli-agent-mcp", descriptor],
  stderr: "inherit",
});
const client = new Client({ name: "mcp-test-client", version: "1.0.0" });
await client.connect(transport);

const out = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
};
out.tools = (await client.listTools()).tools.map((t) => t.name);
out.peers = await client.callTool({ name: "roundhouse_list_peers", arguments: {} });
try {
  await client.callTool({ name: "roundhouse_send_message", arguments: { to_slug: "bo" } });
  out.refusal = null;
} catch (e) {
  out.refusal = { code: e.code, message: e.message };
}
await client.ping();
out.pinged = true;
await client.close();
console.log(JSON.stringify(out));
