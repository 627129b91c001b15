// The binary remote-call protocol, as far as the pages use it: a call
// message with an empty argument structure, and the reply of a method whose
// result (field 0) is one i64 or a structure {1: i32 returnType, 2: binary
// rawData}. Calls are written strict (version word 0x8001 with the message
// type), replies read in the strict and the old form.

export const MessageType = Object.freeze({ CALL: 1, REPLY: 2, EXCEPTION: 3, ONEWAY: 4 });
const Type = Object.freeze({ STOP: 0, BOOL: 2, BYTE: 3, DOUBLE: 4, I16: 6, I32: 8, I64: 10, STRING: 11,
                             STRUCT: 12, MAP: 13, SET: 14, LIST: 15 });
const Version1 = 0x80010000;
const VersionMask = 0xffff0000;

// A reply that cannot be read, or one that does not answer the call.
export class ProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = "ProtocolError";
  }
}

// The service's answer of type 3 (an unknown method, invalid arguments).
export class ServiceException extends Error {
  constructor(method, code, text) {
    super(`${method}: the service answered with exception ${code}${text ? ` (${text})` : ""}`);
    this.name = "ServiceException";
    this.code = code;
  }
}

// The bytes of a call of the method with no arguments.
export function encodeCall(method, sequenceId) {
  const name = new TextEncoder().encode(method);
  const bytes = new Uint8Array(4 + 4 + name.length + 4 + 1);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, (Version1 | MessageType.CALL) >>> 0);
  view.setInt32(4, name.length);
  bytes.set(name, 8);
  view.setInt32(8 + name.length, sequenceId);
  bytes[12 + name.length] = Type.STOP;  // the empty argument structure
  return bytes;
}

class Reader {
  constructor(bytes) {
    this.bytes = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    this.view = new DataView(this.bytes.buffer, this.bytes.byteOffset, this.bytes.byteLength);
    this.at = 0;
    this.depth = 0;
  }
  need(count) {
    if (count < 0 || this.at + count > this.bytes.length) {
      throw new ProtocolError(`the reply ends after ${this.bytes.length} bytes, ${count} more were expected at ${this.at}`);
    }
  }
  byte() { this.need(1); return this.view.getInt8(this.at++); }
  i16() { this.need(2); const v = this.view.getInt16(this.at); this.at += 2; return v; }
  i32() { this.need(4); const v = this.view.getInt32(this.at); this.at += 4; return v; }
  i64() { this.need(8); const v = this.view.getBigInt64(this.at); this.at += 8; return v; }
  binary() {
    const length = this.i32();
    this.need(length);
    const bytes = this.bytes.subarray(this.at, this.at + length);
    this.at += length;
    return bytes;
  }
  text() {
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(this.binary());
    } catch (error) {
      if (error instanceof ProtocolError) throw error;
      throw new ProtocolError("a text of the reply is not UTF-8");
    }
  }
  // Reads a value of the type and gives it back for the simple types.
  value(type) {
    switch (type) {
      case Type.BOOL: case Type.BYTE: return this.byte();
      case Type.DOUBLE: this.need(8); this.at += 8; return undefined;
      case Type.I16: return this.i16();
      case Type.I32: return this.i32();
      case Type.I64: return this.i64();
      case Type.STRING: return this.binary();
      case Type.STRUCT: return this.struct();
      case Type.MAP: return this.nested(() => {
        const keyType = this.byte(), valueType = this.byte(), count = this.count();
        for (let i = 0; i < count; ++i) { this.value(keyType); this.value(valueType); }
      });
      case Type.SET: case Type.LIST: return this.nested(() => {
        const elementType = this.byte(), count = this.count();
        for (let i = 0; i < count; ++i) this.value(elementType);
      });
      default: throw new ProtocolError(`unknown field type ${type} at ${this.at - 1}`);
    }
  }
  count() {
    const count = this.i32();
    if (count < 0 || count > this.bytes.length - this.at) {
      throw new ProtocolError(`a container of ${count} elements cannot fit in the reply`);
    }
    return count;
  }
  nested(read) {
    if (++this.depth > 64) throw new ProtocolError("the reply nests too deep");
    read();
    --this.depth;
    return undefined;
  }
  // A structure as a map of field id to {type, value}.
  struct() {
    const fields = new Map();
    this.nested(() => {
      for (;;) {
        const type = this.byte();
        if (type === Type.STOP) break;
        const id = this.i16();
        fields.set(id, { type, value: this.value(type) });
      }
    });
    return fields;
  }
  messageBegin() {
    const first = this.i32();
    if (first < 0) {
      if ((first & VersionMask) >>> 0 !== Version1) {
        throw new ProtocolError(`bad protocol version 0x${(first >>> 0).toString(16)}`);
      }
      const name = this.text();
      return { name, type: first & 0xff, sequenceId: this.i32() };
    }
    // The old form: the name's length first, the type after the name.
    this.at -= 4;
    const name = this.text();
    const type = this.byte();
    return { name, type, sequenceId: this.i32() };
  }
}

// The value that take makes of the result field {type, value} (or undefined)
// of the reply to the call of method with the sequence id; a reply that is
// malformed, answers another call or carries no result of take's kind
// throws ProtocolError, an exception message ServiceException.
function decodeResult(bytes, method, sequenceId, take) {
  const reader = new Reader(bytes);
  const head = reader.messageBegin();
  if (head.name !== method) {
    throw new ProtocolError(`the reply names the method "${head.name}", not "${method}"`);
  }
  if (head.sequenceId !== sequenceId) {
    throw new ProtocolError(`the reply carries the sequence id ${head.sequenceId}, not ${sequenceId}`);
  }
  if (head.type === MessageType.EXCEPTION) {
    const fields = reader.struct();
    const message = fields.get(1);
    const code = fields.get(2) ?? (message && message.type === Type.I32 ? message : undefined);
    const text = message && message.type === Type.STRING ? new TextDecoder().decode(message.value) : "";
    throw new ServiceException(method, code ? code.value : "without a code", text);
  }
  if (head.type !== MessageType.REPLY) {
    throw new ProtocolError(`the reply has the message type ${head.type}`);
  }
  const value = take(reader.struct().get(0));
  if (reader.at !== reader.bytes.length) {
    throw new ProtocolError(`${reader.bytes.length - reader.at} bytes follow the reply`);
  }
  return value;
}

// The i64 result (a BigInt) of the reply; errors as decodeResult's.
export function decodeI64Reply(bytes, method, sequenceId) {
  return decodeResult(bytes, method, sequenceId, (result) => {
    if (!result || result.type !== Type.I64) {
      throw new ProtocolError(`the reply of ${method} carries no i64 result`);
    }
    return result.value;
  });
}

// The {returnType, rawData} result of the reply (rawData a Uint8Array,
// empty when absent); errors as decodeResult's.
export function decodeBinaryResultReply(bytes, method, sequenceId) {
  return decodeResult(bytes, method, sequenceId, (result) => {
    const returnType = result && result.type === Type.STRUCT ? result.value.get(1) : undefined;
    if (!returnType || returnType.type !== Type.I32) {
      throw new ProtocolError(`the reply of ${method} carries no returnType`);
    }
    const rawData = result.value.get(2);
    if (rawData && rawData.type !== Type.STRING) {
      throw new ProtocolError(`the rawData of ${method}'s reply is not binary`);
    }
    return { returnType: returnType.value, rawData: rawData ? rawData.value : new Uint8Array(0) };
  });
}
