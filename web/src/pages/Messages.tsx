// Message statistics for a chosen range: one-to-one against group messages.
import { useState } from 'react';
import { Alert, Card, Col, DatePicker, Row, Segmented, Space, Statistic } from 'antd';
import { useRangeQuery } from '../useRangeQuery';
import { useConsole } from '../context';
import { wordsFor } from '../words';
import Chart from '../components/Chart';

const RANGES = ['all', 'today', 'yesterday', '7d', '30d', 'lastweek', 'lastmonth', 'custom'] as const;
type Range = (typeof RANGES)[number];

const W = {
  all: ['全部', '全部', 'All time'],
  today: ['今天', '今天', 'Today'],
  yesterday: ['昨天', '昨天', 'Yesterday'],
  '7d': ['近 7 天', '近 7 天', 'Last 7 days'],
  '30d': ['近 30 天', '近 30 天', 'Last 30 days'],
  lastweek: ['上周', '上週', 'Last week'],
  lastmonth: ['上月', '上月', 'Last month'],
  custom: ['自定义', '自訂', 'Custom'],
  single: ['单聊消息', '單聊訊息', 'One-to-one messages'],
  group: ['群聊消息', '群聊訊息', 'Group messages'],
  broadcast: ['广播', '廣播', 'Broadcasts'],
  offline: ['离线消息', '離線訊息', 'Offline messages'],
  since: ['统计起始', '統計起始', 'Counted since'],
  period: ['统计区间', '統計區間', 'Period'],
} as const;

interface Stats {
  single_total?: number;
  group_total?: number;
  broadcast_total?: number;
  offline_total?: number;
  single_ratio?: number;
  group_ratio?: number;
  since?: string;
  from?: string;
  to?: string;
}

export default function Messages() {
  const { lang } = useConsole();
  const w = wordsFor(lang, W);
  const [range, setRange] = useState<Range>('all');
  const [dates, setDates] = useState<[string, string]>(['', '']);
  const { data: stats, error } = useRangeQuery<Stats>('/api/stats/message', range, dates);

  return (
    <div data-testid="messages">
      <Space wrap style={{ marginBottom: 16 }}>
        <Segmented value={range} onChange={(v) => setRange(v as Range)} options={RANGES.map((r) => ({ value: r, label: w(r) }))} />
        {range === 'custom' && (
          <DatePicker.RangePicker format="YYYY-MM-DD" onChange={(_, s) => setDates([s[0], s[1]])} data-testid="message-dates" />
        )}
      </Space>
      {error && <Alert type="error" message={error} showIcon style={{ marginBottom: 16 }} data-testid="message-error" />}
      {stats && (
        <Row gutter={[16, 16]}>
          {(['single', 'group', 'broadcast', 'offline'] as const).map((k) => (
            <Col xs={12} md={6} key={k}>
              <Card size="small">
                <Statistic title={w(k)} value={stats[`${k}_total`] ?? 0} />
              </Card>
            </Col>
          ))}
          <Col span={24}>
            <Card size="small" title={stats.since ? `${w('since')}: ${stats.since}` : `${w('period')}: ${stats.from ?? ''} ~ ${stats.to ?? ''}`}>
              <Chart
                testId="chart-messages"
                option={{
                  tooltip: {},
                  xAxis: { type: 'category', data: [w('single'), w('group')] },
                  yAxis: { type: 'value', minInterval: 1 },
                  series: [
                    {
                      type: 'bar',
                      barWidth: '40%',
                      label: { show: true, position: 'top' },
                      data: [stats.single_total ?? 0, stats.group_total ?? 0],
                    },
                  ],
                }}
              />
            </Card>
          </Col>
        </Row>
      )}
    </div>
  );
}
