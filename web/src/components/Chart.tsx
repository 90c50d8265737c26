// One chart: ECharts is fetched when the first chart mounts, so the sign-in
// page and the tables never download it. The built-in dark theme follows
// the console's theme.
import { useEffect, useRef } from 'react';
import type { EChartsCoreOption } from 'echarts/core';
import { useConsole } from '../context';

type ECharts = typeof import('./echarts').default;
let loading: Promise<ECharts> | null = null;
function loadECharts(): Promise<ECharts> {
  loading ??= import('./echarts').then((m) => m.default);
  return loading;
}

export default function Chart(props: { option: EChartsCoreOption; height?: number; testId?: string }) {
  const { theme } = useConsole();
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<ReturnType<ECharts['init']> | null>(null);
  const latest = useRef(props.option);
  latest.current = props.option;

  useEffect(() => {
    let live = true;
    let resize: (() => void) | null = null;
    loadECharts().then((echarts) => {
      if (!live || !el.current) return;
      const c = echarts.init(el.current, theme === 'dark' ? 'dark' : undefined, { renderer: 'svg' });
      c.setOption({ backgroundColor: 'transparent', ...latest.current });
      chart.current = c;
      resize = () => c.resize();
      window.addEventListener('resize', resize);
    });
    return () => {
      live = false;
      if (resize) window.removeEventListener('resize', resize);
      chart.current?.dispose();
      chart.current = null;
    };
  }, [theme]);

  useEffect(() => {
    chart.current?.setOption({ backgroundColor: 'transparent', ...props.option });
  }, [props.option]);

  return <div ref={el} style={{ width: '100%', height: props.height ?? 280 }} data-testid={props.testId} />;
}
