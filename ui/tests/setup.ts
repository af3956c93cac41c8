import { configure } from '@testing-library/preact';

// The suite runs beside the native and GUI tests on a loaded machine: waits are bounded by a
// condition, and the bound is generous so that a slow scheduler is not mistaken for a fault.
configure({ asyncUtilTimeout: 10_000 });

// A page that tests a question's answer at once would act while the question is still open.
window.confirm = () => {
  throw new Error('window.confirm cannot wait for the answer: ask with askConfirm and await it');
};
