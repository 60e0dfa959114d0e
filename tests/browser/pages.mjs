// Checks the product and category pages of a running server in Debian's chromium and saves
// screenshots: node pages.mjs BASE_URL SCREENSHOT_DIR. Exits 1 when a check fails.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [base, outDir] = process.argv.slice(2);
if (!base || !outDir) {
  console.error("usage: pages.mjs BASE_URL SCREENSHOT_DIR");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const failures = [];
let checks = 0;
function check(ok, what) {
  checks++;
  if (!ok) failures.push(what);
}

const desktop = { name: "1280x800", width: 1280, height: 800 };
const mobile = { name: "390x844", width: 390, height: 844 };

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});

async function open(path, size) {
  const context = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  const page = await context.newPage();
  const errors = [];
  const failed = [];
  const bundle = new Map();
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("requestfailed", (r) => failed.push(`${r.url()}: ${r.failure()?.errorText}`));
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/dist/")) bundle.set(url.pathname, r.status());
    if (r.status() >= 400) failed.push(`${r.url()}: ${r.status()}`);
  });
  const response = await page.goto(base + path, { waitUntil: "load" });
  await page.waitForLoadState("networkidle");
  // As served, before the image check below makes every image load at once.
  const loading = await page.locator("main img").evaluateAll((is) => is.map((i) => i.getAttribute("loading")));
  return { context, page, response, errors, failed, bundle, loading };
}

// What every page must show at either size.
async function common(label, v, size) {
  const { page, response, errors, failed, bundle } = v;
  check(response.status() === 200, `${label}: status ${response.status()}`);
  check(errors.length === 0, `${label}: console errors: ${errors.join(" | ")}`);
  check(failed.length === 0, `${label}: failed requests: ${failed.join(" | ")}`);
  const css = [...bundle].filter(([p]) => p.endsWith(".css"));
  const js = [...bundle].filter(([p]) => p.endsWith(".js"));
  check(css.length === 1 && css[0][1] === 200, `${label}: stylesheet not loaded: ${JSON.stringify(css)}`);
  check(js.length === 1 && js[0][1] === 200, `${label}: script not loaded: ${JSON.stringify(js)}`);
  // Styles only the bundle sets: a component class and a utility.
  const styles = await page.evaluate(() => ({
    bar: getComputedStyle(document.querySelector(".header-bar")).display,
    main: getComputedStyle(document.querySelector("main")).backgroundImage,
    overflow: document.documentElement.scrollWidth - window.innerWidth,
  }));
  check(styles.bar === "flex", `${label}: .header-bar display is ${styles.bar}`);
  check(styles.main.includes("radial-gradient"), `${label}: main background is ${styles.main}`);
  // The shop's own name and contact details, as its configuration holds them.
  const brand = (await page.locator(".brand-mark").textContent()).trim();
  check(brand === "Atelier Lumen", `${label}: brand mark ${brand}`);
  const contact = await page.locator(".utility-bar a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  check(contact.includes("mailto:bonjour@atelier-lumen.test") && contact.includes("tel:+33184882020"),
        `${label}: contact links ${JSON.stringify(contact)}`);
  check(styles.overflow <= 0, `${label}: page is ${styles.overflow}px wider than the viewport`);
  const images = await page.evaluate(async () => {
    const out = [];
    for (const img of document.querySelectorAll("main img")) {
      img.loading = "eager";
      await img.decode().catch(() => {});
      out.push({ src: img.getAttribute("src"), ok: img.naturalWidth > 0 });
    }
    return out;
  });
  check(images.length > 0 && images.every((i) => i.ok), `${label}: images: ${JSON.stringify(images.filter((i) => !i.ok))}`);
  await page.screenshot({ path: join(outDir, `${label}.png`) });
  await page.screenshot({ path: join(outDir, `${label}-full.png`), fullPage: true });
}

