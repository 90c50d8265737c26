// Message audit: a user's conversations and groups, a conversation reader
// (newest page first, older and newer pages, a jump to a date, a page
// centred on a search hit), keyword search continued until the whole
// conversation is read, attachments through their signed links, the raw
// message list with one message's detail, and the message counts.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, Card, Col, DatePicker, Descriptions, Empty, Input, List, Modal, Row, Select, Space, Statistic, Table, Tabs, Tag, Typography } from 'antd';
import type { Dayjs } from 'dayjs';
import { apiFetch, apiJson } from '../api';
import { EmojiText } from './emoji';
import { formatBytes, formatTime, GroupAvatar, pager, UserAvatar, useAdmin } from './kit';
import type { AdminWord } from './words';
import { UserFilter, UserTable, usePermUsers } from './Permissions';

export interface ChatFile {
  name?: string;
  size?: number;
  width?: number;
  height?: number;
  seconds?: number;
  file_count?: number;
  thumb_url?: string;
  url?: string;
  voice_url?: string;
  download_url?: string;
  missing?: boolean;
}

export interface ChatMessage {
  mid: number;
  send_uid: number;
  send_name: string;
  send_nick?: string;
  send_time: number;
  type: number;
  text?: string;
  file?: ChatFile;
  ref?: { mid: number; send_name?: string; type?: number; text?: string; file_name?: string; missing?: boolean };
  revoked?: boolean;
  edited?: boolean;
  deleted?: boolean;
  destroyed?: boolean;
  undecodable?: boolean;
}

interface Conversation {
  flag_type: number;
  uid?: number;
  peer?: number;
  gid?: number;
  member?: number;
  title: string;
}

interface PageReply {
  items: ChatMessage[];
  has_more: boolean;
  next_before: number;
  has_newer: boolean;
  next_after: number;
  focus_mid: number;
}

// Signed links live two hours; a page older than this is fetched again
// before its links run out.
const LINK_REFRESH_MS = 110 * 60 * 1000;

