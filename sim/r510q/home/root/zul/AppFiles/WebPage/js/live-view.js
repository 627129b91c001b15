// The live view: the image stream "/ws/img-ctrl" of this tab's Client-GUID.
// Each image is a text frame with its header (JSON) and the binary frame of
// its rows right after it, drawn as grey pixels; each image received is
// answered with one data frame, the report the server's flow control waits
// for. A label message with the image's "id" is shown beside it, by the
// label's name: the stream gives the running job's label index, whose name
// comes from the running job's document, fetched when the stream opens and
// again when a label comes and the names are older than a few seconds (a
// commit may have changed the job). After a close the view shows why and
// connects again after a short pause.
import { webSocketUrl } from "./service-call.js";

const ReconnectPauseMs = 1000;
const LabelNamesFreshMs = 5000;
// Grey level to an opaque RGBA pixel as a little-endian 32-bit word.
const GreyToRgba = Uint32Array.from({ length: 256 }, (_, g) => (0xff000000 | (g << 16) | (g << 8) | g) >>> 0);

export class LiveView {
  // labelNames: the running job's label names by index, as a promise.
  constructor(clientGuid, elements, labelNames) {
    this.clientGuid = clientGuid;
    this.fetchLabelNames = labelNames;
    this.labelNames = [];               // index -> name
    this.namesFetchedAt = -Infinity;
    this.namesPending = false;
    this.root = elements.root;          // data-state, data-frames, data-reconnects, data-label-names
    this.canvas = elements.canvas;
    this.label = elements.label;        // data-image-id, data-label-id
    this.error = elements.error;
    this.context = this.canvas.getContext("2d");
    this.header = null;
    this.labels = new Map();            // id -> label (index, "Unknown" or "Unclassified"), the latest few
    this.frames = 0;
    this.reconnects = 0;
    this.pixels = null;
    this.root.dataset.frames = "0";
    this.root.dataset.reconnects = "0";
  }

  start() {
    this.connect();
  }

  connect() {
    this.header = null;
    this.root.dataset.state = "connecting";
    const socket = new WebSocket(webSocketUrl("/ws/img-ctrl", this.clientGuid));
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      this.root.dataset.state = "open";
      this.error.textContent = "";
      this.refreshLabelNames(true);
    };
    socket.onmessage = (event) => this.receive(socket, event.data);
    socket.onclose = (event) => {
      this.root.dataset.state = "closed";
      this.error.textContent = `Image stream closed (code ${event.code}${event.reason ? `, ${event.reason}` : ""});` +
                               ` reconnecting in ${ReconnectPauseMs / 1000} s`;
      this.root.dataset.errors = String(Number(this.root.dataset.errors ?? 0) + 1);
      setTimeout(() => {
        this.reconnects += 1;
        this.root.dataset.reconnects = String(this.reconnects);
        this.connect();
      }, ReconnectPauseMs);
    };
  }

  receive(socket, data) {
    if (typeof data === "string") {
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        this.fail(`a text frame that is not JSON: ${data.slice(0, 80)}`);
        return;
      }
      if ("label" in message) {
        this.labels.set(message.id, message.label);
        while (this.labels.size > 64) this.labels.delete(this.labels.keys().next().value);
        if (typeof message.label === "number") this.refreshLabelNames(false);
        this.showLabel();
      } else {
        this.header = message;
      }
      return;
    }
    // Every image received is reported, also one that cannot be drawn, so
    // the server's flow control keeps going.
    socket.send("rtt");
    const header = this.header;
    this.header = null;
    if (!header) {
      this.fail("an image without a header");
      return;
    }
    const width = Number(header.width), height = Number(header.height);
    if (data.byteLength !== width * height) {
      this.fail(`image ${header.id}: ${data.byteLength} bytes for ${width} x ${height}`);
      return;
    }
    if (width > 0 && height > 0) this.draw(new Uint8Array(data), width, height);
    this.frames += 1;
    this.root.dataset.frames = String(this.frames);
    this.label.dataset.imageId = String(header.id);
    this.showLabel();
  }

  draw(grey, width, height) {
    if (this.canvas.width !== width || this.canvas.height !== height || !this.pixels) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.pixels = this.context.createImageData(width, height);
    }
    const rgba = new Uint32Array(this.pixels.data.buffer);
    for (let i = 0; i < grey.length; ++i) rgba[i] = GreyToRgba[grey[i]];
    this.context.putImageData(this.pixels, 0, 0);
  }

  // Fetches the label names when asked to, or when they are stale; one
  // fetch at a time. A failed fetch leaves the names as they were (labels
  // without a name show their index) and says why in the label's title.
  refreshLabelNames(now) {
    if (this.namesPending || (!now && performance.now() - this.namesFetchedAt < LabelNamesFreshMs)) return;
    this.namesPending = true;
    this.fetchLabelNames()
      .then((names) => {
        this.labelNames = names;
        this.root.dataset.labelNames = names.join(",");
        this.label.title = "";
      }, (error) => {
        this.label.title = `label names: ${error.message}`;
      })
      .finally(() => {
        this.namesFetchedAt = performance.now();
        this.namesPending = false;
        this.showLabel();
      });
  }

  labelText(label) {
    if (label === undefined) return undefined;
    if (typeof label === "number") return this.labelNames[label] || String(label);
    return String(label);
  }

  showLabel() {
    // Nothing to name before the first image.
    if (this.label.dataset.imageId === undefined) return;
    const id = Number(this.label.dataset.imageId);
    const text = this.labelText(this.labels.get(id));
    const shown = text === undefined ? `image ${id}` : `image ${id}: ${text}`;
    if (this.label.textContent !== shown) this.label.textContent = shown;
    if (text !== undefined) {
      this.label.dataset.labelId = String(id);
      this.label.dataset.label = text;
    }
  }

  fail(text) {
    this.error.textContent = text;
    this.root.dataset.errors = String(Number(this.root.dataset.errors ?? 0) + 1);
  }
}
