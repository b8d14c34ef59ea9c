// A private X server for the JavaScript tests that need a real display.
'use strict';

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const XVFB = '/usr/bin/Xvfb';

// One screen of `width` x `height`; resolves to { name, stop } once it accepts clients.
// `stop()` resolves once the server has ended: asked with SIGTERM, it removes its
// socket in /tmp/.X11-unix and its lock file, which a killed one leaves behind; one
// that does not end in time is killed.
async function startXvfb(width, height) {
  // -displayfd: the server writes the display number it took once it listens.
  const child = spawn(XVFB, ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const ended = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
  const stop = async () => {
    child.kill('SIGTERM');
    const late = setTimeout(() => child.kill('SIGKILL'), 15000);
    await ended;
    clearTimeout(late);
  };
  try {
    const number = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
      setTimeout(() => reject(new Error('Xvfb took no display in time')), 30000).unref();
    });
    return { name: `:${number.trim()}`, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

module.exports = { XVFB, startXvfb };