async function postChat<T>(path: string, body: unknown): Promise<T & { status: string; message?: string }> {
  const res = await apiFetch(path, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
  const reply = await res.json().catch(() => ({ status: 'error', message: String(res.status) }));
  if (!res.ok || reply.status !== 'ok') throw Object.assign(new Error(reply.message ?? String(res.status)), { httpStatus: res.status });
  return reply;
}

function FileView({ type, file }: { type: number; file: ChatFile }) {
  const { w } = useAdmin();
  if (file.missing) return <Tag color="red">{w('fileMissing')}{file.name ? `: ${file.name}` : ''}</Tag>;
  if ((type === 2 || type === 3) && file.thumb_url)
    return (
      <Space direction="vertical" size={2}>
        <a href={file.url} target="_blank" rel="noreferrer">
          <img src={file.thumb_url} alt={file.name ?? ''} style={{ maxWidth: 240, maxHeight: 240, borderRadius: 4 }} data-testid="audit-picture" />
        </a>
        {file.download_url && <a href={file.download_url}>{w('download')}</a>}
      </Space>
    );
  if (type === 5 && file.url)
    return (
      <Space direction="vertical" size={2}>
        <video src={file.url} poster={file.thumb_url} controls preload="none" style={{ maxWidth: 320 }} />
        {file.download_url && <a href={file.download_url}>{w('download')}</a>}
      </Space>
    );
  if (type === 4 && file.voice_url)
    return (
      <Space>
        <audio src={file.voice_url} controls preload="none" />
        {file.seconds ? `${file.seconds}″` : null}
      </Space>
    );
  const label = `${file.name ?? ''}${file.size ? ` (${formatBytes(file.size)})` : ''}${file.file_count ? ` · ${file.file_count} ${w('files')}` : ''}`;
  return file.download_url ? <a href={file.download_url}>📎 {label}</a> : <span>📁 {label}</span>;
}

export function MessageView({ m, focus }: { m: ChatMessage; focus?: boolean }) {
  const { w } = useAdmin();
  return (
    <div
      data-mid={m.mid}
      data-focus={focus ? 'true' : undefined}
      style={{ padding: '8px 12px', borderRadius: 6, background: focus ? 'rgba(250, 173, 20, 0.15)' : undefined }}
    >
      <Space size={8} align="center">
        <UserAvatar uid={m.send_uid} size={24} />
        <Typography.Text strong>{m.send_name}</Typography.Text>
        {m.send_nick && <Typography.Text type="secondary">({m.send_nick})</Typography.Text>}
        <Typography.Text type="secondary">{formatTime(m.send_time)}</Typography.Text>
        {m.revoked && <Tag color="orange">{w('revoked')}</Tag>}
        {m.edited && <Tag color="blue">{w('edited')}</Tag>}
        {m.deleted && <Tag color="red">{w('deletedMark')}</Tag>}
        {m.destroyed && <Tag color="magenta">{w('destroyed')}</Tag>}
        {m.undecodable && <Tag>{w('undecodable')}</Tag>}
      </Space>
      <div style={{ marginLeft: 32, marginTop: 4 }}>
        {m.ref && (
          <div style={{ borderLeft: '3px solid #888', paddingLeft: 8, marginBottom: 4, opacity: 0.8 }}>
            {m.ref.missing ? (
              <Typography.Text type="secondary">{w('quoteMissing')}</Typography.Text>
            ) : (
              <Typography.Text type="secondary">
                {m.ref.send_name}: {m.ref.text !== undefined ? <EmojiText text={m.ref.text} /> : m.ref.file_name ?? `[${m.ref.type}]`}
              </Typography.Text>
            )}
          </div>
        )}
        {m.text !== undefined && <EmojiText text={m.text} />}
        {m.file && <FileView type={m.type} file={m.file} />}
        {m.text === undefined && !m.file && !m.undecodable && <Typography.Text type="secondary">[{m.type}]</Typography.Text>}
      </div>
    </div>
  );
}

function Reader({ conv }: { conv: Conversation }) {
  const { w, message } = useAdmin();
  const [items, setItems] = useState<ChatMessage[]>([]);
  const [older, setOlder] = useState({ more: false, before: 0 });
  const [newer, setNewer] = useState({ more: false, after: 0 });
  const [focus, setFocus] = useState(0);
  const [hits, setHits] = useState<ChatMessage[]>([]);
  const [searching, setSearching] = useState(false);
  const [searchInfo, setSearchInfo] = useState<{ done: boolean; scannedTo: number }>();
  const stopRef = useRef(false);
  const lastQuery = useRef<Record<string, unknown>>({});
  const loadedAt = useRef(0);
  const base = { flag_type: conv.flag_type, uid: conv.uid ?? 0, peer: conv.peer ?? 0, gid: conv.gid ?? 0, member: conv.member ?? 0 };

  const loadPage = useCallback(
    async (q: Record<string, unknown>, how: 'replace' | 'older' | 'newer') => {
      try {
        const r = await postChat<PageReply>('/api/audit/chat/messages', { ...base, ...q });
        if (how === 'replace') {
          lastQuery.current = q;
          loadedAt.current = Date.now();
          setItems(r.items);
          setOlder({ more: r.has_more, before: r.next_before });
          setNewer({ more: r.has_newer, after: r.next_after });
          setFocus(r.focus_mid);
          if (r.focus_mid) setTimeout(() => document.querySelector(`[data-mid="${r.focus_mid}"]`)?.scrollIntoView({ block: 'center' }), 50);
        } else if (how === 'older') {
          setItems((cur) => [...r.items, ...cur]);
          setOlder({ more: r.has_more, before: r.next_before });
        } else {
          setItems((cur) => [...cur, ...r.items]);
          setNewer({ more: r.has_newer, after: r.next_after });
        }
      } catch (e) {
        message.error(String((e as Error).message));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [conv],
  );

  useEffect(() => {
    setHits([]);
    setSearchInfo(undefined);
    loadPage({ limit: 50 }, 'replace');
    const id = window.setInterval(() => {
      if (loadedAt.current && Date.now() - loadedAt.current > LINK_REFRESH_MS) loadPage(lastQuery.current, 'replace');
    }, 60_000);
    return () => {
      window.clearInterval(id);
      stopRef.current = true;
    };
  }, [loadPage]);

  const search = async (keyword: string, range: [Dayjs | null, Dayjs | null] | null) => {
    if (!keyword.trim()) return;
    stopRef.current = false;
    setSearching(true);
    setHits([]);
    let before = 0;
    const from = range?.[0] ? range[0].startOf('day').unix() : 0;
    const to = range?.[1] ? range[1].endOf('day').unix() + 1 : 0;
    try {
      for (;;) {
        let r;
        try {
          r = await postChat<{ items: ChatMessage[]; next_before: number; done: boolean; scanned_to: number }>(
            '/api/audit/chat/search',
            { ...base, keyword, from, to, before },
          );
        } catch (e) {
          // Two searches at once run on the server; wait for a free one.
          if ((e as { httpStatus?: number }).httpStatus === 429 && !stopRef.current) {
            await new Promise((ok) => setTimeout(ok, 1000));
            continue;
          }
          throw e;
        }
        setHits((cur) => [...cur, ...r.items]);
        setSearchInfo({ done: r.done, scannedTo: r.scanned_to });
        if (r.done || stopRef.current) break;
        before = r.next_before;
      }
    } catch (e) {
      message.error(String((e as Error).message));
    } finally {
      setSearching(false);
    }
  };

  return (
    <Row gutter={16}>
      <Col xs={24} xl={15}>
        <Card
          size="small"
          title={conv.title}
          extra={
            <DatePicker
              placeholder={w('jumpToDate')}
              onChange={(d) => d && loadPage({ limit: 50, at_time: d.startOf('day').unix() }, 'replace')}
            />
          }
        >
          <div style={{ maxHeight: '65vh', overflowY: 'auto' }} data-testid="audit-reader">
            {older.more && (
              <Button block type="link" onClick={() => loadPage({ limit: 50, before: older.before }, 'older')}>
                {w('loadOlder')}
              </Button>
            )}
            {items.length ? items.map((m) => <MessageView key={m.mid} m={m} focus={m.mid === focus} />) : <Empty />}
            {newer.more && (
              <Button block type="link" onClick={() => loadPage({ limit: 50, after: newer.after }, 'newer')}>
                {w('loadNewer')}
              </Button>
            )}
          </div>
        </Card>
      </Col>
      <Col xs={24} xl={9}>
        <Card size="small" title={w('searchInConversation')}>
          <SearchForm
            busy={searching}
            onSearch={search}
            onStop={() => {
              stopRef.current = true;
            }}
          />
          {searchInfo && (
            <Typography.Paragraph type="secondary" style={{ marginTop: 8 }} data-testid="audit-search-state">
              {hits.length} {w('hits')}
              {searchInfo.done ? ` · ${w('searchDone')}` : searchInfo.scannedTo ? ` · ${w('scannedTo')} ${formatTime(searchInfo.scannedTo)}` : ''}
            </Typography.Paragraph>
          )}
          <List
            size="small"
            dataSource={hits}
            data-testid="audit-hits"
            style={{ maxHeight: '55vh', overflowY: 'auto' }}
            renderItem={(m) => (
              <List.Item style={{ cursor: 'pointer' }} onClick={() => loadPage({ limit: 50, around_mid: m.mid }, 'replace')}>
                <MessageView m={m} />
              </List.Item>
            )}
          />
        </Card>
      </Col>
    </Row>
  );
}

function SearchForm({ busy, onSearch, onStop }: { busy: boolean; onSearch: (k: string, r: [Dayjs | null, Dayjs | null] | null) => void; onStop: () => void }) {
  const { w } = useAdmin();
  const [keyword, setKeyword] = useState('');
  const [range, setRange] = useState<[Dayjs | null, Dayjs | null] | null>(null);
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Input value={keyword} onChange={(e) => setKeyword(e.target.value)} placeholder={w('keyword')} onPressEnter={() => onSearch(keyword, range)} maxLength={100} data-testid="audit-keyword" />
      <DatePicker.RangePicker value={range} onChange={(v) => setRange(v as [Dayjs | null, Dayjs | null] | null)} />
      <Space>
        <Button type="primary" loading={busy} onClick={() => onSearch(keyword, range)}>
          {w('search')}
        </Button>
        {busy && <Button onClick={onStop}>{w('stop')}</Button>}
      </Space>
    </Space>
  );
}

interface Peer {
  uid: number;
  name: string;
  last_time: number;
  count: number;
}
interface UserGroup {
  gid: number;
  name: string;
  last_time?: number;
}

function Conversations() {
  const { w, message } = useAdmin();
  const users = usePermUsers('audit-users');
  const [who, setWho] = useState<{ uid: number; name: string }>();
  const [peers, setPeers] = useState<Peer[]>([]);
  const [groups, setGroups] = useState<UserGroup[]>([]);
  const [conv, setConv] = useState<Conversation>();
  const [member, setMember] = useState('');

  const pickUser = async (uid: number, name: string) => {
    setWho({ uid, name });
    setConv(undefined);
    try {
      const r = await postChat<{ users: Peer[]; groups: UserGroup[] }>('/api/audit/chat/conversations', { uid });
      setPeers(r.users);
      setGroups(r.groups);
    } catch (e) {
      message.error(String((e as Error).message));
    }
  };

  if (conv)
    return (
      <Space direction="vertical" style={{ width: '100%' }}>
        <Space wrap>
          <Button onClick={() => setConv(undefined)}>← {w('back')}</Button>
          {conv.flag_type === 1 && (
            <Space.Compact>
              <Input placeholder={w('onlyMember')} value={member} onChange={(e) => setMember(e.target.value)} style={{ width: 160 }} />
              <Button onClick={() => setConv({ ...conv, member: Number(member) || 0 })}>{w('apply')}</Button>
            </Space.Compact>
          )}
        </Space>
        <Reader key={JSON.stringify(conv)} conv={conv} />
      </Space>
    );

  return (
    <Row gutter={16}>
      <Col xs={24} lg={10}>
        <UserFilter users={users} name="audit" />
        <UserTable users={users} onPick={(u) => pickUser(u.uid, u.name)} />
      </Col>
      <Col xs={24} lg={14}>
        {who ? (
          <Space direction="vertical" style={{ width: '100%' }} data-testid="audit-conversations">
            <Card size="small" title={`${who.name} (${who.uid}) · ${w('chatPartners')}`}>
              <List
                size="small"
                dataSource={peers}
                renderItem={(p) => (
                  <List.Item
                    style={{ cursor: 'pointer' }}
                    onClick={() => setConv({ flag_type: 0, uid: who.uid, peer: p.uid, title: `${who.name} ↔ ${p.name || p.uid}` })}
                    extra={<Typography.Text type="secondary">{formatTime(p.last_time)}</Typography.Text>}
                  >
                    <List.Item.Meta avatar={<UserAvatar uid={p.uid} />} title={`${p.name || p.uid} (${p.uid})`} description={`${p.count} ${w('messagesWord')}`} />
                  </List.Item>
                )}
              />
            </Card>
            <Card size="small" title={w('groups')}>
              <List
                size="small"
                dataSource={groups}
                renderItem={(g) => (
                  <List.Item
                    style={{ cursor: 'pointer' }}
                    onClick={() => setConv({ flag_type: 1, gid: g.gid, member: 0, title: `${g.name} (${g.gid})` })}
                    extra={<Typography.Text type="secondary">{g.last_time ? formatTime(g.last_time) : ''}</Typography.Text>}
                  >
                    <List.Item.Meta avatar={<GroupAvatar gid={g.gid} />} title={`${g.name} (${g.gid})`} />
                  </List.Item>
                )}
              />
            </Card>
          </Space>
        ) : (
          <Card>
            <Empty description={w('pickUser')} />
          </Card>
        )}
      </Col>
    </Row>
  );
}

// The list reads a message's type from its stored form: 0 when that form is
// encrypted, which only the conversation view decodes.
const TYPE_WORDS: Record<number, AdminWord> = {
  0: 'typeEncrypted',
  1: 'typeText',
  7: 'typeText',
  2: 'typePicture',
  3: 'typePicture',
  4: 'typeVoice',
  5: 'typeVideo',
  6: 'typeFile',
  8: 'typeFiles',
};

function MessageType({ type }: { type: number }) {
  const { w } = useAdmin();
  const word = TYPE_WORDS[type];
  if (!word) return <>{type}</>;
  return (
    <span title={type === 0 ? w('typeEncryptedHint') : String(type)} data-testid="message-type">
      {w(word)}
    </span>
  );
}

interface ListItem {
  mid: number;
  flag_type: number;
  flag_id: number;
  send_uid: number;
  recv_uid: number;
  group_gid: number;
  send_time: string;
  message_type: number;
  send_user_name: string;
  recv_user_name?: string;
  group_name?: string;
  parsed_content?: { text?: string; file_name?: string; file_size?: number };
}

function RawList() {
  const { w, st, message } = useAdmin();
  const [filter, setFilter] = useState<{ flag_type: number; gid: string; uids: string; keyword: string; range: [Dayjs | null, Dayjs | null] | null }>({
    flag_type: 0,
    gid: '',
    uids: '',
    keyword: '',
    range: null,
  });
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(50);
  const [rows, setRows] = useState<ListItem[]>([]);
  const [total, setTotal] = useState(0);
  const [detail, setDetail] = useState<ListItem>();

  const load = useCallback(async () => {
    const body: Record<string, unknown> = { flag_type: filter.flag_type, keyword: filter.keyword, page, page_size: pageSize };
    if (filter.flag_type === 1) body.flag_id = Number(filter.gid) || 0;
    const uids = filter.uids.split(/[\s,]+/).filter((s) => /^\d+$/.test(s)).map(Number);
    if (uids.length) body.user_id_list = uids;
    if (filter.range?.[0]) body.start_time = filter.range[0].startOf('day').toISOString();
    if (filter.range?.[1]) body.end_time = filter.range[1].endOf('day').toISOString();
    const res = await apiFetch('/api/audit/list', { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    if (!res.ok) {
      message.error(st((await res.text()).trim()));
      return;
    }
    const r = await res.json();
    setRows(r.messages ?? []);
    setTotal(r.total ?? 0);
  }, [filter, page, pageSize, message, st]);
  useEffect(() => {
    load();
  }, [load]);

  const openDetail = async (m: ListItem) => {
    const res = await apiFetch(`/api/audit/detail?mid=${m.mid}&flag_type=${m.flag_type}`);
    if (res.ok) setDetail(await res.json());
    else message.error(st((await res.text()).trim()));
  };

  const [draft, setDraft] = useState(filter);
  return (
    <>
      <Space wrap style={{ marginBottom: 12 }}>
        <Select
          value={draft.flag_type}
          onChange={(v) => setDraft({ ...draft, flag_type: v })}
          options={[
            { value: 0, label: w('oneToOne') },
            { value: 1, label: w('groupChat') },
          ]}
          style={{ width: 120 }}
        />
        {draft.flag_type === 1 && <Input placeholder="GID" value={draft.gid} onChange={(e) => setDraft({ ...draft, gid: e.target.value })} style={{ width: 110 }} />}
        <Input placeholder={w('senderUids')} value={draft.uids} onChange={(e) => setDraft({ ...draft, uids: e.target.value })} style={{ width: 160 }} />
        <Input placeholder={w('keyword')} value={draft.keyword} onChange={(e) => setDraft({ ...draft, keyword: e.target.value })} style={{ width: 160 }} />
        <DatePicker.RangePicker value={draft.range} onChange={(v) => setDraft({ ...draft, range: v as [Dayjs | null, Dayjs | null] | null })} />
        <Button
          type="primary"
          onClick={() => {
            setPage(1);
            setFilter(draft);
          }}
        >
          {w('search')}
        </Button>
      </Space>
      <Table
        size="small"
        rowKey="mid"
        dataSource={rows}
        onRow={(m) => ({ onClick: () => openDetail(m), style: { cursor: 'pointer' } })}
        pagination={pager(page, pageSize, total, setPage, setPageSize)}
        columns={[
          { title: 'MID', dataIndex: 'mid' },
          { title: w('sender'), render: (_, m) => `${m.send_user_name || ''} (${m.send_uid})` },
          { title: w('receiver'), render: (_, m) => (m.flag_type === 1 ? `${m.group_name ?? ''} (${m.group_gid || m.flag_id})` : `${m.recv_user_name ?? ''} (${m.recv_uid})`) },
          { title: w('time'), dataIndex: 'send_time', render: (t: string) => (t ? new Date(t).toLocaleString() : '') },
          { title: w('type'), dataIndex: 'message_type', render: (t: number) => <MessageType type={t} /> },
          { title: w('content'), render: (_, m) => (m.parsed_content?.text !== undefined ? <EmojiText text={m.parsed_content.text} /> : m.parsed_content?.file_name ?? '') },
        ]}
      />
      <Modal open={!!detail} footer={null} width={720} onCancel={() => setDetail(undefined)} title={`MID ${detail?.mid ?? ''}`}>
        {detail && (
          <Descriptions column={1} size="small" bordered>
            {Object.entries(detail).map(([k, v]) => (
              <Descriptions.Item key={k} label={k}>
                <Typography.Text style={{ wordBreak: 'break-all' }}>{typeof v === 'object' ? JSON.stringify(v) : String(v)}</Typography.Text>
              </Descriptions.Item>
            ))}
          </Descriptions>
        )}
      </Modal>
    </>
  );
}

function Stats() {
  const { w } = useAdmin();
  const [range, setRange] = useState<[Dayjs | null, Dayjs | null] | null>(null);
  const [counts, setCounts] = useState<{ user?: number; group?: number; total?: number }>({});
  const [convs, setConvs] = useState<{ flag_type: number; flag_id: number; flag_name: string; last_time: string; message_count: number }[]>([]);
  useEffect(() => {
    const body: Record<string, string> = {};
    if (range?.[0]) body.start_time = range[0].startOf('day').toISOString();
    if (range?.[1]) body.end_time = range[1].endOf('day').toISOString();
    apiFetch('/api/audit/stats', { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } })
      .then((r) => (r.ok ? r.json() : {}))
      .then(setCounts)
      .catch(() => {});
  }, [range]);
  useEffect(() => {
    apiFetch('/api/audit/conversations?limit=50')
      .then((r) => (r.ok ? r.json() : { conversations: [] }))
      .then((r) => setConvs(r.conversations ?? []))
      .catch(() => {});
  }, []);
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <DatePicker.RangePicker value={range} onChange={(v) => setRange(v as [Dayjs | null, Dayjs | null] | null)} />
      <Space size="large">
        <Statistic title={w('oneToOne')} value={counts.user ?? 0} />
        <Statistic title={w('groupChat')} value={counts.group ?? 0} />
        <Statistic title={w('total')} value={counts.total ?? 0} />
      </Space>
      <Table
        size="small"
        rowKey={(c) => `${c.flag_type}:${c.flag_id}`}
        dataSource={convs}
        pagination={false}
        columns={[
          { title: w('type'), dataIndex: 'flag_type', render: (t: number) => (t === 1 ? w('groupChat') : w('oneToOne')) },
          { title: 'ID', dataIndex: 'flag_id' },
          { title: w('name'), dataIndex: 'flag_name' },
          { title: w('messagesWord'), dataIndex: 'message_count' },
          { title: w('time'), dataIndex: 'last_time', render: (t: string) => (t ? new Date(t).toLocaleString() : '') },
        ]}
      />
    </Space>
  );
}

export default function Audit() {
  const { w } = useAdmin();
  return (
    <Card>
      <Tabs
        items={[
          { key: 'conv', label: w('conversations'), children: <Conversations /> },
          { key: 'list', label: w('messageList'), children: <RawList /> },
          { key: 'stats', label: w('statistics'), children: <Stats /> },
        ]}
      />
    </Card>
  );
}
