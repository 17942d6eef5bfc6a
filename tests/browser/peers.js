// Peers of the browser tests: the scripts under tests/peers, started in a
// temporary directory and read back from their peer.env.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const PEERS = path.join(__dirname, '..', 'peers');

function startPeer(name, ...args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-peer-' + name + '-'));
  fs.rmSync(dir, { recursive: true, force: true });
  execFileSync(path.join(PEERS, name + '.sh'), ['start', dir, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const env = {};
  fs.readFileSync(path.join(dir, 'peer.env'), 'utf8').split('\n').forEach((line) => {
    const m = /^([A-Z_]+)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  });
  return {
    env,
    stop() {
      try { execFileSync(path.join(PEERS, name + '.sh'), ['stop', dir], { stdio: 'ignore' }); } catch (e) { /* gone */ }
    },
  };
}

// Runs SQL in the PostGIS peer's database as its role.
function psql(peer, sql) {
  return execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', peer.env.PEER_HOST, '-p', peer.env.PEER_PORT,
    '-U', peer.env.PEER_USER, '-d', peer.env.PEER_DATABASE, '-c', sql],
  { env: { ...process.env, PGPASSWORD: peer.env.PEER_PASSWORD } }).toString();
}

module.exports = { startPeer, psql };
