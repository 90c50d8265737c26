// Real-time view: rolling charts of the last two minutes, asked every 2 s
// while the page is visible.
import { useState } from 'react';
import { Card, Col, Row, Statistic } from 'antd';
import { apiJson } from '../api';
import { useConsole } from '../context';
import { usePolling } from '../usePolling';
import { wordsFor } from '../words';
import Chart from '../components/Chart';

const POLL_MS = 2_000;
const KEEP = 60;

const W = {
  qps: ['QPS', 'QPS', 'QPS'],
  inbound: ['入站', '入站', 'Inbound'],
  outbound: ['出站', '出站', 'Outbound'],
  peak: ['峰值 QPS', '峰值 QPS', 'Peak QPS'],
  peakTime: ['峰值时间', '峰值時間', 'Peak time'],
  load: ['模块负载', '模組負載', 'Module load'],
  push: ['推送', '推送', 'Push'],
  total: ['总数', '總數', 'Total'],
  success: ['成功', '成功', 'Delivered'],
  failed: ['失败', '失敗', 'Failed'],
  dropped: ['丢弃', '丟棄', 'Dropped'],
  queue: ['队列', '佇列', 'Queue'],
  workers: ['工作线程', '工作執行緒', 'Workers'],
  ratio: ['单聊 / 群聊', '單聊 / 群聊', 'One-to-one / group'],
  single: ['单聊', '單聊', 'One-to-one'],
  group: ['群聊', '群聊', 'Group'],
  offline: ['离线消息', '離線訊息', 'Offline messages'],
  broadcast: ['广播', '廣播', 'Broadcasts'],
  messages: ['消息总数', '訊息總數', 'Messages'],
  online: ['在线', '線上', 'Online'],
} as const;

interface Realtime {
  online_count?: number;
  inbound_qps?: number;
  outbound_qps?: number;
  peak_qps?: number;
  peak_time?: string;
}
interface MessageStats {
  message_count?: number;
  push_total?: number;
  push_success?: number;
  push_failed?: number;
  push_dropped?: number;
  push_queue?: number;
  push_workers?: number;
  single_ratio?: number;
  group_ratio?: number;
  offline_message_count?: number;
  broadcast_count?: number;
}

interface Sample {
  at: string;
  inbound: number;
  outbound: number;
  load: Record<string, number>;
}

export default function Realtime() {
  const { lang } = useConsole();
  const w = wordsFor(lang, W);
  const [samples, setSamples] = useState<Sample[]>([]);
  const [rt, setRt] = useState<Realtime>({});
  const [msg, setMsg] = useState<MessageStats>({});

  usePolling(() => {
    Promise.all([
      apiJson<Realtime>('/api/stats/realtime'),
      apiJson<Record<string, number>>('/api/stats/load'),
      apiJson<Record<string, number>>('/api/stats/push'),
      apiJson<MessageStats>('/api/message/stats'),
    ])
      .then(([r, l, , m]) => {
        const realtime = r.data ?? {};
        setRt(realtime);
        setMsg(m.data ?? {});
        const at = new Date().toLocaleTimeString(lang, { hour12: false });
        setSamples((old) =>
          [...old, { at, inbound: realtime.inbound_qps ?? 0, outbound: realtime.outbound_qps ?? 0, load: l.data ?? {} }].slice(-KEEP),
        );
      })
      .catch(() => {});
  }, POLL_MS);

  const times = samples.map((s) => s.at);
  const modules = Object.keys(samples[samples.length - 1]?.load ?? {});
  const line = (name: string, data: number[]) => ({ name, type: 'line', showSymbol: false, smooth: true, data });

  return (
    <div data-testid="realtime">
      <Row gutter={[16, 16]}>
        {(
          [
            ['online', rt.online_count],
            ['peak', rt.peak_qps],
            ['peakTime', rt.peak_time],
            ['messages', msg.message_count],
            ['offline', msg.offline_message_count],
            ['broadcast', msg.broadcast_count],
          ] as const
        ).map(([k, v]) => (
          <Col xs={12} md={4} key={k}>
            <Card size="small">
              <Statistic title={w(k)} value={v ?? '-'} />
            </Card>
          </Col>
        ))}
        <Col xs={24} lg={12}>
          <Card title={w('qps')} size="small">
            <Chart
              testId="chart-qps"
              option={{
                tooltip: { trigger: 'axis' },
                legend: { data: [w('inbound'), w('outbound')] },
                xAxis: { type: 'category', data: times, boundaryGap: false },
                yAxis: { type: 'value', minInterval: 1 },
                series: [line(w('inbound'), samples.map((s) => s.inbound)), line(w('outbound'), samples.map((s) => s.outbound))],
              }}
            />
          </Card>
        </Col>
        <Col xs={24} lg={12}>
          <Card title={w('load')} size="small">
            <Chart
              testId="chart-load"
              option={{
                tooltip: { trigger: 'axis' },
                legend: { data: modules },
                xAxis: { type: 'category', data: times, boundaryGap: false },
                yAxis: { type: 'value', minInterval: 1 },
                series: modules.map((m) => line(m, samples.map((s) => s.load[m] ?? 0))),
              }}
            />
          </Card>
        </Col>
        <Col xs={24} lg={12}>
          <Card title={w('push')} size="small">
            <Chart
              testId="chart-push"
              option={{
                tooltip: {},
                xAxis: {
                  type: 'category',
                  axisLabel: { interval: 0 },
                  data: [w('total'), w('success'), w('failed'), w('dropped'), w('queue'), w('workers')],
                },
                yAxis: { type: 'value', minInterval: 1 },
                series: [
                  {
                    type: 'bar',
                    label: { show: true, position: 'top' },
                    data: [msg.push_total, msg.push_success, msg.push_failed, msg.push_dropped, msg.push_queue, msg.push_workers].map(
                      (v) => v ?? 0,
                    ),
                  },
                ],
              }}
            />
          </Card>
        </Col>
        <Col xs={24} lg={12}>
          <Card title={w('ratio')} size="small">
            <Chart
              testId="chart-ratio"
              option={{
                tooltip: { trigger: 'item', formatter: '{b}: {c}%' },
                legend: { data: [w('single'), w('group')] },
                series: [
                  {
                    type: 'pie',
                    radius: ['40%', '65%'],
                    label: { formatter: '{b}\n{c}%' },
                    data: [
                      { name: w('single'), value: msg.single_ratio ?? 0 },
                      { name: w('group'), value: msg.group_ratio ?? 0 },
                    ],
                  },
                ],
              }}
            />
          </Card>
        </Col>
      </Row>
    </div>
  );
}
