// ===== Router, navigation, sidebar rail and badges =====

const navBadges = {};
let peekTimer = null;
let permissionPollTimer = null;

function showView(name) {
  const part = TUNNEL_PARTS[name] || null;
  if (part) name = 'home';
  if (!VIEWS.includes(name)) name = 'home';
  const previous = currentView;
  currentView = name;

  const shell = $('app-shell');
  if (shell) {
    shell.classList.toggle('is-immersive', name === 'nimbrook');
    shell.classList.toggle('is-pinned', name === 'nimbrook' && sidebarPinned);
    shell.classList.remove('is-peek');
  }
  for (const view of VIEWS) {
    const section = $('view-' + view);
    if (section) section.classList.toggle('is-active', view === name);
  }
  let activeItem = null;
  for (const item of document.querySelectorAll('.nav-item[data-view], .brand[data-view]')) {
    const on = item.getAttribute('data-view') === name;
    item.classList.toggle('is-active', on);
    item.setAttribute('aria-current', on ? 'page' : 'false');
    if (on && item.classList.contains('nav-item')) activeItem = item;
  }
  moveNavIndicator(activeItem);

  if (name === 'home') startPermissionPoll();
  else stopPermissionPoll();

  if (name === 'nimbrook') callPart('enterPortalView', previous);
  if (name === 'settings') {
    callPart('loadDeviceAgents');
    callPart('refreshLocalModels');
    callPart('loadLocalServices');
  } else if (name === 'keys') {
    callPart('loadVaultKeys');
  } else if (name === 'apps') {
    callPart('onShowApps');
  } else if (name === 'home') {
    unreadActivity = 0;
    setNavBadge('activity', '');
    const list = $('activity-list');
    if (list) list.scrollTop = list.scrollHeight;
  }

  const content = $('content');
  if (content) content.scrollTop = 0;
  if (part) {
    const target = $(part);
    if (target) target.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }
  callPart('reportPortalFrontmost');
}

function moveNavIndicator(item) {
  const indicator = $('nav-indicator');
  if (!indicator) return;
  if (!item || !item.offsetParent) {
    indicator.classList.remove('is-on');
    return;
  }
  indicator.style.transform = 'translateY(' + item.offsetTop + 'px)';
  indicator.classList.add('is-on');
}

function startPermissionPoll() {
  if (permissionPollTimer) return;
  callPart('refreshScreenPermissions');
  permissionPollTimer = setInterval(() => callPart('refreshScreenPermissions'), 2000);
}

function stopPermissionPoll() {
  if (!permissionPollTimer) return;
  clearInterval(permissionPollTimer);
  permissionPollTimer = null;
}

// The tunnel screen's one entry shows one badge for three sources.
function setNavBadge(view, value) {
  navBadges[view] = value === undefined || value === null ? '' : String(value);
  let shown;
  let target;
  if (view === 'home' || view === 'activity' || view === 'security') {
    shown = navBadges.security || navBadges.home || navBadges.activity || '';
    target = 'nav-badge-home';
  } else {
    shown = navBadges[view];
    target = 'nav-badge-' + view;
  }
  const badge = $(target);
  if (!badge) return;
  badge.textContent = shown;
  badge.classList.toggle('is-on', shown !== '');
}

// In the rail the labels are hidden: each item's label becomes its tooltip.
function renewNavTooltips() {
  for (const item of document.querySelectorAll('.nav-item')) {
    const label = item.querySelector('.nav-label');
    if (label) item.setAttribute('title', label.textContent);
  }
}

function setSidebarPinned(pinned) {
  sidebarPinned = pinned;
  try {
    window.localStorage.setItem('sidebar.pinned', pinned ? '1' : '0');
  } catch (e) {
    // the pin then lasts for this page only
  }
  const pin = $('sidebar-pin');
  if (pin) pin.setAttribute('aria-pressed', pinned ? 'true' : 'false');
  const shell = $('app-shell');
  if (shell) {
    shell.classList.toggle('is-pinned', currentView === 'nimbrook' && pinned);
    shell.classList.remove('is-peek');
  }
}

