// InvokeWithResponseStream against a local endpoint, as a user's program calls it:
//   node invoke_stream.mjs PORT FUNCTION PAYLOAD
// Prints one JSON line per event as it arrives: {"chunk": <text>, "ms": <since the call>} for
// each PayloadChunk, then {"complete": {...}} for InvokeComplete, or {"failed": <message>}.
import { LambdaClient, InvokeWithResponseStreamCommand } from "@aws-sdk/client-lambda";

const [port, name, payload] = process.argv.slice(2);
const client = new LambdaClient({
  endpoint: `http://127.0.0.1:${port}`,
  region: "us-east-1",
  credentials: { accessKeyId: "local", secretAccessKey: "local" },
});
const since = Date.now();
try {
  const reply = await client.send(new InvokeWithResponseStreamCommand({
    FunctionName: name,
    Payload: new TextEncoder().encode(payload),
  }));
  console.log(JSON.stringify({ status: reply.StatusCode, version: reply.ExecutedVersion }));
  for await (const event of reply.EventStream) {
    if (event.PayloadChunk) {
      const text = new TextDecoder().decode(event.PayloadChunk.Payload);
      console.log(JSON.stringify({ chunk: text, ms: Date.now() - since }));
    } else if (event.InvokeComplete) {
      console.log(JSON.stringify({ complete: event.InvokeComplete }));
    }
  }
} catch (e) {
  console.log(JSON.stringify({ failed: `${e.name}: ${e.message}` }));
  process.exitCode = 1;
}
