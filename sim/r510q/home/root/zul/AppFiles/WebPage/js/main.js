// The page: one Client-GUID per tab, then the live view, the device's
// documents and the time-stamp call, each on its own so that a failing one
// leaves the others working.
import { showDeviceInformation } from "./device-info.js";
import { LiveView } from "./live-view.js";
import { runningJobLabelNames, timeStampOverHttp, timeStampOverWebSocket } from "./service-call.js";

// crypto.randomUUID exists only in secure contexts (a camera is mostly
// reached over plain HTTP by its address): a version 4 UUID from
// getRandomValues otherwise.
function newClientGuid() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const clientGuid = newClientGuid();
document.body.dataset.clientGuid = clientGuid;
document.getElementById("client-guid").textContent = clientGuid;

new LiveView(clientGuid, {
  root: document.getElementById("live-view"),
  canvas: document.getElementById("live-canvas"),
  label: document.getElementById("live-label"),
  error: document.getElementById("live-error"),
}, () => runningJobLabelNames(clientGuid)).start();

showDeviceInformation();

async function showTimeStamp(call, id) {
  const value = document.getElementById(id);
  const error = document.getElementById(`${id}-error`);
  value.dataset.state = "calling";
  try {
    const stamp = await call(clientGuid);
    value.textContent = stamp.toString();
    value.dataset.value = stamp.toString();
    value.dataset.state = "answered";
    error.textContent = "";
  } catch (failure) {
    value.dataset.state = "error";
    error.textContent = failure.message;
  }
}

async function callBoth() {
  await showTimeStamp(timeStampOverHttp, "timestamp-http");
  await showTimeStamp(timeStampOverWebSocket, "timestamp-websocket");
}

document.getElementById("timestamp-call").addEventListener("click", callBoth);
callBoth();
