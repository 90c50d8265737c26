import { Alert, Card, Input, Table } from 'antd';
import { useState } from 'react';
import { useAdmin } from '../context';
import { useLoad } from '../useCall';

interface AdminUser {
  uid: number;
  account: string;
  name: string;
  shows: string;
}

const PAGE_SIZE = 20;

// Only a stand-alone forum has users of its own; inside the server they are
// managed in the server's console.
export default function Users() {
  const { t, api } = useAdmin();
  const [keyword, setKeyword] = useState('');
  const [page, setPage] = useState(1);
  const { data, error, loading } = useLoad(
    () => api<{ items: AdminUser[]; total: number }>('/admin/user/list', { keyword, page, page_size: PAGE_SIZE }),
    [keyword, page],
  );
  return (
    <Card title={t('admin.menu.user')}>
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      <Input.Search
        allowClear
        placeholder={t('admin.user.keyword')}
        onSearch={(v) => {
          setKeyword(v.trim());
          setPage(1);
        }}
        style={{ width: 260, marginBottom: 16 }}
      />
      <Table<AdminUser>
        rowKey="uid"
        loading={loading}
        dataSource={data?.items ?? []}
        pagination={{ current: page, pageSize: PAGE_SIZE, total: data?.total ?? 0, showSizeChanger: false, onChange: setPage }}
        columns={[
          { title: 'UID', dataIndex: 'uid', width: 90 },
          { title: t('admin.user.account'), dataIndex: 'account' },
          { title: t('admin.user.name'), dataIndex: 'name' },
          { title: t('admin.user.shows'), dataIndex: 'shows' },
        ]}
      />
    </Card>
  );
}
