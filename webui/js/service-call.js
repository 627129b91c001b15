// The read-only calls of the configuration service the page makes:
// GetCurrentTimeStamp over the two paths a browser has, a POST to
// "/xhr/thrift" and one binary frame each way on "/ws/thrift"; and the
// running job's label names, from its job document (DownloadActualJobInfo
// on "/ws/thrift"). Each names the tab's configuration session with its
// Client-GUID.
import { decodeBinaryResultReply, decodeI64Reply, encodeCall } from "./thrift-binary.js";

export const ContentType = "application/vnd.apache.thrift.binary; charset=x-user-defined";
const Method = "GetCurrentTimeStamp";
let nextSequenceId = 1;

function takeSequenceId() {
  const id = nextSequenceId;
  nextSequenceId = nextSequenceId >= 0x7fffffff ? 1 : nextSequenceId + 1;
  return id;
}

export async function timeStampOverHttp(clientGuid) {
  const sequenceId = takeSequenceId();
  const response = await fetch("/xhr/thrift", {
    method: "POST",
    headers: { "Content-Type": ContentType, "Client-GUID": clientGuid },
    body: encodeCall(Method, sequenceId),
    cache: "no-store",
  });
  if (response.status !== 200) {
    throw new Error(`/xhr/thrift answered HTTP ${response.status} ${response.statusText}`);
  }
  return decodeI64Reply(await response.arrayBuffer(), Method, sequenceId);
}

export function webSocketUrl(path, clientGuid) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${path}?Client-GUID=${encodeURIComponent(clientGuid)}`;
}

export function timeStampOverWebSocket(clientGuid, limitMs = 10000) {
  return callOverWebSocket(clientGuid, Method, decodeI64Reply, limitMs);
}

// The running job's label names by label index (the order of its job
// document's "labelinstance" elements); empty when no job runs.
export async function runningJobLabelNames(clientGuid, limitMs = 10000) {
  const method = "DownloadActualJobInfo";
  const result = await callOverWebSocket(clientGuid, method, decodeBinaryResultReply, limitMs);
  if (result.returnType !== 0) return [];
  const text = new TextDecoder().decode(result.rawData);
  const job = new DOMParser().parseFromString(text, "application/xml");
  if (job.getElementsByTagName("parsererror")[0] || !job.documentElement || job.documentElement.tagName !== "job") {
    throw new Error(`${method}: the running job's document is not a job`);
  }
  return Array.from(job.documentElement.children)
    .filter((element) => element.tagName === "labelinstance")
    .map((element) => element.getAttribute("ref") ?? "");
}

// One call without arguments on its own "/ws/thrift" connection; the
// decoder's value of the reply.
function callOverWebSocket(clientGuid, method, decode, limitMs) {
  return new Promise((resolve, reject) => {
    const sequenceId = takeSequenceId();
    const socket = new WebSocket(webSocketUrl("/ws/thrift", clientGuid));
    socket.binaryType = "arraybuffer";
    let settled = false;
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.close(1000);
      if (error) reject(error); else resolve(value);
    };
    const timer = setTimeout(() => finish(new Error(`/ws/thrift gave no reply within ${limitMs} ms`)), limitMs);
    socket.onopen = () => socket.send(encodeCall(method, sequenceId));
    socket.onmessage = (event) => {
      if (!(event.data instanceof ArrayBuffer)) {
        finish(new Error("/ws/thrift answered with a text frame"));
        return;
      }
      try {
        finish(null, decode(event.data, method, sequenceId));
      } catch (error) {
        finish(error);
      }
    };
    socket.onerror = () => finish(new Error("/ws/thrift: the connection failed"));
    socket.onclose = (event) => finish(new Error(`/ws/thrift closed before the reply (code ${event.code})`));
  });
}
