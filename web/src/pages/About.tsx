// About: the product, its version, and the licences of the pictures it ships.
import { useEffect, useState } from 'react';
import { Card, Descriptions, Typography } from 'antd';
import { apiJson } from '../api';
import { useConsole } from '../context';
import { wordsFor } from '../words';

const W = {
  product: ['产品', '產品', 'Product'],
  version: ['版本', '版本', 'Version'],
  platform: ['平台', '平台', 'Platform'],
  credits: ['第三方素材', '第三方素材', 'Bundled assets'],
  emoji: [
    '表情图片来自 Twemoji（© Twitter, Inc. 及其他贡献者），依 CC-BY 4.0 许可使用：',
    '表情圖片來自 Twemoji（© Twitter, Inc. 及其他貢獻者），依 CC-BY 4.0 授權使用：',
    'Emoji pictures are Twemoji (© Twitter, Inc. and other contributors), used under CC-BY 4.0:',
  ],
  engines: [
    '数据库图标为本项目绘制的通用图形，不含任何厂商商标。',
    '資料庫圖示為本專案繪製的通用圖形，不含任何廠商商標。',
    'The database pictures are generic drawings made for this project and carry no vendor marks.',
  ],
} as const;

export default function About() {
  const { lang, t } = useConsole();
  const w = wordsFor(lang, W);
  const [info, setInfo] = useState<{ version?: string; platform?: string }>({});

  useEffect(() => {
    apiJson('/api/upgrade/current')
      .then((r) => setInfo({ version: String(r.version ?? ''), platform: String(r.platform ?? '') }))
      .catch(() => {});
  }, []);

  return (
    <Card data-testid="about">
      <div style={{ textAlign: 'center', marginBottom: 24 }}>
        <img src="/res/img/logo-full.svg" alt={t('appName')} height={64} />
      </div>
      <Descriptions column={1} bordered size="small">
        <Descriptions.Item label={w('product')}>{t('appName')}</Descriptions.Item>
        <Descriptions.Item label={w('version')}>{info.version}</Descriptions.Item>
        <Descriptions.Item label={w('platform')}>{info.platform}</Descriptions.Item>
      </Descriptions>
      <Typography.Title level={5} style={{ marginTop: 24 }}>
        {w('credits')}
      </Typography.Title>
      <Typography.Paragraph data-testid="emoji-credit">
        {w('emoji')}{' '}
        <Typography.Link href="https://creativecommons.org/licenses/by/4.0/" target="_blank" rel="noreferrer">
          https://creativecommons.org/licenses/by/4.0/
        </Typography.Link>
      </Typography.Paragraph>
      <Typography.Paragraph>{w('engines')}</Typography.Paragraph>
    </Card>
  );
}
