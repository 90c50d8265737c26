// Client distribution: where clients download from (the Storage service's
// download page on each of the server's addresses), and the client versions.
import { useEffect, useState } from 'react';
import { Card, Descriptions, List, Space, Tag, Typography } from 'antd';
import { apiJson } from '../api';
import { useConsole } from '../context';
import { wordsFor } from '../words';

const W = {
  title: ['客户端下载地址', '用戶端下載位址', 'Client download addresses'],
  hint: ['把以下地址发给用户，用于下载客户端。', '將以下位址傳給使用者，用於下載用戶端。', 'Hand these addresses to users to download the clients.'],
  versions: ['客户端版本', '用戶端版本', 'Client versions'],
  force: ['强制升级', '強制升級', 'Forced upgrade'],
  yes: ['是', '是', 'Yes'],
  no: ['否', '否', 'No'],
  none: ['未设置', '未設定', 'Not set'],
} as const;

export default function Distribution() {
  const { lang } = useConsole();
  const w = wordsFor(lang, W);
  const [ips, setIps] = useState<string[]>([]);
  const [port, setPort] = useState(0);
  const [client, setClient] = useState<Record<string, unknown>>({});

  useEffect(() => {
    apiJson('/api/version')
      .then((r) => setIps(Array.isArray(r.server_ips) ? (r.server_ips as string[]) : []))
      .catch(() => {});
    apiJson<{ storage_port?: number }>('/api/setting/server')
      .then((r) => setPort(r.data?.storage_port ?? 0))
      .catch(() => {});
    apiJson<Record<string, unknown>>('/api/setting/client')
      .then((r) => setClient(r.data ?? {}))
      .catch(() => {});
  }, []);

  // The console's own scheme stands for the Storage service's: both follow
  // the same certificate setting.
  const scheme = window.location.protocol === 'https:' ? 'https' : 'http';
  const hosts = ips.length ? ips : [window.location.hostname];
  const urls = port ? hosts.map((ip) => `${scheme}://${ip.includes(':') ? `[${ip}]` : ip}:${port}/download/`) : [];
  const v = (k: string) => (client[k] ? String(client[k]) : w('none'));

  return (
    <Space direction="vertical" style={{ width: '100%' }} size={16} data-testid="distribution">
      <Card title={w('title')}>
        <Typography.Paragraph type="secondary">{w('hint')}</Typography.Paragraph>
        <List
          dataSource={urls}
          renderItem={(u) => (
            <List.Item>
              <Typography.Text copyable data-testid="download-url">
                {u}
              </Typography.Text>
            </List.Item>
          )}
        />
      </Card>
      <Card title={w('versions')}>
        <Descriptions column={1}>
          <Descriptions.Item label="PC">{v('pc_version')}</Descriptions.Item>
          <Descriptions.Item label="Android">{v('android_version')}</Descriptions.Item>
          <Descriptions.Item label="iOS">{v('ios_version')}</Descriptions.Item>
          <Descriptions.Item label={w('force')}>
            {client.force_upgrade ? <Tag color="red">{w('yes')}</Tag> : <Tag>{w('no')}</Tag>}
          </Descriptions.Item>
        </Descriptions>
      </Card>
    </Space>
  );
}
