// A settings page as the server sends it, drawn as a form: switches for
// true/false, number boxes for numbers, text boxes for texts, a framed group
// for a nested object. Saving sends the whole page back.
import { Card, Form, Input, InputNumber, Switch } from 'antd';
import type { ReactNode } from 'react';

export type Page = Record<string, unknown>;

export interface FieldHints {
  label: (key: string) => string;
  // Extra text under a field, and fields that are shown but not changed.
  extra?: (key: string) => ReactNode;
  readOnly?: ReadonlySet<string>;
  secret?: ReadonlySet<string>;
  range?: Record<string, [number, number]>;
}

export function PageFields({ page, hints, path = [] }: { page: Page; hints: FieldHints; path?: string[] }) {
  return (
    <>
      {Object.entries(page).map(([key, value]) => {
        const name = [...path, key];
        const id = 'setting-' + name.join('-');
        const common = { label: hints.label(key), extra: hints.extra?.(key), name };
        const disabled = hints.readOnly?.has(key);
        if (typeof value === 'boolean') {
          return (
            <Form.Item key={key} {...common} valuePropName="checked">
              <Switch id={id} disabled={disabled} />
            </Form.Item>
          );
        }
        if (typeof value === 'number') {
          const [min, max] = hints.range?.[key] ?? [undefined, undefined];
          return (
            <Form.Item key={key} {...common}>
              <InputNumber id={id} disabled={disabled} min={min} max={max} style={{ width: 200 }} />
            </Form.Item>
          );
        }
        if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
          return (
            <Card key={key} size="small" title={hints.label(key)} style={{ marginBottom: 16 }}>
              <PageFields page={value as Page} hints={hints} path={name} />
            </Card>
          );
        }
        return (
          <Form.Item key={key} {...common}>
            {hints.secret?.has(key) ? (
              <Input.Password id={id} disabled={disabled} autoComplete="new-password" />
            ) : (
              <Input id={id} disabled={disabled} />
            )}
          </Form.Item>
        );
      })}
    </>
  );
}
