import { defineConfig } from 'vite';

// The window shell embeds exactly three files with fixed names: dist/index.html,
// dist/assets/index.js and dist/assets/index.css. No content hashes, no extra chunks,
// no inline script (the shell's content security policy forbids it).
function plainScriptTags() {
  return {
    name: 'nivra-plain-script-tags',
    enforce: 'post',
    transformIndexHtml(html) {
      // Same-origin module scripts need no CORS mode; custom schemes in WebKit handle it badly.
      return html.replace(/ crossorigin(="[^"]*")?/g, '');
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [plainScriptTags()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2020',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{js,jsx}'],
  },
});
