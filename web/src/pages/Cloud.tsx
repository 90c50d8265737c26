// Cloud-drive administration: pick a scope (personal, department, public or
// group drive), see its owners with usage and quota, browse the folder tree
// and boxes, list and search files page by page, open or download one
// through its signed link, delete a selection or export it as a ZIP file.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Button, Card, Col, Empty, Input, Popconfirm, Progress, Row, Segmented, Space, Table, Tag, Tree, Typography } from 'antd';
import { FileOutlined, FolderOutlined } from '@ant-design/icons';
import type { DataNode } from 'antd/es/tree';
import { apiFetch } from '../api';
import { formatBytes, formatTime, GroupAvatar, pager, UserAvatar, useAdmin, usePageSize, useRunMode } from './kit';

interface Owner {
  id: number;
  pid?: number;
  name: string;
  account?: string;
  used: number;
  files: number;
  quota_mb: number;
  enabled?: boolean;
}

interface Dir {
  id: number;
  pid: number;
  name: string;
}

interface Item {
  id: number;
  isdir: boolean;
  name: string;
  pid: number;
  path?: string;
  size?: number;
  date: number;
  ftype?: number;
  cuser?: number;
  cuser_name?: string;
  kind?: string;
  missing?: boolean;
  thumb_url?: string;
  url?: string;
  download_url?: string;
}

