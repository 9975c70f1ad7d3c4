'use strict';
// An X server stand-in that accepts a connection, completes the set-up (one
// 640x480 screen of depth 24, no extensions), answers the first `answered`
// requests that expect a reply with an empty reply, and then hangs up: the
// server going away at a chosen point of a client's conversation, the
// connection's own set-up included (Xlib's first requests), which a real server's death hits only by
// chance. It listens on loopback TCP, on a port of its own.

const net = require('node:net');

// The replies it gives (all other requests expect none, or are not asked by
// the add-ons): empty ones read as "no such extension", "no such property",
// "no children". GetImage is never answered: the server hangs up there.
const WIDTH = 640;
const HEIGHT = 480;
const REPLIED = new Set([15, 16, 17, 20, 43, 98]);
const GET_GEOMETRY = 14;
const GET_IMAGE = 73;

function reply(opcode, sequence) {
  const r = Buffer.alloc(32);
  r[0] = 1;
  r.writeUInt16LE(sequence & 0xffff, 2);
  if (opcode === GET_GEOMETRY) {
    r[1] = 24;
    r.writeUInt32LE(0x100, 8);
    r.writeUInt16LE(WIDTH, 16);
    r.writeUInt16LE(HEIGHT, 18);
  }
  return r;
}

function setupReply() {
  const vendor = Buffer.from('hang');
  const fixed = Buffer.alloc(32);
  fixed.writeUInt32LE(1, 0); // release
  fixed.writeUInt32LE(0x00200000, 4); // resource id base
  fixed.writeUInt32LE(0x001fffff, 8); // resource id mask
  fixed.writeUInt16LE(vendor.length, 16);
  fixed.writeUInt16LE(65535, 18); // maximum request length
  fixed[20] = 1; // screens
  fixed[21] = 1; // pixmap formats
  fixed[24] = 32; // bitmap scanline unit
  fixed[25] = 32; // bitmap scanline pad
  fixed[26] = 8; // min keycode
  fixed[27] = 255; // max keycode
  const format = Buffer.from([24, 32, 32, 0, 0, 0, 0, 0]);
  const root = Buffer.alloc(40);
  root.writeUInt32LE(0x100, 0); // root window
  root.writeUInt32LE(0x20, 4); // default colormap
  root.writeUInt32LE(0xffffff, 8); // white
  root.writeUInt16LE(WIDTH, 20);
  root.writeUInt16LE(HEIGHT, 22);
  root.writeUInt16LE(169, 24);
  root.writeUInt16LE(127, 26);
  root.writeUInt16LE(1, 28);
  root.writeUInt16LE(1, 30);
  root.writeUInt32LE(0x21, 32); // root visual
  root[38] = 24; // root depth
  root[39] = 1; // depths
  const depth = Buffer.from([24, 0, 1, 0, 0, 0, 0, 0]);
  const visual = Buffer.alloc(24);
  visual.writeUInt32LE(0x21, 0);
  visual[4] = 4; // TrueColor
  visual[5] = 8;
  visual.writeUInt16LE(256, 6);
  visual.writeUInt32LE(0xff0000, 8);
  visual.writeUInt32LE(0xff00, 12);
  visual.writeUInt32LE(0xff, 16);
  const body = Buffer.concat([fixed, vendor, format, root, depth, visual]);
  const head = Buffer.alloc(8);
  head[0] = 1; // success
  head.writeUInt16LE(11, 2);
  head.writeUInt16LE(body.length / 4, 6);
  return Buffer.concat([head, body]);
}

// Starts the stand-in; resolves to { display, stop(), requests } where
// `requests` lists the opcodes received so far.
function startHangupServer({ answered }) {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    let pending = Buffer.alloc(0);
    let setUp = false;
    let sequence = 0;
    let replies = 0;
    sock.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      if (!setUp) {
        if (pending.length < 12) return;
        const nameLength = pending.readUInt16LE(6);
        const dataLength = pending.readUInt16LE(8);
        const need = 12 + ((nameLength + 3) & ~3) + ((dataLength + 3) & ~3);
        if (pending.length < need) return;
        pending = pending.subarray(need);
        setUp = true;
        sock.write(setupReply());
      }
      while (pending.length >= 4) {
        let length = pending.readUInt16LE(2) * 4;
        if (length === 0) {
          if (pending.length < 8) return;
          length = pending.readUInt32LE(4) * 4; // a big request
        }
        if (pending.length < length) return;
        const opcode = pending[0];
        pending = pending.subarray(length);
        sequence++;
        requests.push(opcode);
        if (opcode !== GET_GEOMETRY && opcode !== GET_IMAGE && !REPLIED.has(opcode)) continue;
        if (replies === answered || opcode === GET_IMAGE) {
          sock.destroy();
          return;
        }
        replies++;
        sock.write(reply(opcode, sequence));
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        // X display n listens on TCP port 6000 + n; the system's free ports
        // lie above that.
        display: `127.0.0.1:${port - 6000}`,
        requests,
        stop() {
          for (const s of sockets) s.destroy();
          return new Promise((r) => server.close(() => r()));
        },
      });
    });
  });
}

module.exports = { startHangupServer };
