// ===== Toasts and modals =====

const TOAST_SHOWN_MS = 4000;
const TOAST_LEAVE_MS = 250;

// Errors and confirmations that need no answer; kind is "info", "success" or "error".
function toast(message, kind) {
  const stack = $('toasts');
  if (!message || !stack) return;
  const node = el('div', 'toast toast-' + (kind || 'info'), message);
  stack.appendChild(node);
  requestAnimationFrame(() => node.classList.add('is-in'));
  setTimeout(() => {
    node.classList.remove('is-in');
    setTimeout(() => node.remove(), TOAST_LEAVE_MS);
  }, TOAST_SHOWN_MS);
}

function modalVisible(id) {
  const overlay = $(id);
  return !!overlay && overlay.style.display === 'flex';
}

// The overlay on top, or null.
function visibleModal() {
  for (const id of MODAL_OVERLAYS) {
    if (modalVisible(id)) return id;
  }
  return null;
}

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function rendered(node) {
  return !!(node.offsetWidth || node.offsetHeight || node.getClientRects().length);
}

function focusableIn(overlay) {
  return Array.from(overlay.querySelectorAll(FOCUSABLE)).filter((n) => n.tabIndex >= 0 && rendered(n));
}

// The first enabled button, link, input, select or text area of a modal.
function firstControl(overlay) {
  return focusableIn(overlay).find((n) => /^(BUTTON|A|INPUT|SELECT|TEXTAREA)$/.test(n.tagName)) || null;
}

function focusNode(node) {
  if (node && typeof node.focus === 'function') node.focus({ preventScroll: false });
}

// Shows an overlay. `focusEl` is the dialog's safest answer, never a destructive one.
function openModal(id, focusEl) {
  const overlay = $(id);
  if (!overlay) return;
  if (!modalVisible(id)) {
    const active = document.activeElement;
    const top = visibleModal();
    if (top && active && $(top).contains(active)) modalReturnFocus[id] = modalReturnFocus[top] || null;
    else modalReturnFocus[id] = active && active !== document.body ? active : null;
    overlay.style.display = 'flex';
  }
  const top = visibleModal();
  if (top && top !== id) {
    // A question arrived under another one: the keyboard stays in the one on top.
    const topOverlay = $(top);
    if (!topOverlay.contains(document.activeElement)) focusNode(firstControl(topOverlay));
    return;
  }
  focusNode(focusEl || firstControl(overlay));
}

function closeModal(id) {
  const overlay = $(id);
  if (!overlay) return;
  overlay.style.display = 'none';
  const remembered = modalReturnFocus[id] || null;
  delete modalReturnFocus[id];
  const top = visibleModal();
  if (top) {
    const topOverlay = $(top);
    if (remembered && topOverlay.contains(remembered)) focusNode(remembered);
    else focusNode(firstControl(topOverlay));
    return;
  }
  if (remembered && document.contains(remembered)) focusNode(remembered);
}

function trapFocus(event) {
  const top = visibleModal();
  if (!top) return;
  const overlay = $(top);
  if (event.key === 'Escape') {
    if (SECURITY_MODALS.includes(top)) {
      event.preventDefault();
      return;
    }
    if (top === 'apps-logs-modal') {
      event.preventDefault();
      // A consent question drawn as a native dialog may stand in front of the logs.
      if (document.querySelector('dialog:modal')) return;
      if (callPart('closeAppLogs') === undefined) closeModal(top);
    } else if (top === 'terminal-picker-overlay') {
      event.preventDefault();
      // A consent question drawn as a native dialog may stand in front of the sheet.
      if (document.querySelector('dialog:modal')) return;
      if (callPart('cancelTerminalPicker') === undefined) closeModal(top);
    }
    return;
  }
  if (event.key !== 'Tab') return;
  const items = focusableIn(overlay);
  if (!items.length) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const inside = overlay.contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault();
    focusNode(last);
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault();
    focusNode(first);
  }
}

function pullFocusIntoModal(event) {
  const top = visibleModal();
  if (!top) return;
  const overlay = $(top);
  if (!overlay.contains(event.target)) focusNode(firstControl(overlay));
}

function registerModalHandlers() {
  document.addEventListener('keydown', trapFocus, true);
  document.addEventListener('focusin', pullFocusIntoModal);
  const logsClose = $('apps-logs-close');
  if (logsClose) {
    logsClose.addEventListener('click', () => {
      if (callPart('closeAppLogs') === undefined) closeModal('apps-logs-modal');
    });
  }
  const pickerClose = $('terminal-picker-close');
  if (pickerClose) {
    pickerClose.addEventListener('click', () => {
      if (callPart('cancelTerminalPicker') === undefined) closeModal('terminal-picker-overlay');
    });
  }
  // The access request is a consent question: Escape does not dismiss it.
  const request = $('website-request-dialog');
  if (request) request.addEventListener('cancel', (e) => e.preventDefault());
}