async function mobileMenu(label, { page }) {
  const toggle = page.locator(".menu-toggle");
  const menu = page.locator("#site-menu");
  check(await toggle.isVisible(), `${label}: menu toggle hidden`);
  check(!(await menu.isVisible()), `${label}: menu open before the toggle`);
  check((await page.locator(".desktop-nav").isVisible()) === false, `${label}: desktop bar shown on mobile`);
  await toggle.click();
  check((await toggle.getAttribute("aria-expanded")) === "true", `${label}: aria-expanded not true after opening`);
  check(await menu.isVisible(), `${label}: menu not shown after the toggle`);
  const deepest = menu.locator("ul ul ul a").first();
  check(await deepest.isVisible(), `${label}: third menu level not shown`);
  await page.screenshot({ path: join(outDir, `${label}-menu-open.png`) });
  await toggle.click();
  check((await toggle.getAttribute("aria-expanded")) === "false", `${label}: aria-expanded not false after closing`);
  check(!(await menu.isVisible()), `${label}: menu still shown after closing`);
}

async function megaMenu(label, { page }) {
  check(!(await page.locator(".menu-toggle").isVisible()), `${label}: menu toggle shown on desktop`);
  const toggles = page.locator(".desktop-nav__toggle");
  check((await toggles.count()) >= 2, `${label}: fewer than two drop-downs`);
  const first = toggles.nth(0);
  const id = await first.getAttribute("data-mega-target");
  const panel = page.locator(`#${id}`);
  const link = page.locator(`.desktop-nav__link[data-mega-target="${id}"]`);
  check(!(await panel.isVisible()), `${label}: panel open before a click`);

  await first.click();
  check(await panel.isVisible(), `${label}: panel not opened by its button`);
  check((await first.getAttribute("aria-expanded")) === "true", `${label}: button aria-expanded not true`);
  check((await link.getAttribute("aria-expanded")) === "true", `${label}: link aria-expanded not true`);
  const columns = panel.locator(".mega-menu__column");
  check((await columns.count()) >= 2 && (await columns.first().isVisible()), `${label}: columns not shown`);
  check(await panel.locator(".mega-menu__all-link").isVisible(), `${label}: link to the whole category not shown`);
  await page.screenshot({ path: join(outDir, `${label}-mega-menu.png`) });

  await page.keyboard.press("Escape");
  check(!(await panel.isVisible()), `${label}: Escape did not close the panel`);
  check((await first.getAttribute("aria-expanded")) === "false", `${label}: aria-expanded not false after Escape`);

  // The top link opens the panel first instead of leaving the page.
  const before = page.url();
  await link.click();
  check(page.url() === before, `${label}: the top link navigated before opening its panel`);
  check(await panel.isVisible(), `${label}: panel not opened by its top link`);
  await page.mouse.click(5, 780);
  check(!(await panel.isVisible()), `${label}: a click outside did not close the panel`);

  // One at a time.
  const second = toggles.nth(1);
  const secondPanel = page.locator(`#${await second.getAttribute("data-mega-target")}`);
  await first.click();
  await second.click();
  check(await secondPanel.isVisible(), `${label}: second panel not opened`);
  check(!(await panel.isVisible()), `${label}: two panels open at once`);
  await page.keyboard.press("Escape");

  // Keyboard: the button opens with Enter, ArrowDown moves into the panel, Escape brings focus back.
  await first.focus();
  await page.keyboard.press("Enter");
  check(await panel.isVisible(), `${label}: Enter on the button did not open the panel`);
  await link.focus();
  await page.keyboard.press("ArrowDown");
  const inside = await page.evaluate((pid) => document.getElementById(pid).contains(document.activeElement), id);
  check(inside, `${label}: ArrowDown did not move focus into the panel`);
  await page.keyboard.press("Escape");
  check(!(await panel.isVisible()), `${label}: Escape from inside did not close the panel`);
  const focusBack = await page.evaluate(() => document.activeElement?.dataset?.megaTarget ?? "");
  check(focusBack === id, `${label}: focus did not return to the trigger`);
}

