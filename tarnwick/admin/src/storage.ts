// The keys the admin page keeps in the browser's local storage.
export const SITE_TITLE_KEY = 'tw_site_title';
export const DARK_KEY = 'adm_dark';
export const USER_KEY = 'auth-storage';

export function readDark(storage: Pick<Storage, 'getItem'>): boolean {
  return storage.getItem(DARK_KEY) === '1';
}

export function writeDark(storage: Pick<Storage, 'setItem'>, dark: boolean) {
  storage.setItem(DARK_KEY, dark ? '1' : '0');
}
