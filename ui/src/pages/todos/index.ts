// The to-do views: the page about:todos and the side panel "todos".
export { TodosPage } from './TodosPage';
export { TodosPanel, TODOS_PANEL } from './TodosPanel';
export * from './model';
