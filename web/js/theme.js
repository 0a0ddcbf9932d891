// Light and dark themes: the system's choice unless the user picked one.

const STORAGE_KEY = 'tarvolin.theme';
const ORDER = ['auto', 'light', 'dark'];

function stored() {
  try {
    return localStorage.getItem(STORAGE_KEY) || 'auto';
  } catch {
    return 'auto';
  }
}

const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

function apply(choice) {
  const dark = choice === 'dark' || (choice === 'auto' && systemDark.matches);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

export function initTheme(button) {
  let choice = stored();
  apply(choice);
  systemDark.addEventListener('change', () => apply(choice));
  if (!button) return;
  const label = () => {
    button.textContent = `Theme: ${choice}`;
    button.setAttribute('aria-label', `Colour theme: ${choice}. Change theme`);
  };
  label();
  button.addEventListener('click', () => {
    choice = ORDER[(ORDER.indexOf(choice) + 1) % ORDER.length];
    try {
      localStorage.setItem(STORAGE_KEY, choice);
    } catch {
      // Private mode: the choice lasts for this page only.
    }
    apply(choice);
    label();
  });
}
