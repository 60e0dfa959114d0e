// The storefront's header behaviour. The pages work without it: every menu entry is a link, and
// the market and language pickers are native <details>.
//
// - [data-menu-toggle] shows and hides its aria-controls panel (nav#site-menu), keeping
//   aria-expanded in step.
// - Each [data-mega-trigger] opens the [data-mega-menu] named by its data-mega-target. One panel
//   is open at a time; Escape and a click outside close it. The top link of an entry opens its
//   panel on the first click and follows the link on the next one; its toggle button opens and
//   closes it.

const menuToggles = document.querySelectorAll("[data-menu-toggle]");
const megaTriggers = document.querySelectorAll("[data-mega-trigger]");

let openPanel = null;

function setMenu(toggle, open) {
  const panel = document.getElementById(toggle.getAttribute("aria-controls"));
  if (!panel) return;
  panel.classList.toggle("hidden", !open);
  toggle.setAttribute("aria-expanded", String(open));
}

for (const toggle of menuToggles) {
  toggle.addEventListener("click", () => {
    setMenu(toggle, toggle.getAttribute("aria-expanded") !== "true");
  });
}

function triggersOf(panel) {
  return document.querySelectorAll(`[data-mega-target="${CSS.escape(panel.id)}"]`);
}

function closeMega({ restoreFocus = false } = {}) {
  if (!openPanel) return;
  const panel = openPanel;
  openPanel = null;
  panel.classList.add("hidden");
  const triggers = triggersOf(panel);
  for (const t of triggers) t.setAttribute("aria-expanded", "false");
  if (restoreFocus && triggers.length > 0) triggers[triggers.length - 1].focus();
}

function openMega(panel) {
  if (openPanel === panel) return;
  closeMega();
  panel.classList.remove("hidden");
  for (const t of triggersOf(panel)) t.setAttribute("aria-expanded", "true");
  openPanel = panel;
}

for (const trigger of megaTriggers) {
  const panel = document.getElementById(trigger.dataset.megaTarget || "");
  if (!panel) continue;
  trigger.addEventListener("click", (event) => {
    const isLink = trigger.tagName === "A";
    if (openPanel === panel) {
      // An open panel's link goes to its category; its button closes it.
      if (!isLink) closeMega();
      return;
    }
    event.preventDefault();
    openMega(panel);
  });
  trigger.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      openMega(panel);
      const first = panel.querySelector("a");
      if (first) first.focus();
    }
  });
}

document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape") return;
  if (openPanel) {
    const focusInside = openPanel.contains(document.activeElement);
    closeMega({ restoreFocus: focusInside });
  }
  for (const picker of document.querySelectorAll("details.locale-picker[open]")) {
    picker.open = false;
  }
});

document.addEventListener("click", (event) => {
  const target = event.target;
  if (!(target instanceof Node)) return;
  if (openPanel && !openPanel.contains(target)) {
    const onTrigger = [...triggersOf(openPanel)].some((t) => t.contains(target));
    if (!onTrigger) closeMega();
  }
  // One picker open at a time, and a click elsewhere closes them.
  for (const picker of document.querySelectorAll("details.locale-picker[open]")) {
    if (!picker.contains(target)) picker.open = false;
  }
});

// Focus leaving the open panel and its triggers (Tab past the last link) closes it.
document.addEventListener("focusin", (event) => {
  if (!openPanel) return;
  const target = event.target;
  if (openPanel.contains(target)) return;
  if ([...triggersOf(openPanel)].some((t) => t === target)) return;
  closeMega();
});
