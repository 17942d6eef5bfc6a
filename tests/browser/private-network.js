// A private network for browser tests whose peers must look public: a
// network and mount namespace held by a sleeping child, whose `lo` also
// carries PUBLIC_ADDRESS (outside every range the server's address guard
// refuses) and whose /etc/hosts names the peers. The server, the peers and
// Chromium are started inside it; the test process stays outside and talks
// to Chromium over its pipe.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const PUBLIC_ADDRESS = '11.33.0.1';

// Returns null with the reason in `why` when namespaces cannot be made here.
function enterPrivateNetwork(hosts = {}) {
  if (process.getuid && process.getuid() !== 0) return { why: 'a private network needs root' };
  const holder = spawn('unshare', ['--net', '--mount', '--propagation', 'private', 'sleep', 'infinity'], { stdio: 'ignore' });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-netns-'));
  const pid = String(holder.pid);
  const inside = (cmd, args, opts = {}) => execFileSync('nsenter', ['-t', pid, '-n', '-m', cmd, ...args], { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  // The namespace exists once the child has run unshare.
  const deadline = Date.now() + 5000;
  const own = fs.readlinkSync('/proc/self/ns/net');
  while (Date.now() < deadline) {
    try { if (fs.readlinkSync('/proc/' + pid + '/ns/net') !== own) break; } catch (e) { /* not yet */ }
    execFileSync('sleep', ['0.05']);
  }
  try {
    inside('ip', ['link', 'set', 'lo', 'up']);
    inside('ip', ['addr', 'add', PUBLIC_ADDRESS + '/32', 'dev', 'lo']);
    const hostsFile = path.join(dir, 'hosts');
    fs.writeFileSync(hostsFile, '127.0.0.1 localhost\n' + Object.entries(hosts).map(([n, a]) => a + ' ' + n + '\n').join(''));
    inside('mount', ['--bind', hostsFile, '/etc/hosts']);
  } catch (e) {
    holder.kill('SIGKILL');
    return { why: 'the private network could not be set up: ' + e.message };
  }
  const chromium = path.join(dir, 'chromium');
  fs.writeFileSync(chromium, '#!/bin/sh\nexec nsenter -t ' + pid + ' -n -m ' + (process.env.QUARVEL_CHROMIUM || '/usr/bin/chromium') + ' "$@"\n', { mode: 0o755 });
  const prefix = ['nsenter', '-t', pid, '-n', '-m'];
  const started = [];
  return {
    pid,
    inside,
    // The prefix that runs a program inside.
    prefix,
    chromium,
    // Starts a program inside (a fake, a fixture server) that close() stops;
    // resolves with its first output line, rejects when it ends before.
    start(args) {
      const child = spawn(prefix[0], prefix.slice(1).concat(args), { stdio: ['ignore', 'pipe', 'pipe'] });
      started.push(child);
      return new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          const nl = out.indexOf('\n');
          if (nl >= 0) resolve(out.slice(0, nl).trim());
        });
        child.once('exit', (code) => reject(new Error(args.join(' ') + ' exited with ' + code)));
      });
    },
    close() {
      started.forEach((c) => { if (c.exitCode === null) c.kill('SIGTERM'); });
      holder.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { PUBLIC_ADDRESS, enterPrivateNetwork };
