import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The server embeds dist/ whole: index.html at the root, hashed bundles and
// one style sheet under assets/, the files of public/ by their own paths.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