async function pickers(label, { page }, size) {
  const market = page.locator("details.locale-picker").nth(0);
  const language = page.locator("details.locale-picker").nth(1);
  await market.locator("summary").click();
  check((await market.getAttribute("open")) !== null, `${label}: market picker did not open`);
  const marketLinks = market.locator(".locale-picker__panel a");
  check((await marketLinks.count()) === 3, `${label}: market picker lists ${await marketLinks.count()} links`);
  for (const href of await marketLinks.evaluateAll((as) => as.map((a) => a.getAttribute("href")))) {
    check(/[?&]market=\d+:[A-Z]{2}:\d+$/.test(decodeURIComponent(href)), `${label}: market link ${href}`);
  }
  const box = await market.locator(".locale-picker__panel").boundingBox();
  check(box && box.x >= 0 && box.x + box.width <= size.width, `${label}: market panel outside the viewport ${JSON.stringify(box)}`);
  await page.screenshot({ path: join(outDir, `${label}-market-picker.png`) });

  await language.locator("summary").click();
  check((await language.getAttribute("open")) !== null, `${label}: language picker did not open`);
  check((await market.getAttribute("open")) === null, `${label}: market picker stayed open`);
  const langLinks = await language.locator(".locale-picker__panel a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  check(langLinks.length === 2 && langLinks.some((h) => h.startsWith("/en/")) && langLinks.some((h) => h.startsWith("/fr/")),
        `${label}: language links ${JSON.stringify(langLinks)}`);
  await page.keyboard.press("Escape");
  check((await language.getAttribute("open")) === null, `${label}: Escape did not close the language picker`);
}

async function productBody(label, { page }, size) {
  const button = page.locator("form button[type=submit]");
  check(await button.isVisible(), `${label}: add-to-cart button hidden`);
  const fields = await page.locator("form input[type=hidden]").evaluateAll((is) => is.map((i) => `${i.name}=${i.value}`));
  check(["id_product=12", "add=1", "qty=1"].every((f) => fields.includes(f)), `${label}: form fields ${fields}`);
  const price = (await page.locator(".product-price").textContent()).trim();
  check(price === "59.90", `${label}: price ${price}`);
  if (size === desktop) {
    const b = await button.boundingBox();
    check(b && b.y + b.height <= size.height, `${label}: add-to-cart button below the first screen`);
  }
}

async function categoryBody(label, { page, loading }) {
  const cards = page.locator("main article");
  check((await cards.count()) === 48, `${label}: ${await cards.count()} cards on the first page`);
  const next = page.locator('a[rel="next"]');
  check((await next.count()) === 1 && (await next.textContent()) === "Next page", `${label}: no next-page link`);
  check((await page.locator('a[rel="prev"]').count()) === 0, `${label}: a previous-page link on page 1`);
  await next.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(outDir, `${label}-end.png`) });
  check(loading.length === 48 && loading.every((l) => l === "lazy"), `${label}: card images are not lazy`);
}

// The product page URL as the category page links it.
async function productPath() {
  const v = await open("/en/5-shirts", desktop);
  const href = await v.page.locator("main article a").first().getAttribute("href");
  await v.context.close();
  return href;
}

const pages = [
  { name: "product", path: await productPath(), body: productBody },
  { name: "category", path: "/en/14-stationery", body: categoryBody },
];
for (const p of pages) {
  for (const size of [desktop, mobile]) {
    const label = `${p.name}-${size.name}`;
    const v = await open(p.path, size);
    try {
      await common(label, v, size);
      await p.body(label, v, size);
      await pickers(label, v, size);
      if (size === mobile) await mobileMenu(label, v);
      else await megaMenu(label, v);
    } catch (e) {
      failures.push(`${label}: ${e.message.split("\n")[0]}`);
    }
    await v.context.close();
    console.log(`${label}: ${p.path} checked`);
  }
}
await browser.close();

console.log(`pages.mjs: ${checks} checks, ${failures.length} failed; screenshots in ${outDir}`);
for (const f of failures) console.log(`  FAIL ${f}`);
process.exit(failures.length === 0 ? 0 : 1);
