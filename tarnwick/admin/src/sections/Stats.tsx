import { Alert, Card, Col, Row, Statistic } from 'antd';
import { useAdmin } from '../context';
import { useLoad } from '../useCall';

const KEYS = ['total_users', 'total_posts', 'total_replies', 'total_helps', 'today_posts', 'today_replies'] as const;
type Stats = Record<(typeof KEYS)[number], number>;

export default function StatsSection() {
  const { t, api } = useAdmin();
  const { data, error, loading } = useLoad(() => api<Stats>('/admin/stats'), []);
  return (
    <>
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      <Row gutter={[16, 16]}>
        {KEYS.map((k) => (
          <Col xs={24} sm={12} lg={8} key={k}>
            <Card className={'adm-stat adm-stat-' + k} loading={loading}>
              <Statistic title={t('admin.stats.' + k)} value={data ? data[k] : '-'} />
            </Card>
          </Col>
        ))}
      </Row>
    </>
  );
}
