// Draws the page's pictures (the logo and the three splash pictures) in Debian's
// Chromium and writes them under frontend/dist/assets. Run by hand when a picture
// changes: node frontend/tools/make_images.js
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const out = path.resolve(__dirname, '../dist/assets');

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/lib/chromium/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  const images = await page.evaluate(() => {
    function canvas(w, h) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      return [c, c.getContext('2d')];
    }
    function logo(size) {
      const [c, g] = canvas(size, size);
      const r = size * 0.22;
      const grad = g.createLinearGradient(0, 0, size, size);
      grad.addColorStop(0, '#ff9a4d');
      grad.addColorStop(1, '#e0621c');
      g.fillStyle = grad;
      g.beginPath();
      g.roundRect(0, 0, size, size, r);
      g.fill();
      // A river's bend between two banks: the mark.
      g.strokeStyle = '#1a0f06';
      g.lineWidth = size * 0.11;
      g.lineCap = 'round';
      g.lineJoin = 'round';
      g.beginPath();
      g.moveTo(size * 0.28, size * 0.74);
      g.lineTo(size * 0.28, size * 0.28);
      g.lineTo(size * 0.72, size * 0.72);
      g.lineTo(size * 0.72, size * 0.26);
      g.stroke();
      return c.toDataURL('image/png');
    }
    function hero() {
      const [c, g] = canvas(1280, 800);
      const bg = g.createLinearGradient(0, 0, 1280, 800);
      bg.addColorStop(0, '#1d1410');
      bg.addColorStop(0.55, '#121216');
      bg.addColorStop(1, '#0c0c0e');
      g.fillStyle = bg;
      g.fillRect(0, 0, 1280, 800);
      const glow = g.createRadialGradient(420, 360, 10, 420, 360, 520);
      glow.addColorStop(0, 'rgba(242,130,47,0.45)');
      glow.addColorStop(1, 'rgba(242,130,47,0)');
      g.fillStyle = glow;
      g.fillRect(0, 0, 1280, 800);
      // Lanes from the computer to the cloud.
      for (let i = 0; i < 9; i++) {
        g.strokeStyle = `rgba(255,${150 + i * 8},${80 + i * 10},${0.18 + i * 0.05})`;
        g.lineWidth = 2 + (i % 3);
        g.beginPath();
        g.moveTo(120, 620 - i * 18);
        g.bezierCurveTo(480, 640 - i * 40, 700, 180 + i * 20, 1160, 160 + i * 26);
        g.stroke();
      }
      // The computer.
      g.fillStyle = '#25252a';
      g.strokeStyle = '#3a3a42';
      g.lineWidth = 4;
      g.beginPath();
      g.roundRect(150, 470, 300, 190, 18);
      g.fill();
      g.stroke();
      g.fillStyle = '#f2822f';
      g.beginPath();
      g.roundRect(172, 492, 256, 146, 10);
      g.fill();
      g.fillStyle = '#25252a';
      g.fillRect(270, 660, 60, 30);
      g.fillRect(230, 690, 140, 10);
      // The cloud.
      g.fillStyle = 'rgba(236,236,239,0.92)';
      g.beginPath();
      g.arc(1000, 200, 70, 0, Math.PI * 2);
      g.arc(1090, 180, 90, 0, Math.PI * 2);
      g.arc(1170, 220, 60, 0, Math.PI * 2);
      g.fill();
      g.fillRect(1000, 200, 170, 80);
      return c.toDataURL('image/webp', 0.85);
    }
    function badge(kind) {
      const [c, g] = canvas(192, 192);
      const grad = g.createLinearGradient(0, 0, 192, 192);
      grad.addColorStop(0, kind === 'cloud' ? '#2a3d57' : '#3d2718');
      grad.addColorStop(1, '#151518');
      g.fillStyle = grad;
      g.beginPath();
      g.roundRect(0, 0, 192, 192, 40);
      g.fill();
      g.strokeStyle = kind === 'cloud' ? '#4e9cf5' : '#f2822f';
      g.lineWidth = 12;
      g.lineCap = 'round';
      g.lineJoin = 'round';
      g.beginPath();
      if (kind === 'cloud') {
        g.arc(78, 104, 30, Math.PI * 0.5, Math.PI * 1.5);
        g.arc(106, 78, 34, Math.PI, Math.PI * 1.9);
        g.arc(126, 110, 24, Math.PI * 1.5, Math.PI * 0.5);
        g.closePath();
      } else {
        g.moveTo(52, 62);
        g.lineTo(88, 96);
        g.lineTo(52, 130);
        g.moveTo(104, 130);
        g.lineTo(142, 130);
      }
      g.stroke();
      return c.toDataURL('image/webp', 0.9);
    }
    return {
      'nimbrook-logo.png': logo(256),
      'splash-hero.webp': hero(),
      'splash-what.webp': badge('what'),
      'splash-cloud.webp': badge('cloud'),
    };
  });
  fs.mkdirSync(out, { recursive: true });
  for (const [name, url] of Object.entries(images)) {
    fs.writeFileSync(path.join(out, name), Buffer.from(url.split(',')[1], 'base64'));
  }
  await browser.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
