// The page registry (internalPages.tsx) imports the pages; a page that imports it back makes each
// page's module load the registry and, through it, every other page.
const pageSources = import.meta.glob<string>('../src/pages/**/*.{ts,tsx}', {
  query: '?raw',
  import: 'default',
  eager: true,
});

describe('module layout', () => {
  it('no page imports the page registry', () => {
    const importers = Object.entries(pageSources)
      .filter(([, text]) => /from\s+['"][./]*internalPages['"]/.test(text))
      .map(([path]) => path);
    expect(Object.keys(pageSources).length).toBeGreaterThan(0);
    expect(importers).toEqual([]);
  });
});
