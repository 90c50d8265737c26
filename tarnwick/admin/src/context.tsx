// What every section reads: the texts, the API client, the site facts of
// /api/tarnwick/config and the signed-in user.
import { createContext, useContext } from 'react';
import type { Api } from './api';
import type { Translate } from './texts';

export interface SiteConfig {
  site_title: string;
  allow_register: boolean;
  is_standalone: boolean;
  admin_uid: number;
  version: string;
}

export interface SignedInUser {
  uid: number;
  name: string;
  avatar_ver: number;
}

export interface AdminContext {
  t: Translate;
  api: Api;
  config: SiteConfig;
  user: SignedInUser;
  // A new site title, for the document and "tw_site_title".
  setSiteTitle: (title: string) => void;
}

export const Ctx = createContext<AdminContext | null>(null);

export function useAdmin(): AdminContext {
  const c = useContext(Ctx);
  if (!c) throw new Error('outside the admin page');
  return c;
}
