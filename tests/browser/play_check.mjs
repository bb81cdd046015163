// Plays a stream in Chromium from a player page the server serves, and keeps a screenshot. The page
// (hls_player.html, flv_player.html) starts its player library on a <video id="video"> through
// window.startPlayer() and tells what it saw through window.playerState().
// Usage: node play_check.mjs <page url> <screenshot path>
// Exit 0: the video's currentTime advanced, its decoded frames went on growing and the screenshot shows a
// picture where the video is; 77: no usable Chromium or no H.264/AAC in its Media Source Extensions (the
// reason is printed); 1: the stream did not play (what the page saw is printed).
import { chromium } from 'playwright-core';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [pageUrl, screenshot] = process.argv.slice(2);
// A second of the test media's 25 frames a second. Time alone is no proof of video: an audio track
// advances currentTime while the picture stays empty.
const FRAMES_AFTER_START = 25;
// The page's background is white; the test pattern has white in a few stripes only.
const PICTURE_SHARE = 0.5;
const PLAY_TIMEOUT_MS = 40000;
const SCREENSHOT_TIMEOUT_MS = 10000;

// The share of the video's area in a screenshot whose pixels are not the page's white background.
async function pictureShare(page, png, box) {
  return page.evaluate(async ({ data, box }) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = Math.floor(box.width);
    canvas.height = Math.floor(box.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, box.x, box.y, canvas.width, canvas.height, 0, 0, canvas.width, canvas.height);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let picture = 0;
    for (let at = 0; at < pixels.length; at += 4) {
      if (pixels[at] < 250 || pixels[at + 1] < 250 || pixels[at + 2] < 250) picture++;
    }
    return picture / (pixels.length / 4);
  }, { data: png.toString('base64'), box });
}

// Screenshots until one shows the picture: the compositor may paint the video layer a little after the
// first frames after a seek (hls.js seeks to where its buffered media begins). The last one is kept.
async function screenshotWithPicture(page) {
  const box = await page.locator('#video').boundingBox();
  const deadline = Date.now() + SCREENSHOT_TIMEOUT_MS;
  let share = 0;
  do {
    share = await pictureShare(page, await page.screenshot({ path: screenshot }), box);
    if (share >= PICTURE_SHARE) return share;
    await page.waitForTimeout(500);
  } while (Date.now() < deadline);
  return share;
}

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
      await page.waitForFunction(() => document.getElementById('video').currentTime > 3, null, { timeout: PLAY_TIMEOUT_MS });
      const framesAtStart = await page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames);
      await page.waitForFunction(
          ({ from, more }) => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames >= from + more,
          { from: framesAtStart, more: FRAMES_AFTER_START }, { timeout: PLAY_TIMEOUT_MS });
      status = 0;
    } catch (error) {
      console.log('the video did not play:', await page.evaluate(() => JSON.stringify(window.playerState())));
    }
    if (status !== 0) {
      await page.screenshot({ path: screenshot });
    } else {
      const share = await screenshotWithPicture(page);
      if (share < PICTURE_SHARE) {
        console.log(`the screenshot shows the page where the video is: ${Math.round(share * 100)}% of it is picture`);
        status = 1;
      }
    }
    console.log('page state:', await page.evaluate(() => JSON.stringify(window.playerState())));
  }
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(status);
