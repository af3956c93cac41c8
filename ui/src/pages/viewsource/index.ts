// The page-source viewer (registered for `view-source:` addresses in internalPages.tsx) and the
// chrome listeners that open it.
export { startViewSourceListeners, viewDomSource, viewSourceOfActiveTab } from './listeners';
export * from './model';
