'use strict';
// nginx's RTMP module as a healthy destination on a free loopback port, with a private prefix.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { freePort, eventually } = require('./util');

const MODULE = '/usr/lib/nginx/modules/ngx_rtmp_module.so';

function connects(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

async function startNginx() {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-nginx-'));
  fs.writeFileSync(path.join(dir, 'nginx-rtmp.conf'), [
    `load_module ${MODULE};`, 'daemon off;', 'master_process off;', 'worker_processes 1;', 'pid nginx.pid;',
    'error_log error.log info;', 'events { worker_connections 64; }',
    'rtmp { server {', `  listen 127.0.0.1:${port};`, '  chunk_size 4096;',
    '  application live { live on; record off; }', '} }', '',
  ].join('\n'));
  const child = spawn('nginx', ['-p', `${dir}/`, '-c', 'nginx-rtmp.conf', '-e', 'error.log'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await eventually(async () => {
    if (child.exitCode !== null) throw new Error(`nginx exited: ${fs.readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
    if (!(await connects(port))) throw new Error('nginx not listening yet');
  }, 10000, 50);
  return {
    url: `rtmp://127.0.0.1:${port}/live`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGQUIT');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startNginx };
