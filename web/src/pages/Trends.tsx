// Trends: online users, messages and QPS over hours or days.
import { useState } from 'react';
import { Alert, Card, Col, DatePicker, Row, Segmented, Space, Statistic } from 'antd';
import { useRangeQuery } from '../useRangeQuery';
import { useConsole } from '../context';
import { wordsFor } from '../words';
import Chart from '../components/Chart';

const RANGES = ['24h', '7d', '30d', 'lastweek', 'lastmonth', 'custom'] as const;
type Range = (typeof RANGES)[number];

const W = {
  '24h': ['近 24 小时', '近 24 小時', 'Last 24 hours'],
  '7d': ['近 7 天', '近 7 天', 'Last 7 days'],
  '30d': ['近 30 天', '近 30 天', 'Last 30 days'],
  lastweek: ['上周', '上週', 'Last week'],
  lastmonth: ['上月', '上月', 'Last month'],
  custom: ['自定义', '自訂', 'Custom'],
  maxOnline: ['最高在线', '最高線上', 'Most online'],
  totalMessages: ['消息总数', '訊息總數', 'Messages'],
  maxQps: ['最高 QPS', '最高 QPS', 'Highest QPS'],
  avgOnline: ['平均在线', '平均線上', 'Average online'],
  online: ['在线人数峰值', '線上人數峰值', 'Online users (peak)'],
  messages: ['消息', '訊息', 'Messages'],
  single: ['单聊', '單聊', 'One-to-one'],
  group: ['群聊', '群聊', 'Group'],
  qps: ['QPS 峰值', 'QPS 峰值', 'QPS (peak)'],
} as const;

interface Point {
  label: string;
  online_peak: number;
  single_chat: number;
  group_chat: number;
  qps_peak: number;
}
interface Trends {
  summary?: { max_online?: number; total_messages?: number; max_qps?: number; avg_online?: number };
  points?: Point[];
}

export default function Trends() {
  const { lang } = useConsole();
  const w = wordsFor(lang, W);
  const [range, setRange] = useState<Range>('24h');
  const [dates, setDates] = useState<[string, string]>(['', '']);
  const { data, error } = useRangeQuery<Trends>('/api/stats/trends', range, dates);

  const points = data?.points ?? [];
  const labels = points.map((p) => p.label);
  const s = data?.summary ?? {};
  const lineChart = (testId: string, series: { name: string; data: number[]; type?: string }[]) => (
    <Chart
      testId={testId}
      option={{
        tooltip: { trigger: 'axis' },
        legend: { data: series.map((x) => x.name) },
        xAxis: { type: 'category', data: labels },
        yAxis: { type: 'value', minInterval: 1 },
        series: series.map((x) => ({ type: 'line', smooth: true, ...x })),
      }}
    />
  );

  return (
    <div data-testid="trends">
      <Space wrap style={{ marginBottom: 16 }}>
        <Segmented value={range} onChange={(v) => setRange(v as Range)} options={RANGES.map((r) => ({ value: r, label: w(r) }))} />
        {range === 'custom' && <DatePicker.RangePicker format="YYYY-MM-DD" onChange={(_, d) => setDates([d[0], d[1]])} />}
      </Space>
      {error && <Alert type="error" message={error} showIcon style={{ marginBottom: 16 }} />}
      {data && (
        <Row gutter={[16, 16]}>
          {(
            [
              ['maxOnline', s.max_online],
              ['totalMessages', s.total_messages],
              ['maxQps', s.max_qps],
              ['avgOnline', s.avg_online],
            ] as const
          ).map(([k, v]) => (
            <Col xs={12} md={6} key={k}>
              <Card size="small">
                <Statistic title={w(k)} value={v ?? 0} precision={k === 'avgOnline' ? 1 : 0} />
              </Card>
            </Col>
          ))}
          <Col span={24}>
            <Card size="small" title={w('online')}>
              {lineChart('chart-online', [{ name: w('online'), data: points.map((p) => p.online_peak) }])}
            </Card>
          </Col>
          <Col span={24}>
            <Card size="small" title={w('messages')}>
              {lineChart('chart-trend-messages', [
                { name: w('single'), data: points.map((p) => p.single_chat) },
                { name: w('group'), data: points.map((p) => p.group_chat) },
              ])}
            </Card>
          </Col>
          <Col span={24}>
            <Card size="small" title={w('qps')}>
              {lineChart('chart-trend-qps', [{ name: w('qps'), data: points.map((p) => p.qps_peak) }])}
            </Card>
          </Col>
        </Row>
      )}
    </div>
  );
}
