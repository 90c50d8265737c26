import { Alert, App, Button, Card, Descriptions, Empty, List, Space, Tag, Typography } from 'antd';
import { useAdmin } from '../context';
import { useErrorText, useLoad } from '../useCall';

interface ThemeEntry {
  value: string;
  name: string;
  desc: string;
  version: string;
  author: string;
  homepage: string;
  license: string;
  tags: string[] | null;
  palette: { bg: string; card: string; accent: string };
  size_kb: number;
  current: boolean;
}

function Swatch({ color }: { color: string }) {
  if (!color) return null;
  return <span className="adm-swatch" style={{ background: color }} title={color} />;
}

export default function Themes() {
  const { t, api } = useAdmin();
  const { message } = App.useApp();
  const toText = useErrorText();
  const { data, error, loading, reload } = useLoad(
    () => api<{ themes: ThemeEntry[]; current?: string }>('/admin/themes'),
    [],
  );
  const use = async (value: string) => {
    try {
      await api('/admin/site/theme', { theme: value });
      message.success(t('admin.theme.used'));
      reload();
    } catch (e) {
      message.error(toText(e));
    }
  };
  const themes = data?.themes ?? [];
  return (
    <Card title={t('admin.menu.theme')}>
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      <List
        loading={loading}
        dataSource={themes}
        locale={{ emptyText: <Empty description={t('admin.theme.empty')} /> }}
        renderItem={(th) => (
          <List.Item
            className={'adm-theme adm-theme-' + th.value + (th.current ? ' adm-theme-current' : '')}
            actions={[
              th.current ? (
                <Tag color="green" key="c">
                  {t('admin.theme.current')}
                </Tag>
              ) : (
                <Button key="u" onClick={() => use(th.value)} className="adm-theme-use">
                  {t('admin.theme.use')}
                </Button>
              ),
            ]}
          >
            <List.Item.Meta
              title={
                <Space>
                  <span className="adm-theme-name">{th.name}</span>
                  <Typography.Text type="secondary">{th.value}</Typography.Text>
                  <Swatch color={th.palette?.bg} />
                  <Swatch color={th.palette?.card} />
                  <Swatch color={th.palette?.accent} />
                </Space>
              }
              description={
                <Descriptions size="small" column={{ xs: 1, md: 3 }}>
                  {th.desc && <Descriptions.Item label={t('admin.theme.desc')}>{th.desc}</Descriptions.Item>}
                  {th.version && <Descriptions.Item label={t('admin.theme.version')}>{th.version}</Descriptions.Item>}
                  {th.author && <Descriptions.Item label={t('admin.theme.author')}>{th.author}</Descriptions.Item>}
                  {th.license && <Descriptions.Item label={t('admin.theme.license')}>{th.license}</Descriptions.Item>}
                  <Descriptions.Item label={t('admin.theme.size')}>{th.size_kb} KB</Descriptions.Item>
                  {th.tags && th.tags.length > 0 && (
                    <Descriptions.Item label={t('admin.theme.tags')}>
                      {th.tags.map((g) => (
                        <Tag key={g}>{g}</Tag>
                      ))}
                    </Descriptions.Item>
                  )}
                </Descriptions>
              }
            />
          </List.Item>
        )}
      />
    </Card>
  );
}
