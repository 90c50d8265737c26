// Permissions: the users with their department, one user's 33 switches and
// two speeds (each switch written as soon as it is flipped), and the same
// switches set for many users at once.
import { useCallback, useEffect, useState } from 'react';
import { Button, Card, Col, Empty, Input, Modal, Radio, Row, Space, Table, TreeSelect, Typography } from 'antd';
import { apiJson } from '../api';
import { useDeptTree, deptTreeData } from './Departments';
import { UserAvatar, useAdmin, usePageSize, useRunMode } from './kit';
import { rightName, RightsForm, type RightGroup } from './rights';

export interface PermUser {
  uid: number;
  account: string;
  name: string;
  dept_id: number;
  dept_name: string;
}

interface UserRights {
  uid: number;
  account: string;
  name: string;
  disk_size: number;
  permissions: Record<string, number>;
}

export function useRightGroups() {
  const [groups, setGroups] = useState<RightGroup[]>([]);
  useEffect(() => {
    apiJson<RightGroup[]>('/api/permission/list')
      .then((r) => setGroups(r.data ?? []))
      .catch(() => setGroups([]));
  }, []);
  return groups;
}

// The paged user list of the permission route, also the user picker of the
// visibility and audit pages.
export function usePermUsers(name: string) {
  const [keyword, setKeyword] = useState('');
  const [deptId, setDeptId] = useState(0);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = usePageSize(name);
  const [list, setList] = useState<PermUser[]>([]);
  const [total, setTotal] = useState(0);
  const load = useCallback(() => {
    const q = new URLSearchParams({ page: String(page), pageSize: String(pageSize), keyword, dept_id: String(deptId) });
    apiJson<{ list: PermUser[]; total: number }>('/api/permission/user/list?' + q)
      .then((r) => {
        setList(r.data?.list ?? []);
        setTotal(r.data?.total ?? 0);
      })
      .catch(() => setList([]));
  }, [page, pageSize, keyword, deptId]);
  useEffect(load, [load]);
  return {
    list,
    total,
    reload: load,
    search: (k: string) => {
      setKeyword(k.trim());
      setPage(1);
    },
    setDept: (d: number) => {
      setDeptId(d);
      setPage(1);
    },
    pagination: {
      current: page,
      pageSize,
      total,
      showSizeChanger: true,
      onChange: (p: number, s: number) => {
        setPage(p);
        setPageSize(s);
      },
    },
  };
}

// Keyword search and, in office mode, a department filter above a user table.
export function UserFilter({ users, name }: { users: ReturnType<typeof usePermUsers>; name: string }) {
  const { w } = useAdmin();
  const mode = useRunMode();
  const { tree } = useDeptTree(mode === 0);
  return (
    <Space wrap style={{ marginBottom: 12 }}>
      <Input.Search allowClear placeholder={w('searchUser')} onSearch={users.search} style={{ width: 220 }} data-testid={name + '-search'} />
      {mode === 0 && (
        <TreeSelect
          allowClear
          style={{ width: 200 }}
          placeholder={w('department')}
          treeData={deptTreeData(tree)}
          treeDefaultExpandAll
          onChange={(v) => users.setDept(Number(v ?? 0))}
        />
      )}
    </Space>
  );
}

// The users of the list, paged; a click picks one, and with `selected` the
// rows can be ticked (ids kept across pages).
export function UserTable({
  users,
  onPick,
  selected,
  onSelect,
  withDept,
}: {
  users: ReturnType<typeof usePermUsers>;
  onPick: (u: PermUser) => void;
  selected?: number[];
  onSelect?: (uids: number[]) => void;
  withDept?: boolean;
}) {
  const { w } = useAdmin();
  const key = (u: PermUser) => `${u.uid}:${u.dept_id}`;
  return (
    <Table
      size="small"
      rowKey={key}
      dataSource={users.list}
      pagination={users.pagination}
      rowSelection={
        selected && onSelect
          ? {
              selectedRowKeys: users.list.filter((u) => selected.includes(u.uid)).map(key),
              onChange: (_, rows) => {
                const onPage = new Set(users.list.map((u) => u.uid));
                onSelect([...selected.filter((id) => !onPage.has(id)), ...new Set(rows.map((u) => u.uid))]);
              },
            }
          : undefined
      }
      onRow={(u) => ({ onClick: () => onPick(u), style: { cursor: 'pointer' } })}
      columns={[
        { title: '', dataIndex: 'uid', width: 44, render: (uid: number) => <UserAvatar uid={uid} size={24} /> },
        { title: 'UID', dataIndex: 'uid' },
        { title: w('account'), dataIndex: 'account' },
        { title: w('name'), dataIndex: 'name' },
        ...(withDept ? [{ title: w('department'), dataIndex: 'dept_name' }] : []),
      ]}
    />
  );
}

