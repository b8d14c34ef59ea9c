// The tab helper: the program drives the agent's browser over DevTools, which can
// open tabs but not group them. This worker opens blank tabs, files tabs into the
// tab group of their conversation topic and selects a tab inside its window. It
// never navigates, reads a page or attaches to a target: the debugger permission
// only maps DevTools target ids to tab ids.
'use strict';

const COLOURS = ['blue', 'red', 'yellow', 'green', 'pink', 'purple', 'cyan', 'orange'];

// A group key always gets the same colour: h = h * 31 + code point, modulo 2^32.
function colourOf(key) {
  let h = 0;
  for (const ch of String(key ?? '')) h = (Math.imul(h, 31) + ch.codePointAt(0)) >>> 0;
  return COLOURS[h % COLOURS.length];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const normalWindow = (w) => !!w && !w.incognito && w.type === 'normal';

// The group with this id when it lives in a normal, non-incognito window.
async function usableGroup(id) {
  if (typeof id !== 'number' || id < 0) return null;
  try {
    const group = await chrome.tabGroups.get(id);
    return normalWindow(await chrome.windows.get(group.windowId)) ? group : null;
  } catch (e) {
    return null;
  }
}

// g's group: by its remembered id, else the first usable group with its title.
async function findGroup(g) {
  const byId = await usableGroup(g.groupId);
  if (byId) return byId;
  let titled = [];
  try {
    titled = await chrome.tabGroups.query({title: String(g.title ?? '')});
  } catch (e) {
    titled = [];
  }
  for (const group of titled) {
    const usable = await usableGroup(group.id);
    if (usable) return usable;
  }
  return null;
}

async function existingWindow() {
  try {
    const last = await chrome.windows.getLastFocused({windowTypes: ['normal']});
    if (normalWindow(last)) return last;
  } catch (e) {
    // No window has had focus yet.
  }
  for (const w of await chrome.windows.getAll({windowTypes: ['normal']})) {
    if (normalWindow(w)) return w;
  }
  return null;
}

async function tabOfTarget(targetId) {
  const entry = (await chrome.debugger.getTargets()).find((t) => t.id === targetId);
  return entry && typeof entry.tabId === 'number' ? entry.tabId : null;
}

// A new tab shows up in the target list a moment after it is made.
async function targetOfTab(tabId) {
  for (let i = 0; i < 40; i++) {
    if (i > 0) await sleep(50);
    try {
      const entry = (await chrome.debugger.getTargets()).find((t) => t.tabId === tabId);
      if (entry) return entry.id;
    } catch (e) {
      // Counts as a try without an answer.
    }
  }
  return '';
}

// Files the tab into g's group (`found` when already looked up, even as null) and
// answers the group id, or -1 on any failure.
async function fileTab(tabId, g, lookedUp, found) {
  try {
    const group = lookedUp ? found : await findGroup(g);
    const tab = await chrome.tabs.get(tabId);
    if (group && tab.groupId === group.id) return group.id;
    if (group && group.windowId !== tab.windowId) {
      await chrome.tabs.move(tabId, {windowId: group.windowId, index: -1});
    }
    if (group) return await chrome.tabs.group({tabIds: [tabId], groupId: group.id});
    const made = await chrome.tabs.group({tabIds: [tabId], createProperties: {windowId: tab.windowId}});
    await chrome.tabGroups.update(made, {title: String(g.title ?? ''), color: colourOf(g.groupKey)});
    return made;
  } catch (e) {
    return -1;
  }
}

self.nimbrook = {
  async open(g) {
    const found = g ? await findGroup(g) : null;
    const windowId = found ? found.windowId : (await existingWindow())?.id;
    let tab;
    if (windowId !== undefined) {
      // Selected in its window, without focusing the window.
      tab = await chrome.tabs.create({windowId, url: 'about:blank', active: true});
    } else {
      const made = await chrome.windows.create({url: 'about:blank', focused: false});
      tab = made.tabs[0];
    }
    const groupId = g ? await fileTab(tab.id, g, true, found) : -1;
    return {targetId: await targetOfTab(tab.id), groupId};
  },

  async file(targetId, g) {
    const tab = await tabOfTarget(targetId);
    return {groupId: tab === null ? -1 : await fileTab(tab, g, false, null)};
  },

  // Selects the tab in its window; the window is neither raised nor focused.
  async show(targetId) {
    const tab = await tabOfTarget(targetId);
    if (tab !== null) await chrome.tabs.update(tab, {active: true});
    return {};
  },
};

// An idle worker is stopped after about 30 s and its target disappears; any
// extension call restarts that timer.
setInterval(() => chrome.runtime.getPlatformInfo(), 20000);