function setPeek(on) {
  const shell = $('app-shell');
  if (!shell) return;
  if (on && !shell.classList.contains('is-immersive')) return;
  shell.classList.toggle('is-peek', on);
}

function registerNavigation() {
  for (const item of document.querySelectorAll('.nav-item[data-view], .brand[data-view]')) {
    item.addEventListener('click', () => showView(item.getAttribute('data-view')));
  }
  const pin = $('sidebar-pin');
  if (pin) {
    pin.setAttribute('aria-pressed', sidebarPinned ? 'true' : 'false');
    pin.addEventListener('click', () => setSidebarPinned(!sidebarPinned));
  }
  const sidebar = $('sidebar');
  if (sidebar) {
    sidebar.addEventListener('mouseenter', () => {
      clearTimeout(peekTimer);
      peekTimer = setTimeout(() => setPeek(true), 180);
    });
    sidebar.addEventListener('mouseleave', () => {
      clearTimeout(peekTimer);
      if (!sidebar.contains(document.activeElement)) setPeek(false);
    });
    sidebar.addEventListener('focusin', () => setPeek(true));
    sidebar.addEventListener('focusout', (e) => {
      if (!e.relatedTarget || !sidebar.contains(e.relatedTarget)) setPeek(false);
    });
  }
  const hide = $('hide-btn');
  if (hide) hide.addEventListener('click', () => hideWindow());
  renewNavTooltips();
}

function showMain() {
  callPart('clearConnectionTest');
  const signin = $('view-signin');
  const shell = $('app-shell');
  if (signin) signin.hidden = true;
  if (shell) shell.hidden = false;
  showView('nimbrook');
}

function showLogin() {
  accountGeneration++;
  callPart('resetComputerIdentity');
  callPart('resetGrantControls');
  callPart('clearConnectionTest');
  stopPermissionPoll();
  const signin = $('view-signin');
  const shell = $('app-shell');
  if (shell) shell.hidden = true;
  if (signin) signin.hidden = false;
  const token = $('signin-token');
  if (token) token.value = '';
  const feedback = $('signin-token-feedback');
  if (feedback) feedback.textContent = '';
  callPart('setSigninMode', 'token');
  callPart('renderKeyringNotice');
  callPart('noteAppsAccount', null);
  callPart('reloadLocalApps');
}

// Shows what the platform offers and hides the rest, whatever the layout rules say.
function applyCapabilities() {
  const unavailable = $('rizodiv-unavailable');
  if (unavailable) {
    const reasons = {
      wayland: 'security.rizodiv_unavailable_wayland',
      no_display: 'security.rizodiv_unavailable_no_display',
      missing_extension: 'security.rizodiv_unavailable_missing_extension',
    };
    unavailable.setAttribute('data-i18n', reasons[rizodivReason] || 'security.rizodiv_unavailable');
    unavailable.textContent = t(unavailable.getAttribute('data-i18n'));
  }
  const shown = {
    'hide-btn': CAPS.hideWindow !== false,
    'launch-row': CAPS.launchAtLogin !== false,
    'notify-row': CAPS.notifications !== false,
    'rizodiv-permissions-card': rizodivSupported,
    'rizodiv-thumbs-row': rizodivSupported,
    'rizodiv-unavailable': !rizodivSupported,
  };
  for (const id of Object.keys(shown)) {
    const node = $(id);
    if (!node) continue;
    node.classList.toggle('cap-off', !shown[id]);
    node.hidden = !shown[id];
  }
  const windowsHelp = $('rizodiv-windows-help');
  if (windowsHelp) windowsHelp.hidden = PLATFORM !== 'windows';
  const linuxHelp = $('rizodiv-linux-help');
  if (linuxHelp) linuxHelp.hidden = PLATFORM !== 'linux';
}