// The cloud routes answer {"status":"ok", ...} or {"status":"error","message"}.
async function cloudPost<T>(path: string, body: unknown): Promise<T> {
  const res = await apiFetch(path, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
  const reply = await res.json().catch(() => ({ status: 'error', message: String(res.status) }));
  if (!res.ok || reply.status !== 'ok') throw new Error(reply.message ?? String(res.status));
  return reply as T;
}

function dirTree(dirs: Dir[], parent: number, seen = new Set<number>()): DataNode[] {
  return dirs
    .filter((d) => d.pid === parent && !seen.has(d.id))
    .map((d) => {
      seen.add(d.id);
      const children = dirTree(dirs, d.id, seen);
      return { key: 'd' + d.id, title: d.name, icon: <FolderOutlined />, children: children.length ? children : undefined };
    });
}

function deptOwnerTree(owners: Owner[], parent: number, seen = new Set<number>()): DataNode[] {
  return owners
    .filter((o) => (o.pid ?? 0) === parent && !seen.has(o.id))
    .map((o) => {
      seen.add(o.id);
      const children = deptOwnerTree(owners, o.id, seen);
      return { key: o.id, title: `${o.name} · ${formatBytes(o.used)}`, children: children.length ? children : undefined };
    });
}

export default function Cloud() {
  const { w, message, st } = useAdmin();
  const mode = useRunMode();
  const [dtype, setDtype] = useState(0);
  const [owners, setOwners] = useState<Owner[]>([]);
  const [ownerTotal, setOwnerTotal] = useState(0);
  const [ownerPage, setOwnerPage] = useState(1);
  const [ownerKeyword, setOwnerKeyword] = useState('');
  const [owner, setOwner] = useState<Owner>();
  const [tree, setTree] = useState<{ dirs: Dir[]; boxes: { ftype: number; count: number }[]; used: number; files: number; quota_mb: number }>();
  const [pid, setPid] = useState(0);
  const [box, setBox] = useState(0);
  const [keyword, setKeyword] = useState('');
  const [sort, setSort] = useState<{ by: string; desc: boolean }>({ by: 'date', desc: true });
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = usePageSize('cloud-files', 50);
  const [items, setItems] = useState<Item[]>([]);
  const [total, setTotal] = useState(0);
  const [selected, setSelected] = useState<React.Key[]>([]);
  const fail = useCallback((e: unknown) => message.error(st(String((e as Error).message))), [message, st]);

  const scope = { dtype, owner: owner?.id ?? 0 };

  const loadOwners = useCallback(() => {
    cloudPost<{ items: Owner[]; total: number }>('/api/cloud/owners', { dtype, keyword: ownerKeyword, page: ownerPage, page_size: 20, all: false })
      .then((r) => {
        setOwners(r.items);
        setOwnerTotal(r.total);
        if (dtype === 2 && r.items[0]) setOwner(r.items[0]);
      })
      .catch(fail);
  }, [dtype, ownerKeyword, ownerPage, fail]);
  useEffect(loadOwners, [loadOwners]);

  const loadTree = useCallback(() => {
    if (!owner) return;
    cloudPost<NonNullable<typeof tree>>('/api/cloud/tree', { dtype, owner: owner.id })
      .then(setTree)
      .catch(fail);
  }, [dtype, owner, fail]);
  useEffect(loadTree, [loadTree]);

  const loadFiles = useCallback(() => {
    if (!owner) return;
    cloudPost<{ items: Item[]; total: number }>('/api/cloud/files', {
      dtype,
      owner: owner.id,
      box,
      pid,
      keyword,
      sort: sort.by,
      desc: sort.desc,
      page,
      page_size: pageSize,
    })
      .then((r) => {
        setItems(r.items);
        setTotal(r.total);
      })
      .catch(fail);
  }, [dtype, owner, box, pid, keyword, sort, page, pageSize, fail]);
  useEffect(loadFiles, [loadFiles]);

  const chooseScope = (d: number) => {
    setDtype(d);
    setOwner(undefined);
    setTree(undefined);
    setOwners([]);
    setOwnerPage(1);
    setOwnerKeyword('');
    setPid(0);
    setBox(0);
    setItems([]);
    setSelected([]);
  };

  const chooseOwner = (o: Owner) => {
    setOwner(o);
    setPid(0);
    setBox(0);
    setKeyword('');
    setPage(1);
    setSelected([]);
  };

  const selection = () =>
    items.filter((i) => selected.includes((i.isdir ? 'd' : 'f') + i.id)).map((i) => ({ id: i.id, isdir: i.isdir }));

  const remove = async () => {
    try {
      const r = await cloudPost<{ dirs: number; files: number; bytes: number }>('/api/cloud/delete', { ...scope, items: selection() });
      message.success(`${w('deleted')}: ${r.dirs} ${w('folders')}, ${r.files} ${w('files')} (${formatBytes(r.bytes)})`);
      setSelected([]);
      loadTree();
      loadFiles();
    } catch (e) {
      fail(e);
    }
  };

  const exportZip = async () => {
    try {
      const r = await cloudPost<{ url: string; files: number; bytes: number; missing: number }>('/api/cloud/export', { ...scope, items: selection() });
      if (r.missing) message.warning(`${r.missing} ${w('exportMissing')}`);
      // The ticket's link needs no session: the browser downloads it itself.
      window.location.assign(r.url);
    } catch (e) {
      const m = String((e as Error).message);
      fail(new Error(m === 'empty' ? w('exportEmpty') : m === 'too_many' ? w('exportTooMany') : m === 'too_large' ? w('exportTooLarge') : m));
    }
  };

  const treeData = useMemo<DataNode[]>(() => {
    if (!tree) return [];
    const boxes: DataNode[] = tree.boxes.filter((b) => b.ftype !== 0).map((b) => ({ key: 'b' + b.ftype, title: `${boxName(b.ftype, dtype, w)} (${b.count})`, isLeaf: true }));
    return [{ key: 'd0', title: w('rootFolder'), icon: <FolderOutlined />, children: dirTree(tree.dirs, 0) }, ...boxes];
  }, [tree, dtype, w]);

  const scopes = [
    { value: 0, label: w('personalDrive') },
    ...(mode === 0 ? [{ value: 1, label: w('deptDrive') }] : []),
    { value: 2, label: w('publicDrive') },
    { value: 3, label: w('groupDrive') },
  ];

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Segmented options={scopes} value={dtype} onChange={(v) => chooseScope(Number(v))} data-testid="cloud-scope" />
      <Row gutter={16}>
        {dtype !== 2 && (
          <Col xs={24} lg={7}>
            <Card size="small" title={w('owners')}>
              {dtype === 1 ? (
                <Tree
                  defaultExpandAll
                  key={owners.length}
                  treeData={deptOwnerTree(owners, 0)}
                  selectedKeys={owner ? [owner.id] : []}
                  onSelect={(k) => {
                    const o = owners.find((x) => x.id === Number(k[0]));
                    if (o) chooseOwner(o);
                  }}
                />
              ) : (
                <>
                  <Input.Search
                    allowClear
                    placeholder={w('keyword')}
                    onSearch={(v) => {
                      setOwnerKeyword(v);
                      setOwnerPage(1);
                    }}
                    style={{ marginBottom: 8 }}
                  />
                  <Table
                    size="small"
                    rowKey="id"
                    dataSource={owners}
                    data-testid="cloud-owners"
                    rowClassName={(o) => (o.id === owner?.id ? 'ant-table-row-selected' : '')}
                    onRow={(o) => ({ onClick: () => chooseOwner(o), style: { cursor: 'pointer' } })}
                    pagination={{ current: ownerPage, pageSize: 20, total: ownerTotal, onChange: setOwnerPage, simple: true }}
                    columns={[
                      { title: '', dataIndex: 'id', width: 40, render: (id: number) => (dtype === 3 ? <GroupAvatar gid={id} size={24} /> : <UserAvatar uid={id} size={24} />) },
                      { title: w('name'), render: (_, o) => `${o.name}${o.account ? ` (${o.account})` : ''}` },
                      { title: w('used'), dataIndex: 'used', render: (n: number) => formatBytes(n) },
                    ]}
                  />
                </>
              )}
            </Card>
          </Col>
        )}
        <Col xs={24} lg={dtype === 2 ? 24 : 17}>
          {owner && tree ? (
            <Row gutter={16}>
              <Col xs={24} md={7}>
                <Card size="small" title={owner.name || w('publicDrive')}>
                  <Typography.Text type="secondary">
                    {formatBytes(tree.used)} / {tree.quota_mb} MB · {tree.files} {w('files')}
                  </Typography.Text>
                  <Progress percent={tree.quota_mb ? Math.min(100, Math.round((tree.used / (tree.quota_mb * 1048576)) * 100)) : 0} size="small" />
                  <Tree
                    showIcon
                    defaultExpandAll
                    key={tree.dirs.length}
                    treeData={treeData}
                    data-testid="cloud-tree"
                    selectedKeys={[box ? 'b' + box : 'd' + pid]}
                    onSelect={(k) => {
                      const key = String(k[0] ?? '');
                      if (!key) return;
                      if (key[0] === 'b') {
                        setBox(Number(key.slice(1)));
                        setPid(0);
                      } else {
                        setBox(0);
                        setPid(Number(key.slice(1)));
                      }
                      setKeyword('');
                      setPage(1);
                      setSelected([]);
                    }}
                  />
                </Card>
              </Col>
              <Col xs={24} md={17}>
                <Card
                  size="small"
                  extra={
                    <Space wrap>
                      <Input.Search allowClear placeholder={w('searchFiles')} onSearch={(v) => { setKeyword(v); setPage(1); }} style={{ width: 200 }} />
                      <Button disabled={!selected.length} onClick={exportZip} data-testid="cloud-export">
                        {w('exportZip')}
                      </Button>
                      <Popconfirm title={w('confirmDelete')} onConfirm={remove} disabled={!selected.length}>
                        <Button danger disabled={!selected.length}>
                          {w('delete')}
                        </Button>
                      </Popconfirm>
                    </Space>
                  }
                >
                  <Table
                    size="small"
                    rowKey={(i) => (i.isdir ? 'd' : 'f') + i.id}
                    dataSource={items}
                    data-testid="cloud-files"
                    rowSelection={{ selectedRowKeys: selected, onChange: setSelected }}
                    onChange={(_, __, sorter) => {
                      const s = Array.isArray(sorter) ? sorter[0] : sorter;
                      setSort(s?.order ? { by: String(s.field), desc: s.order === 'descend' } : { by: 'date', desc: true });
                    }}
                    pagination={pager(page, pageSize, total, setPage, setPageSize)}
                    columns={[
                      {
                        title: w('name'),
                        dataIndex: 'name',
                        sorter: true,
                        render: (_, i) =>
                          i.isdir ? (
                            <a onClick={() => { setBox(0); setPid(i.id); setKeyword(''); setPage(1); setSelected([]); }}>
                              <FolderOutlined /> {i.name}
                            </a>
                          ) : (
                            <Space>
                              {i.thumb_url ? <img src={i.thumb_url} alt="" width={28} height={28} style={{ objectFit: 'cover' }} /> : <FileOutlined />}
                              {i.url || i.download_url ? <a href={i.url ?? i.download_url} target="_blank" rel="noreferrer">{i.name}</a> : i.name}
                              {i.missing && <Tag color="red">{w('fileMissing')}</Tag>}
                            </Space>
                          ),
                      },
                      ...(keyword ? [{ title: w('folder'), dataIndex: 'path' }] : []),
                      { title: w('size'), dataIndex: 'size', sorter: true, render: (n?: number) => (n ? formatBytes(n) : '') },
                      { title: w('time'), dataIndex: 'date', sorter: true, render: (n: number) => formatTime(n) },
                      { title: w('uploader'), render: (_, i) => i.cuser_name ?? '' },
                      { title: '', render: (_, i) => (i.download_url ? <a href={i.download_url}>{w('download')}</a> : null) },
                    ]}
                  />
                </Card>
              </Col>
            </Row>
          ) : (
            <Card>
              <Empty description={w('pickOwner')} />
            </Card>
          )}
        </Col>
      </Row>
    </Space>
  );
}

function boxName(ftype: number, dtype: number, w: (k: 'sharedBox' | 'receiveBox' | 'sendBox' | 'groupBox' | 'privateBox') => string) {
  if (dtype === 3) return ftype === 3 ? w('groupBox') : String(ftype);
  return ftype === 1 ? w('sharedBox') : ftype === 2 ? w('receiveBox') : ftype === 3 ? w('sendBox') : w('privateBox');
}
