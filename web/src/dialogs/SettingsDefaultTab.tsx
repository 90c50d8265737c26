// The settings page of new accounts: their signature and the rights they
// start with (the switches of the permission catalogue and the two speeds).
import { Form, Input } from 'antd';
import DefaultRightsTab from '../pages/DefaultRightsTab';
import type { FieldHints, Page } from './fields';

export default function SettingsDefaultTab({ page, hints }: { page: Page; hints: FieldHints }) {
  return (
    <>
      {'default_signature' in page && (
        <Form.Item name="default_signature" label={hints.label('default_signature')}>
          <Input id="setting-default_signature" />
        </Form.Item>
      )}
      <Form.Item name="new_user_limit" label={hints.label('new_user_limit')}>
        <DefaultRightsTab />
      </Form.Item>
    </>
  );
}
