// The parts of ECharts the console draws with, in a bundle of their own that
// pages load on first use. SVG output keeps the text of axes and labels in
// the page, readable by people zooming in and by the browser tests.
import * as echarts from 'echarts/core';
import { BarChart, GaugeChart, LineChart, PieChart } from 'echarts/charts';
import { GridComponent, LegendComponent, TitleComponent, TooltipComponent } from 'echarts/components';
import { SVGRenderer } from 'echarts/renderers';

echarts.use([LineChart, BarChart, GaugeChart, PieChart, GridComponent, LegendComponent, TitleComponent, TooltipComponent, SVGRenderer]);

export default echarts;