export default function Permissions() {
  const { w, run, lang } = useAdmin();
  const groups = useRightGroups();
  const users = usePermUsers('permissions');
  const mode = useRunMode();
  const [selected, setSelected] = useState<number[]>([]);
  const [current, setCurrent] = useState<UserRights>();
  const [batch, setBatch] = useState<Record<string, number> | null>(null);

  const loadUser = useCallback((uid: number) => {
    apiJson<UserRights>(`/api/permission/user/${uid}`)
      .then((r) => setCurrent(r.data))
      .catch(() => setCurrent(undefined));
  }, []);

  const write = async (key: string, v: number) => {
    if (!current) return;
    const r = await run(apiJson('/api/permission/user/update', { uid: current.uid, permissions: { [key]: v } }));
    if (r) loadUser(current.uid);
  };

  const batchSave = async () => {
    if (!batch) return;
    const r = await run(apiJson('/api/permission/user/batch-update', { uids: selected, permissions: batch }));
    if (r) {
      setBatch(null);
      if (current) loadUser(current.uid);
    }
  };

  return (
    <Row gutter={16}>
      <Col xs={24} lg={10}>
        <Card
          title={w('users')}
          extra={
            <Button disabled={!selected.length} onClick={() => setBatch({})}>
              {w('batchSet')} ({selected.length})
            </Button>
          }
        >
          <UserFilter users={users} name="perm" />
          <UserTable users={users} onPick={(u) => loadUser(u.uid)} selected={selected} onSelect={setSelected} withDept={mode === 0} />
        </Card>
      </Col>
      <Col xs={24} lg={14}>
        {current ? (
          <Card title={`${current.name} (${current.account}, ${current.uid})`} data-testid="perm-user">
            <RightsForm groups={groups} values={current.permissions} lang={lang} onSwitch={write} onSpeed={write} />
          </Card>
        ) : (
          <Card>
            <Empty description={w('pickUser')} />
          </Card>
        )}
      </Col>
      <Modal open={batch !== null} width={720} title={`${w('batchSet')} (${selected.length})`} onOk={batchSave} onCancel={() => setBatch(null)}>
        <Typography.Paragraph type="secondary">{w('batchHint')}</Typography.Paragraph>
        {batch &&
          groups.map((g) => (
            <div key={g.key} style={{ marginBottom: 8 }}>
              <Typography.Text strong>{rightName(g.key, g.name, lang)}</Typography.Text>
              {g.items.map((i) => (
                <Row key={i.key} align="middle" style={{ marginTop: 4 }}>
                  <Col flex="auto">{rightName(i.key, i.name, lang)}</Col>
                  <Col>
                    <Radio.Group
                      size="small"
                      value={batch[i.key] ?? -1}
                      onChange={(e) => {
                        const next = { ...batch };
                        if (e.target.value < 0) delete next[i.key];
                        else next[i.key] = e.target.value;
                        setBatch(next);
                      }}
                      options={[
                        { value: -1, label: w('unchanged') },
                        { value: 1, label: w('allow') },
                        { value: 0, label: w('deny') },
                      ]}
                      optionType="button"
                    />
                  </Col>
                </Row>
              ))}
            </div>
          ))}
      </Modal>
    </Row>
  );
}
