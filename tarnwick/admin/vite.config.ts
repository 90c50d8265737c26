import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The forum embeds dist/ whole as admin/dist: index.html at the root and the
// hashed bundles under dist_assets/, where the forum serves them. The
// libraries go into one vendor chunk that the page preloads; the style sheet
// /assets/css/admin.css is the forum's own asset and stays a plain link.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    assetsDir: 'dist_assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 3000,
    rollupOptions: {
      output: {
        manualChunks(id) {
          return id.includes('node_modules') ? 'vendor' : undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
