// The page-source viewer (registered for `view-source:` addresses in internalPages.tsx) and the
// chrome listeners that open it.
export {
  startViewSourceListeners,
  VIEW_SOURCE_BUTTONS,
  viewDomSource,
  viewDomSourceOfActiveTab,
  viewSourceOfActiveTab,
} from './listeners';
export * from './model';
