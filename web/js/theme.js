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

function apply(choice) {
  const root = document.documentElement;
  if (choice === 'auto') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', choice);
}

export function initTheme(button) {
  let choice = stored();
  apply(choice);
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
