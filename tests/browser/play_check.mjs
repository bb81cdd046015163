// Plays a stream in Chromium from a player page the server serves, and keeps a screenshot. The page
// (hls_player.html, flv_player.html) starts its player library on a <video id="video"> through
// window.startPlayer() and tells what it saw through window.playerState().
// Usage: node play_check.mjs <page url> <screenshot path>
// Exit 0: the video's currentTime advanced; 77: no usable Chromium or no H.264/AAC in its Media Source
// Extensions (the reason is printed); 1: the stream did not play (what the page saw is printed).
import { chromium } from 'playwright-core';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [pageUrl, screenshot] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!existsSync(executablePath)) {
  console.log(`SKIP: no Chromium at ${executablePath}`);
  process.exit(77);
}
const userDataDir = mkdtempSync(join(tmpdir(), 'zelk-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--autoplay-policy=no-user-gesture-required'],
  });
} catch (error) {
  console.log(`SKIP: Chromium does not start: ${error.message.split('\n')[0]}`);
  rmSync(userDataDir, { recursive: true, force: true });
  process.exit(77);
}
let status = 1;
try {
  const page = await context.newPage();
  await page.goto(pageUrl);
  const supported = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E,mp4a.40.2"'));
  if (!supported) {
    console.log('SKIP: this Chromium plays no H.264 and AAC through Media Source Extensions');
    status = 77;
  } else {
    await page.evaluate(() => window.startPlayer());
    try {
      await page.waitForFunction(() => document.getElementById('video').currentTime > 3, null, { timeout: 40000 });
      status = 0;
    } catch (error) {
      console.log('the video did not play:', await page.evaluate(() => JSON.stringify(window.playerState())));
    }
    await page.screenshot({ path: screenshot });
    console.log('page state:', await page.evaluate(() => JSON.stringify(window.playerState())));
  }
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(status);
