// The settings dialog's tab of the rights new accounts start with: the
// catalogue's switches (sign-in itself is not offered: a new account can
// always sign in) and the two transfer speeds. The dialog owns the page and
// posts it whole; this tab only edits its new_user_limit map.
import { useEffect, useState } from 'react';
import { apiJson } from '../api';
import { useConsole } from '../context';
import { RightsForm, type RightGroup } from './rights';

export interface DefaultRightsTabProps {
  value?: Record<string, number>;
  onChange?: (v: Record<string, number>) => void;
}

export default function DefaultRightsTab({ value = {}, onChange }: DefaultRightsTabProps) {
  const { lang } = useConsole();
  const [groups, setGroups] = useState<RightGroup[]>([]);
  useEffect(() => {
    apiJson<RightGroup[]>('/api/permission/list')
      .then((r) => setGroups(r.data ?? []))
      .catch(() => setGroups([]));
  }, []);
  const set = (k: string, v: number) => onChange?.({ ...value, [k]: v });
  return (
    <div data-testid="default-rights">
      <RightsForm groups={groups} values={value} lang={lang} hide={['login_login']} onSwitch={set} onSpeed={set} />
    </div>
  );
}
