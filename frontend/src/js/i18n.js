// ===== i18n: string tables, t() and language loading =====

// The host of the portal the person signs in to, for "{serverHost}".
function portalHost() {
  const candidates = [];
  if (portalTarget && typeof portalTarget.cloudUrl === 'string') candidates.push(portalTarget.cloudUrl);
  candidates.push(configuredServer());
  for (const url of candidates) {
    if (!url) continue;
    try {
      const host = new URL(url).host;
      if (host) return host;
    } catch (e) {
      // not a URL: try the next one
    }
  }
  return 'Nimbrook';
}

function lookupString(table, key) {
  const variant = table[key + '@' + PLATFORM];
  if (typeof variant === 'string') return variant;
  const plain = table[key];
  return typeof plain === 'string' ? plain : undefined;
}

// Whether the current language has a text for `key`.
function hasString(key) {
  if (EDITION === 'cloud' && CLOUD_EDITION_COPY[key]) key = CLOUD_EDITION_COPY[key];
  return lookupString(STRINGS, key) !== undefined;
}

// The text of `key` in the current language, with "{name}" filled from `values`;
// a key the table lacks shows as itself.
function t(key, values) {
  if (EDITION === 'cloud' && CLOUD_EDITION_COPY[key]) key = CLOUD_EDITION_COPY[key];
  let text = lookupString(STRINGS, key);
  if (text === undefined) text = key;
  if (text.indexOf('{serverHost}') !== -1) text = text.split('{serverHost}').join(portalHost());
  if (values && typeof values === 'object') {
    for (const name of Object.keys(values)) {
      const value = values[name];
      text = text.split('{' + name + '}').join(value === undefined || value === null ? '' : String(value));
    }
  }
  return text;
}

async function fetchTable(code) {
  let response;
  try {
    response = await fetch('i18n/' + code + '.json', { cache: 'no-store' });
  } catch (e) {
    response = null;
  }
  if (!response || !response.ok) throw new Error(t('settings.language.load_failed', { language: code }));
  const table = await response.json().catch(() => null);
  if (!table || typeof table !== 'object' || Array.isArray(table)) {
    throw new Error(t('settings.language.load_failed', { language: code }));
  }
  return table;
}

// Fills every element that names its texts in "data-i18n" or "data-i18n-attr".
function applyStaticStrings(root) {
  const scope = root || document;
  for (const node of scope.querySelectorAll('[data-i18n]')) {
    node.textContent = t(node.getAttribute('data-i18n'));
  }
  for (const node of scope.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of node.getAttribute('data-i18n-attr').split(',')) {
      const colon = pair.indexOf(':');
      if (colon <= 0) continue;
      const attr = pair.slice(0, colon).trim();
      const key = pair.slice(colon + 1).trim();
      if (attr && key) node.setAttribute(attr, t(key));
    }
  }
}

// Loads and shows a language; answers the language actually shown. A language
// other than English that cannot be read falls back to English; when English
// fails too the error is thrown and keys show as their own names. A caller that
// has just downloaded the language's table passes it as `downloaded`.
async function loadLanguage(code, downloaded) {
  const version = ++languageRequestVersion;
  let table;
  try {
    table = await (downloaded || fetchTable(code));
  } catch (err) {
    if (version !== languageRequestVersion) return CURRENT_LANG;
    if (code !== 'en') return loadLanguage('en');
    throw err;
  }
  if (version !== languageRequestVersion) return CURRENT_LANG;
  STRINGS = table;
  CURRENT_LANG = code;
  document.documentElement.setAttribute('lang', code);
  applyStaticStrings(document);
  const select = $('lang-select');
  if (select) select.value = code;
  refreshDynamicStrings();
  renewNavTooltips();
  return code;
}

// Fills the language selector with every offered language, each named in its own
// table's "lang.name", or by its code when that table cannot be read. The table
// already shown is not downloaded again.
async function populateLangSelect() {
  const select = $('lang-select');
  if (!select) return;
  const loaded = {};
  if (Object.keys(STRINGS).length) loaded[CURRENT_LANG] = STRINGS;
  const names = await Promise.all(
    AVAILABLE_LANGS.map(async (code) => {
      try {
        const table = loaded[code] || (await fetchTable(code));
        return typeof table['lang.name'] === 'string' && table['lang.name'] ? table['lang.name'] : code;
      } catch (e) {
        return code;
      }
    }),
  );
  select.textContent = '';
  AVAILABLE_LANGS.forEach((code, i) => {
    const option = el('option', null, names[i]);
    option.value = code;
    select.appendChild(option);
  });
  select.value = CURRENT_LANG;
}

// Redraws everything drawn with texts of the previous language; each part of the
// page that draws such texts has its own function here.
function refreshDynamicStrings() {
  callPart('renderSettings');
  callPart('renderTerminalPicker');
  callPart('renderStatus');
  callPart('renderAuthAlert');
  callPart('renderFolders');
  callPart('renderGrantKinds');
  callPart('renderPermissionsAndGrants');
  callPart('renderRizodiv');
  callPart('renderLocalRuntimeCard');
  callPart('renderLocalModels');
  callPart('renderVaultKeys');
  callPart('relabelActivityRows');
  callPart('renderTokenFeedback');
  callPart('rerenderGrantPrompt');
  callPart('renderAppsViews');
  callPart('renderWebsiteApproval');
}
