import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The server embeds dist/ whole: index.html at the root, hashed bundles and
// one style sheet under assets/, the files of public/ by their own paths,
// and the emoji pictures that scripts/emoji.mjs adds after the build.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // The libraries every page needs in one vendor bundle; ECharts stays
        // in the chart bundle that pages load when they first draw.
        manualChunks(id) {
          if (!id.includes('node_modules')) return undefined;
          if (/node_modules\/(echarts|zrender)\//.test(id)) return undefined;
          return 'vendor';
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
