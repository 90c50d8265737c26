// The rights catalogue comes from the server in simplified Chinese; these
// are its names in the other two languages, by key.
import { Card, Col, InputNumber, Row, Space, Switch, Typography } from 'antd';
import type { Lang } from '../prefs';

const names: Record<string, [string, string]> = {
  login: ['登入相關權限', 'Sign-in'],
  edit: ['編輯權限', 'Editing'],
  send: ['傳送權限', 'Sending'],
  group: ['群組權限', 'Groups'],
  broadcast: ['廣播權限', 'Broadcasts'],
  disk: ['雲端硬碟權限', 'Cloud drive'],
  view: ['檢視類權限', 'Viewing'],
  other: ['Linux 電腦用戶端', 'Linux desktop client'],
  login_login: ['登入', 'Sign in'],
  login_fromnat: ['外網登入', 'Sign in from outside the network'],
  login_fromapp: ['手機端登入', 'Sign in from a phone'],
  login_hide: ['隱身登入', 'Sign in invisible'],
  login_multiple: ['允許同一帳號多處登入', 'Sign in on several devices'],
  edit_name: ['編輯姓名', 'Edit name'],
  edit_show: ['編輯簽名', 'Edit signature'],
  edit_info: ['編輯個人資訊', 'Edit profile'],
  edit_pswd: ['修改個人密碼', 'Change own password'],
  edit_avatar: ['修改個人頭像', 'Change own avatar'],
  send_msg: ['傳送（文字 / 語音）訊息', 'Send text and voice messages'],
  send_file: ['傳送檔案', 'Send files'],
  send_photo: ['傳送圖片', 'Send pictures'],
  send_flash: ['傳送閃屏提醒', 'Send screen flashes'],
  send_call: ['即時語音通話', 'Voice calls'],
  send_p2p: ['點對點（P2P）直連傳輸檔案', 'Direct (P2P) file transfer'],
  group_new: ['新建群', 'Create groups'],
  group_msg: ['傳送群訊息', 'Send group messages'],
  group_file: ['傳送群檔案', 'Send group files'],
  pub_bd_dept: ['部門廣播', 'Department broadcasts'],
  pub_bd_all: ['全員廣播', 'Broadcasts to everyone'],
  disk_all_up: ['公共雲端硬碟上傳', 'Public drive upload'],
  disk_all_down: ['公共雲端硬碟下載', 'Public drive download'],
  disk_all_update: ['公共雲端硬碟管理', 'Public drive management'],
  disk_dept_up: ['部門雲端硬碟上傳', 'Department drive upload'],
  disk_dept_down: ['部門雲端硬碟下載', 'Department drive download'],
  disk_dept_update: ['部門雲端硬碟管理', 'Department drive management'],
  disk_user: ['個人雲端硬碟', 'Personal drive'],
  disk_user_share: ['個人雲端硬碟分享', 'Personal drive sharing'],
  view_hide_login: ['檢視隱身登入帳號', 'See invisible accounts'],
  view_net_addr: ['檢視使用者電腦網路設定', "See users' network settings"],
  view_purview: ['檢視自己權限明細', 'See own rights'],
  linux_pc_only: ['只允許 Linux 平台電腦用戶端登入', 'Only the Linux desktop client may sign in'],
  upload_speed: ['上傳速度', 'Upload speed'],
  download_speed: ['下載速度', 'Download speed'],
};

export function rightName(key: string, sent: string, lang: Lang): string {
  if (lang === 'zh-CN') return sent;
  const n = names[key];
  if (!n) return sent;
  return lang === 'zh-TW' ? n[0] : n[1];
}

export interface RightItem {
  key: string;
  name: string;
  field: string;
}

export interface RightGroup {
  key: string;
  name: string;
  items: RightItem[];
}

export const SPEED_KEYS = ['upload_speed', 'download_speed'] as const;

// A user without a rights row has every right but the Linux-only one.
export function defaultRight(key: string): number {
  return key === 'linux_pc_only' ? 0 : 1;
}

// The catalogue's switches by group, then the two speeds. A speed is handed
// on when its field loses focus with a changed value.
export function RightsForm({
  groups,
  values,
  lang,
  hide = [],
  onSwitch,
  onSpeed,
}: {
  groups: RightGroup[];
  values: Record<string, number>;
  lang: Lang;
  hide?: string[];
  onSwitch: (key: string, v: number) => void;
  onSpeed: (key: string, v: number) => void;
}) {
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {groups.map((g) => {
        const items = g.items.filter((i) => !hide.includes(i.key));
        if (!items.length) return null;
        return (
          <Card key={g.key} size="small" title={rightName(g.key, g.name, lang)}>
            <Row gutter={[12, 8]}>
              {items.map((i) => (
                <Col key={i.key} xs={24} sm={12}>
                  <Space>
                    <Switch
                      size="small"
                      data-right={i.key}
                      checked={(values[i.key] ?? defaultRight(i.key)) !== 0}
                      onChange={(on) => onSwitch(i.key, on ? 1 : 0)}
                    />
                    <Typography.Text>{rightName(i.key, i.name, lang)}</Typography.Text>
                  </Space>
                </Col>
              ))}
            </Row>
          </Card>
        );
      })}
      <Space wrap>
        {SPEED_KEYS.map((k) => (
          <InputNumber
            key={k + ':' + values[k]}
            min={0}
            addonBefore={rightName(k, k === 'upload_speed' ? '上传速度' : '下载速度', lang)}
            defaultValue={values[k] ?? 0}
            onBlur={(e) => {
              const v = Number(e.target.value);
              if (Number.isFinite(v) && v !== (values[k] ?? 0)) onSpeed(k, v);
            }}
          />
        ))}
      </Space>
    </Space>
  );
}
