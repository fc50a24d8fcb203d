import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The page is embedded in the executable: one document, one script and one stylesheet, the last two
// named by their content hash. Nothing is inlined into the document (its security policy forbids
// inline scripts) and nothing is loaded from elsewhere.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: process.env.TESSIV_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
  },
});
